#pragma once
// Inside the GTK backend only: one webview window as the backend keeps it,
// and the window-layer operations that live beside the backend's own
// (gtk_window_ops.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/context.h"
#include "shell/shell_core.h"

namespace quor::shell::gtk {

class GtkShell;

// The native drag target laid over a rectangle of the page (see
// gtk_window_ops.cpp); created once per window on first use.
struct DragTarget {
  GtkWidget* box = nullptr;
  std::string uri;
  std::string end_event;
  bool armed = false;  // installed: a drag end is reported
  bool failed = false;
  std::optional<std::pair<int, int>> begin;  // root coordinates where the session began
};

struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;
  GtkWidget* stack = nullptr;  // GtkOverlay holding the view and native targets
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool view_revealed = false;  // mapped once its first page has loaded
  std::string deferred_uri;    // its page, held back while the first window's page starts
  int last_x = -1, last_y = -1, last_w = -1, last_h = -1;
  DragTarget drag;
  GtkWidget* meter = nullptr;  // the natively drawn level meter, once one was asked for
  json::Json chrome;  // the last chrome applied, as given
};

// The window layer's operations ("show_inactive", "set_focus", "adopt_panel",
// "set_chrome", "chrome", "set_application_icon", "set_app_drag_region");
// nothing when the operation is not one of them.
std::optional<Result<json::Json>> window_layer_op(ShellCore& core, Window& w, std::string_view op,
                                                  const json::Json& args);

}  // namespace quor::shell::gtk
