#pragma once
// Window operations of the GTK backend that read the desktop around a
// window (monitors, pointer, frame) or change how it meets the pointer.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::shell::gtk {

// Notes the window's first map: from then on a hidden window comes up again
// where its X window is, which "frame" answers.
void watch_first_map(GtkWindow* window);

// The answer of one of these operations, or nothing when `op` is not one of them.
std::optional<Result<json::Json>> desktop_window_op(GtkWindow* window, WebKitWebView* view, std::string_view op,
                                                    const json::Json& args);

}  // namespace quor::shell::gtk
