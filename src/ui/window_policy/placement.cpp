/*
 * Works out where a window should go, without moving it. For each intent, place chooses a display
 * and a wished corner, and settle then rounds that corner to device pixels and keeps the window
 * inside the work area. Saved overlay positions go the other way: overlay_offset_for_drop records
 * an offset and its display, and saved_overlay_display later finds that display again, so the two
 * must agree on what identifies it.
 */
#include "ui/window_policy/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor::window_policy {

namespace {

// One axis of settle: the work area starts at `start` and spans `extent`.
double settle_axis(double v, double start, double extent, double size, double scale) {
  // A window larger than the work area is pinned to the start, which keeps its left or top edge
  // visible.
  if (size > extent) return start;
  double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  // The limits are rounded inwards so that a rounded position cannot leave the work area. With
  // start 25, extent 1000, size 300 and scale 1.5 they are 38/1.5 = 25.33 and 1087/1.5 = 724.67. A
  // wish of 100.2 becomes 150/1.5 = 100, and a wish of 10 is raised to 25.33.
  double lo = std::ceil(start * s) / s;
  double hi = std::floor((start + extent - size) * s) / s;
  if (lo <= hi) return std::clamp(std::round(v * s) / s, lo, hi);  // std::round: half away from zero
  // Reached when no whole pixel lies between the limits: start 0.2, extent 100.5, size 100.3 and
  // scale 1 give 1 and 0. std::clamp must not be given crossed limits, so the position stays
  // unrounded here.
  return std::clamp(v, start, start + extent - size);
}

Rect bottom_centre(const Display& d, Size size, double margin) {
  const Rect& wa = d.visible_frame;
  return settle(d, wa.x + (wa.width - size.width) / 2, wa.y + wa.height - size.height - margin, size.width,
                size.height);
}

Rect centre(const Display& d, double width, double height) {
  const Rect& wa = d.visible_frame;
  return settle(d, wa.x + (wa.width - width) / 2, wa.y + (wa.height - height) / 2, width, height);
}

// The saved origin matches in points, or in device pixels of the display.
bool origin_matches(const Display& d, const OverlayMonitor& m) {
  if (d.frame.x == m.origin_x && d.frame.y == m.origin_y) return true;
  // A display at 1280 points with scale 1.5 therefore also matches a saved origin of 1920.
  return std::round(d.frame.x * d.scale_factor) == m.origin_x && std::round(d.frame.y * d.scale_factor) == m.origin_y;
}

// Converting a double outside the target range is undefined in C++, so the value is limited first.
// The fraction is dropped towards zero: -1280.7 gives -1280.
std::int32_t truncate_i32(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::trunc(v);
  if (t < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (t > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

}  // namespace

Rect settle(const Display& display, double x, double y, double width, double height) {
  const Rect& wa = display.visible_frame;
  return Rect{settle_axis(x, wa.x, wa.width, width, display.scale_factor),
              settle_axis(y, wa.y, wa.height, height, display.scale_factor), width, height};
}

const Display* saved_overlay_display(const std::vector<Display>& displays, const OverlayOffset& offset) {
  if (!offset.monitor) {
    // An offset without a monitor belongs to the display at the desktop's origin, or to the first
    // one listed if none is there.
    for (const auto& d : displays)
      if (d.frame.x == 0 && d.frame.y == 0) return &d;
    return displays.empty() ? nullptr : &displays.front();
  }
  const OverlayMonitor& m = *offset.monitor;
  // A recorded uuid decides alone. When no display has it, name and origin are not tried.
  if (m.uuid) {
    for (const auto& d : displays)
      if (d.identity.uuid == m.uuid) return &d;
    return nullptr;
  }
  if (m.name) {
    const Display* only = nullptr;
    int named = 0;
    for (const auto& d : displays) {
      if (d.identity.name != m.name) continue;
      // Name and origin together settle it at once. Otherwise a name borne by a single display is
      // enough, even if that display has moved; a name shared by several is not.
      if (origin_matches(d, m)) return &d;
      ++named;
      only = &d;
    }
    if (named == 1) return only;
  }
  // With no usable name the origin alone decides, which still finds a display whose name has
  // changed.
  for (const auto& d : displays)
    if (origin_matches(d, m)) return &d;
  return nullptr;
}

std::optional<Rect> restore(const Environment& env, const std::optional<Rect>& saved, bool same_display_only,
                            double width, double height) {
  const Display* pointer = env.cursor_display();
  if (!pointer) return std::nullopt;
  if (saved) {
    // The saved rectangle supplies only the corner; the size comes from the arguments. It is
    // ignored when it overlaps no display or, with same_display_only, when its display is not the
    // pointer's. The window is then centred on the pointer's display.
    if (const Display* holder = display_holding_most(env.displays, *saved);
        holder && (!same_display_only || holder->identity == pointer->identity))
      return settle(*holder, saved->x, saved->y, width, height);
  }
  return centre(*pointer, width, height);
}

std::optional<Rect> place(const Environment& env, const PlacementIntent& request) {
  // One overload for each kind of intent; std::visit does not compile if a kind is left without
  // one.
  struct Visitor {
    const Environment& env;
    std::optional<Rect> operator()(const intent::Overlay& o) const {
      if (o.saved) {
        // The offset counts from the whole frame, but settle still keeps the result in the work
        // area. An offset of (10, 5) on a display at (1920, 0) asks for (1930, 5). If the display
        // is not found, the default place at the pointer is used.
        if (const Display* d = saved_overlay_display(env.displays, *o.saved))
          return settle(*d, d->frame.x + o.saved->x, d->frame.y + o.saved->y, o.size.width, o.size.height);
      }
      const Display* d = env.cursor_display();
      if (!d) return std::nullopt;
      return bottom_centre(*d, o.size, kOverlayBottomMargin);
    }
    std::optional<Rect> operator()(const intent::Preview& p) const {
      const Display* d = env.cursor_display();
      if (!d) return std::nullopt;
      return bottom_centre(*d, p.size, kPreviewBottomMargin);
    }
    std::optional<Rect> operator()(const intent::AgentReply& a) const {
      // Keeps its current place only while that is on the pointer's display, unlike the main and
      // onboarding windows.
      return restore(env, a.current, true, a.size.width, a.size.height);
    }
    std::optional<Rect> operator()(const intent::Onboarding& o) const {
      if (!o.beside_privacy_list) return restore(env, o.current, false, o.size.width, o.size.height);
      // The current frame only selects the display here; the position is always the left margin,
      // centred vertically.
      const Display* d = o.current ? display_holding_most(env.displays, *o.current) : nullptr;
      if (!d) d = env.cursor_display();
      if (!d) return std::nullopt;
      const Rect& wa = d->visible_frame;
      return settle(*d, wa.x + kOnboardingLeftMargin, wa.y + (wa.height - o.size.height) / 2, o.size.width,
                    o.size.height);
    }
    std::optional<Rect> operator()(const intent::Main& m) const {
      return restore(env, m.current, false, m.size.width, m.size.height);
    }
  };
  // No displays: every intent answers nothing (a saved offset included).
  if (env.displays.empty()) return std::nullopt;
  return std::visit(Visitor{env}, request);
}

std::optional<OverlayOffset> overlay_offset_for_drop(const std::vector<Display>& displays, const Rect& frame) {
  const Display* d = display_holding_most(displays, frame);
  if (!d) return std::nullopt;
  OverlayOffset o;
  // May be negative: a frame at x 1900 that lies mostly on a display starting at 1920 is stored as
  // -20.
  o.x = frame.x - d->frame.x;
  o.y = frame.y - d->frame.y;
  OverlayMonitor m;
  m.name = d->identity.name;
  m.uuid = d->identity.uuid;
  m.origin_x = truncate_i32(d->frame.x);
  m.origin_y = truncate_i32(d->frame.y);
  o.monitor = std::move(m);
  return o;
}

}  // namespace quor::window_policy
