/*
 * Turns GTK windows into layer-shell surfaces and remembers where each was put. make_layer_panel
 * attaches a Place record to the window; it holds the position and is also the mark by which a
 * panel is told from an ordinary window. place_layer_panel turns desktop coordinates into an
 * output plus margins and then updates the record, which layer_panel_frame and
 * pointer_over_layer_panel read back. The reported position is therefore the last one requested,
 * not one learned from the compositor.
 */
#include "shell/gtk/layer_panels.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>

namespace quor::shell::gtk {

namespace {

constexpr const char* kPlaceKey = "quor-layer-place";

struct Place {
  int x = 0;
  int y = 0;
};

long overlap(const GdkRectangle& a, const GdkRectangle& b) {
  // Smaller right edge minus larger left edge: an output spanning 0 to 1920 and a rectangle from
  // 1900 to 2000 share 1920 - 1900 = 20.
  const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both signs are tested first, since two negative lengths would multiply to a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

// The output holding most of the rectangle (the earlier one on a tie), else
// the first: the policy settles every rectangle onto one display, so only a
// display that went away meanwhile leaves none.
GdkMonitor* monitor_for(GdkDisplay* display, const GdkRectangle& r) {
  GdkMonitor* best = nullptr;
  long best_area = 0;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo{};
    gdk_monitor_get_geometry(m, &geo);
    if (long a = overlap(geo, r); a > best_area) {
      best = m;
      best_area = a;
    }
  }
  return best ? best : (n > 0 ? gdk_display_get_monitor(display, 0) : nullptr);
}

}  // namespace

bool layer_shell_available() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported();
}

void make_layer_panel(GtkWindow* window, const char* name, bool key) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, name);
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  // Margins count from the output's edges, not from what other surfaces
  // (a bar) keep for themselves: GDK reports an output's work area as the
  // whole output on Wayland, and the policy's rectangles are in those terms.
  gtk_layer_set_exclusive_zone(window, -1);
  set_layer_panel_key(window, key);
  // The window owns the record and frees it. It has to be attached before the placement below,
  // which does nothing without it.
  g_object_set_data_full(G_OBJECT(window), kPlaceKey, new Place, [](gpointer p) { delete static_cast<Place*>(p); });
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  // An unset default size reads as -1; raising it to 1 keeps the rectangle from being empty, which
  // would overlap no output.
  place_layer_panel(window, 0, 0, std::max(width, 1), std::max(height, 1));
}

bool is_layer_panel(GtkWindow* window) { return g_object_get_data(G_OBJECT(window), kPlaceKey) != nullptr; }

void set_layer_panel_key(GtkWindow* window, bool key) {
  gtk_layer_set_keyboard_mode(window, key ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void place_layer_panel(GtkWindow* window, int x, int y, int width, int height) {
  auto* place = static_cast<Place*>(g_object_get_data(G_OBJECT(window), kPlaceKey));
  if (!place) return;
  GdkMonitor* monitor = monitor_for(gtk_widget_get_display(GTK_WIDGET(window)), GdkRectangle{x, y, width, height});
  if (!monitor) return;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(monitor, &geo);
  gtk_layer_set_monitor(window, monitor);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  // With opposite edges anchored the compositor would stretch the surface between them.
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, FALSE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, FALSE);
  // Margins are relative to the output: x 2000 on an output starting at 1920 gives 80.
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x - geo.x);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y - geo.y);
  *place = Place{x, y};
}

GdkRectangle layer_panel_frame(GtkWindow* window) {
  GdkRectangle r{};
  if (auto* place = static_cast<Place*>(g_object_get_data(G_OBJECT(window), kPlaceKey))) {
    r.x = place->x;
    r.y = place->y;
  }
  gtk_window_get_size(window, &r.width, &r.height);
  return r;
}

std::optional<std::pair<int, int>> pointer_over_layer_panel(GdkDevice* pointer) {
  if (!pointer) return std::nullopt;
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  GdkWindow* top = under ? gdk_window_get_toplevel(under) : nullptr;
  gpointer widget = nullptr;
  if (top) gdk_window_get_user_data(top, &widget);
  if (!widget || !GTK_IS_WINDOW(widget) || !is_layer_panel(GTK_WINDOW(widget))) return std::nullopt;
  int x = 0, y = 0;
  // Relative to the panel's own top-left corner, so the frame is added: a panel at 2000, 40 with
  // the pointer at 12, 8 gives 2012, 48.
  gdk_window_get_device_position(top, pointer, &x, &y, nullptr);
  const GdkRectangle frame = layer_panel_frame(GTK_WINDOW(widget));
  return std::make_pair(frame.x + x, frame.y + y);
}

}  // namespace quor::shell::gtk
