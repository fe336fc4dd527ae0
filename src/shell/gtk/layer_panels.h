#pragma once
// The floating panels (overlay, Transform preview, agent reply) on a Wayland
// compositor with the layer-shell protocol: surfaces on the overlay layer,
// above full-screen windows, that take the keyboard only when the panel may
// hold it and only once the user clicks into it. A Wayland client cannot
// place an ordinary window; a layer surface it places itself, anchored to
// the top-left corner of one output with margins, so the placement policy's
// rectangles hold there too. Elsewhere (X11, a compositor without layer
// shell) the panels stay ordinary windows and none of this applies.
#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace quor::shell::gtk {

// Whether the display GTK opened is Wayland with layer shell.
bool layer_shell_available();

// Makes the window a layer panel; before it is realised. `key`: it may take
// the keyboard focus when clicked.
void make_layer_panel(GtkWindow* window, const char* name, bool key);
bool is_layer_panel(GtkWindow* window);
void set_layer_panel_key(GtkWindow* window, bool key);

// Places the panel's top-left corner at (x, y) in the desktop's points, on
// the output holding most of the width x height rectangle there.
void place_layer_panel(GtkWindow* window, int x, int y, int width, int height);
// Where the panel was placed last, with its current size.
GdkRectangle layer_panel_frame(GtkWindow* window);

// The pointer's position in the desktop's points while it is over one of
// the layer panels (a Wayland client learns where the pointer is only over
// its own surfaces); nothing elsewhere.
std::optional<std::pair<int, int>> pointer_over_layer_panel(GdkDevice* pointer);

}  // namespace quor::shell::gtk
