#pragma once
// The natively drawn level meter of a GTK window (see shell/level_meter.h).
#include <optional>

#include "core/util/result.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/level_meter.h"

namespace quor::shell::gtk {

// Lays the meter over the window's view at its box and draws it on every
// frame of the window while it is mapped; none takes it away.
Result<void> set_window_meter(Window& w, std::optional<LevelMeter> meter);

}  // namespace quor::shell::gtk
