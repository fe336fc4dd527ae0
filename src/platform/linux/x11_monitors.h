#pragma once
// The RandR monitors of an X display with the window manager's work area,
// in points. Shared by the shell's window operations (on GDK's connection)
// and the desktop reader (on a connection of its own), so that both report
// the same monitors.
#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/ports/desktop_reader.h"

namespace quor::platform::x11 {

// RandR 1.5 monitors, output-less ones included, each with the part of the
// current desktop's work area that lies on it (the whole monitor when none
// does), divided by `scale`. Nothing without RandR 1.5 or without monitors.
std::optional<std::vector<MonitorArea>> randr_monitors(::Display* dpy, int scale);

}  // namespace quor::platform::x11
