#pragma once
// The placement policy's view of the desktop: rectangles in points in the
// global desktop space (origin at the top-left corner of the main display,
// y downwards), the monitors and the pointer. Plain values only; nothing
// here asks the window system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::window_policy {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  // Left and top edges inside, right and bottom edges outside.
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  // All four edges inside: a pointer resting on the far edge of a window is on it.
  bool encloses(Point p) const { return p.x >= x && p.x <= x + width && p.y >= y && p.y <= y + height; }
};

// Which physical display a monitor is. X11 has no display UUID; the
// connector (or RandR monitor) name and the origin identify it there.
struct DisplayIdentity {
  std::optional<std::uint32_t> display_id;
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  bool operator==(const DisplayIdentity&) const = default;
};

struct Display {
  DisplayIdentity identity;
  Rect frame;          // the whole monitor
  Rect visible_frame;  // its work area (without panels and docks)
  double scale_factor = 1;
  bool operator==(const Display&) const = default;
};

struct Environment {
  std::vector<Display> displays;
  Point cursor;
  // The display under the pointer, else the nearest one (the earlier one on
  // a tie); nullptr only when there are no displays.
  const Display* cursor_display() const;
};

// The display whose whole frame shares the largest positive area with the
// rectangle (a later display wins only with a strictly larger area);
// nullptr when none overlaps it.
const Display* display_holding_most(const std::vector<Display>& displays, const Rect& r);

}  // namespace quor::window_policy
