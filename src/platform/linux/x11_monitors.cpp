/*
 * Finds the monitors of an X display and, for each one, the part that panels leave free.
 * randr_monitors reads frames and names from RandR, read_panel_space collects what the root window
 * and the clients publish about reserved space, and work_areas combines the two on plain values,
 * without touching the display. Everything stays in device pixels until the last step, which
 * divides frames and work areas by the scale. A source that is absent stays nullopt, and that is
 * what sends work_areas on to the next one.
 */
#include "platform/linux/x11_monitors.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/linux/x11_display.h"

namespace quor::platform::x11 {

namespace {

// Boxes that merely touch share no pixel: 0..1920 and a box starting at 1920 give right == x, so
// the result is nullopt and not an empty box.
std::optional<PixelBox> intersect(const PixelBox& a, const PixelBox& b) {
  long x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  long right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= x || bottom <= y) return std::nullopt;
  return PixelBox{x, y, right - x, bottom - y};
}

// The inclusive ranges [first, last] and [from, from + length) share a row
// (or column).
bool spans(long first, long last, long from, long length) { return first <= from + length - 1 && last >= from; }

// The monitor less every band of reserved space that reaches into it. Each
// band lies along an edge of the whole screen; on a monitor away from that
// edge it reaches in only when it is wider than the gap.
PixelBox without_struts(const PixelBox& m, const std::vector<Strut>& struts, long screen_w, long screen_h) {
  // The edges only move inwards, so of several struts on one edge the deepest counts. On a screen
  // 3840 wide, a right strut of 50 sets the limit at 3790: a monitor at 1920..3840 now ends there,
  // while one at 0..1920 fails the test and keeps its edge.
  long left = m.x, top = m.y, right = m.x + m.width, bottom = m.y + m.height;
  for (const Strut& s : struts) {
    const long l = s[0], r = s[1], t = s[2], b = s[3];
    // Left and top widths count from 0 and compare directly with monitor coordinates; right and
    // bottom ones are first subtracted from the screen size. The inner clamp stops an edge at the
    // monitor's far side when a strut is wider than that.
    if (l > m.x && spans(s[4], s[5], m.y, m.height)) left = std::max(left, std::min(l, m.x + m.width));
    if (r > 0 && screen_w - r < m.x + m.width && spans(s[6], s[7], m.y, m.height))
      right = std::min(right, std::max(screen_w - r, m.x));
    if (t > m.y && spans(s[8], s[9], m.x, m.width)) top = std::max(top, std::min(t, m.y + m.height));
    if (b > 0 && screen_h - b < m.y + m.height && spans(s[10], s[11], m.x, m.width))
      bottom = std::min(bottom, std::max(screen_h - b, m.y));
  }
  if (right <= left || bottom <= top) return m;
  return PixelBox{left, top, right - left, bottom - top};
}

// The published area that covers most of the monitor, cut to it.
PixelBox covering_most(const PixelBox& m, const std::vector<PixelBox>& areas) {
  std::optional<PixelBox> best;
  for (const PixelBox& a : areas) {
    auto on = intersect(m, a);
    // Strictly greater, so the earlier area wins a tie. If no area overlaps the monitor, best
    // stays empty and the whole frame is returned.
    if (on && (!best || on->width * on->height > best->width * best->height)) best = on;
  }
  return best.value_or(m);
}

// The True asks only for atoms that already exist: a name nobody has interned gives None and is
// not created on the server.
Atom existing_atom(::Display* dpy, const std::string& name) { return XInternAtom(dpy, name.c_str(), True); }

// None stands for a name the server does not know, so it is answered as an absent property without
// a request.
std::optional<std::vector<std::uint32_t>> cardinals(::Display* dpy, ::Window w, Atom a) {
  if (a == None) return std::nullopt;
  return read_cardinals(dpy, w, a);
}

std::vector<PixelBox> boxes(const std::vector<std::uint32_t>& v) {
  std::vector<PixelBox> out;
  // An incomplete group at the end is dropped: ten values give two boxes.
  for (std::size_t i = 0; i + 3 < v.size(); i += 4) out.push_back(PixelBox{v[i], v[i + 1], v[i + 2], v[i + 3]});
  return out;
}

// The struts of the clients on the current desktop (or on all of them).
std::vector<Strut> client_struts(::Display* dpy, const std::vector<std::uint32_t>& clients, long desktop,
                                 long screen_w, long screen_h) {
  const Atom partial = existing_atom(dpy, "_NET_WM_STRUT_PARTIAL"), plain = existing_atom(dpy, "_NET_WM_STRUT"),
             on_desktop = existing_atom(dpy, "_NET_WM_DESKTOP");
  std::vector<Strut> out;
  for (std::uint32_t id : clients) {
    const ::Window w = id;
    Strut s{};
    if (auto p = cardinals(dpy, w, partial); p && p->size() >= 12) {
      std::copy_n(p->begin(), 12, s.begin());
    } else if (auto q = cardinals(dpy, w, plain); q && q->size() >= 4) {
      // The older form covers each edge along its whole length.
      s = {(*q)[0], (*q)[1], (*q)[2], (*q)[3], 0, screen_h - 1, 0, screen_h - 1, 0, screen_w - 1, 0, screen_w - 1};
    } else {
      continue;
    }
    // 0xFFFFFFFF is the EWMH mark for a window on all desktops. A client without the property
    // keeps its strut too.
    if (auto d = cardinals(dpy, w, on_desktop); d && !d->empty() && (*d)[0] != 0xFFFFFFFFu && (*d)[0] != desktop)
      continue;
    out.push_back(s);
  }
  return out;
}

PanelSpace read_panel_space(::Display* dpy, ::Window root) {
  PanelSpace space;
  space.screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
  space.screen_height = DisplayHeight(dpy, DefaultScreen(dpy));
  long desktop = 0;
  // Without the property, desktop 0 is assumed; the number picks the work areas and filters the
  // clients below.
  if (auto d = cardinals(dpy, root, existing_atom(dpy, "_NET_CURRENT_DESKTOP")); d && !d->empty()) desktop = (*d)[0];

  // Announced in _NET_SUPPORTED: a property left behind by an earlier window
  // manager would be stale.
  const Atom gtk_workareas = existing_atom(dpy, "_GTK_WORKAREAS");
  if (auto supported = cardinals(dpy, root, existing_atom(dpy, "_NET_SUPPORTED"));
      supported && gtk_workareas != None &&
      std::find(supported->begin(), supported->end(), gtk_workareas) != supported->end()) {
    auto v = cardinals(dpy, root, existing_atom(dpy, "_GTK_WORKAREAS_D" + std::to_string(desktop)));
    // A list that is empty or not in fours is rejected whole, which leaves the field unset and
    // lets the struts be read instead.
    if (v && !v->empty() && v->size() % 4 == 0) space.monitor_work_areas = boxes(*v);
  }
  if (!space.monitor_work_areas) {
    if (auto clients = cardinals(dpy, root, existing_atom(dpy, "_NET_CLIENT_LIST")))
      space.struts = client_struts(dpy, *clients, desktop, space.screen_width, space.screen_height);
  }
  // The property holds four values per desktop in desktop order: desktop 1 needs at least eight,
  // and its box is all[1], values 4 to 7.
  if (auto v = cardinals(dpy, root, existing_atom(dpy, "_NET_WORKAREA")); v && v->size() >= std::size_t(desktop + 1) * 4) {
    auto all = boxes(*v);
    space.desktop_work_area = all[desktop];
  }
  return space;
}

}  // namespace

// Exactly one box goes out per monitor, since randr_monitors pairs the results with its frames by
// index. A source that is present but empty still decides: an empty strut list leaves each monitor
// whole and does not fall through to the desktop work area.
std::vector<PixelBox> work_areas(const std::vector<PixelBox>& monitors, const PanelSpace& space) {
  std::vector<PixelBox> out;
  for (const PixelBox& m : monitors) {
    if (space.monitor_work_areas)
      out.push_back(covering_most(m, *space.monitor_work_areas));
    else if (space.struts)
      out.push_back(without_struts(m, *space.struts, space.screen_width, space.screen_height));
    else if (space.desktop_work_area)
      out.push_back(intersect(m, *space.desktop_work_area).value_or(m));
    else
      out.push_back(m);
  }
  return out;
}

std::optional<std::vector<MonitorArea>> randr_monitors(::Display* dpy, int scale) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The order matters: the null check comes before any call on the display, and the version is
  // compared only after the query has filled it in.
  if (!dpy || !XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    return std::nullopt;
  ::Window root = DefaultRootWindow(dpy);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
  if (!monitors) return std::nullopt;
  std::vector<PixelBox> frames;
  std::vector<std::optional<std::string>> names;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    frames.push_back(PixelBox{m.x, m.y, m.width, m.height});
    // The name is fetched while the monitor array is still alive; it is freed after the loop, and
    // only the copies are used from there on.
    std::string name = atom_name(dpy, m.name);
    names.push_back(name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)));
  }
  XRRFreeMonitors(monitors);
  if (frames.empty()) return std::nullopt;
  const std::vector<PixelBox> work = work_areas(frames, read_panel_space(dpy, root));
  // A scale below 1 counts as 1. As a double it keeps fractions: 1365 pixels at scale 2 become
  // 682.5 points.
  const double s = std::max(1, scale);
  auto points = [s](const PixelBox& b) { return ScreenRect{b.x / s, b.y / s, b.width / s, b.height / s}; };
  std::vector<MonitorArea> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    MonitorArea a;
    a.name = names[i];
    a.frame = points(frames[i]);
    a.work_area = points(work[i]);
    a.scale_factor = s;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quor::platform::x11
