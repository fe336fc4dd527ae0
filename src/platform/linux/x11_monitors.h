#pragma once
// The RandR monitors of an X display with each monitor's own work area, in
// points. Shared by the shell's window operations (on GDK's connection)
// and the desktop reader (on a connection of its own), so that both report
// the same monitors.
#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/ports/desktop_reader.h"

namespace quor::platform::x11 {

// RandR 1.5 monitors, output-less ones included, each with its own work area
// (see work_areas), divided by `scale`. Nothing without RandR 1.5 or without
// monitors. On GDK's connection the caller traps X errors: a client window
// read for its panel space may be gone by the time it is read.
std::optional<std::vector<MonitorArea>> randr_monitors(::Display* dpy, int scale);

// ---- the rule, on plain values (device pixels) ----

struct PixelBox {
  long x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelBox&) const = default;
};

// A client's reserved space at the screen's edges, as _NET_WM_STRUT_PARTIAL
// gives it: left, right, top, bottom widths measured from the edges of the
// whole screen, then for each edge the first and last row or column it
// covers (left_start_y, left_end_y, right_start_y, right_end_y, top_start_x,
// top_end_x, bottom_start_x, bottom_end_x).
using Strut = std::array<long, 12>;

// What the desktop publishes about the space panels take.
struct PanelSpace {
  // _GTK_WORKAREAS_D<current desktop>, where the window manager announces
  // it: one work area per monitor, as the desktop itself computed it.
  std::optional<std::vector<PixelBox>> monitor_work_areas;
  // The struts of the window manager's clients, when it lists its clients.
  std::optional<std::vector<Strut>> struts;
  // _NET_WORKAREA of the current desktop: one rectangle for all monitors.
  std::optional<PixelBox> desktop_work_area;
  long screen_width = 0, screen_height = 0;
};

// Each monitor's work area, in the order of `monitors`: the published
// per-monitor area that covers most of it; without those, the monitor less
// the struts that reach into it; without a client list, the monitor cut by
// the one desktop work area. A monitor that nothing leaves room on keeps its
// whole frame.
std::vector<PixelBox> work_areas(const std::vector<PixelBox>& monitors, const PanelSpace& space);

}  // namespace quor::platform::x11
