#include "platform/linux/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <string>

namespace quor::platform::x11 {

namespace {

struct Box {
  long x = 0, y = 0, width = 0, height = 0;
};

// The current desktop's work area from the window manager, in device pixels.
std::optional<Box> net_workarea(::Display* dpy, ::Window root) {
  Atom workarea = XInternAtom(dpy, "_NET_WORKAREA", True);
  if (workarea == None) return std::nullopt;
  long desktop = 0;
  Atom current = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (current != None && XGetWindowProperty(dpy, root, current, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                            &after, &data) == Success && data) {
    if (type == XA_CARDINAL && format == 32 && count == 1) desktop = reinterpret_cast<long*>(data)[0];
    XFree(data);
    data = nullptr;
  }
  std::optional<Box> out;
  if (XGetWindowProperty(dpy, root, workarea, desktop * 4, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success && data) {
    if (type == XA_CARDINAL && format == 32 && count == 4) {
      long* v = reinterpret_cast<long*>(data);
      out = Box{v[0], v[1], v[2], v[3]};
    }
    XFree(data);
  }
  return out;
}

std::optional<Box> intersect(const Box& a, const Box& b) {
  long x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  long right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= x || bottom <= y) return std::nullopt;
  return Box{x, y, right - x, bottom - y};
}

}  // namespace

std::optional<std::vector<MonitorArea>> randr_monitors(::Display* dpy, int scale) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!dpy || !XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    return std::nullopt;
  ::Window root = DefaultRootWindow(dpy);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  if (!monitors) return std::nullopt;
  auto work = net_workarea(dpy, root);
  const double s = std::max(1, scale);
  auto points = [s](const Box& b) { return ScreenRect{b.x / s, b.y / s, b.width / s, b.height / s}; };
  std::vector<MonitorArea> out;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    Box geo{m.x, m.y, m.width, m.height};
    Box area = geo;
    if (work)
      if (auto on = intersect(geo, *work)) area = *on;
    MonitorArea a;
    if (char* name = m.name != None ? XGetAtomName(dpy, m.name) : nullptr) {
      a.name = std::string(name);
      XFree(name);
    }
    a.frame = points(geo);
    a.work_area = points(area);
    a.scale_factor = std::max(1, scale);
    out.push_back(std::move(a));
  }
  XRRFreeMonitors(monitors);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quor::platform::x11
