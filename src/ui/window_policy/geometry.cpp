/*
 * Chooses one display from a list, for a point or for a rectangle. Both searches replace their
 * candidate only on a strict improvement, so the earlier display wins a tie. The result points
 * into the list passed in and is valid only while that list is unchanged.
 */
#include "ui/window_policy/geometry.h"

#include <algorithm>

namespace quor::window_policy {

const Display* Environment::cursor_display() const {
  for (const auto& d : displays)
    if (d.frame.contains(cursor)) return &d;
  const Display* best = nullptr;
  double best_distance = 0;
  for (const auto& d : displays) {
    const Rect& f = d.frame;
    // Zero while the cursor is within the frame's span on this axis, else the gap to the nearer
    // edge: for a frame from 0 to 100 and a cursor at 130 it is 30. Squared distances sort the
    // same way, so no root is needed.
    double dx = std::max({f.x - cursor.x, 0.0, cursor.x - (f.x + f.width)});
    double dy = std::max({f.y - cursor.y, 0.0, cursor.y - (f.y + f.height)});
    double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = &d;
      best_distance = distance;
    }
  }
  return best;
}

const Display* display_holding_most(const std::vector<Display>& displays, const Rect& r) {
  const Display* best = nullptr;
  double best_area = 0;
  for (const auto& d : displays) {
    const Rect& f = d.frame;
    double w = std::min(f.x + f.width, r.x + r.width) - std::max(f.x, r.x);
    double h = std::min(f.y + f.height, r.y + r.height) - std::max(f.y, r.y);
    // Must come before the multiplication: two negative overlaps would give a positive area for a
    // display that lies apart diagonally.
    if (w <= 0 || h <= 0) continue;
    double area = w * h;
    if (!best || area > best_area) {
      best = &d;
      best_area = area;
    }
  }
  return best;
}

}  // namespace quor::window_policy
