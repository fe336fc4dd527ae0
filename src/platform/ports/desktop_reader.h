#pragma once
// The pointer, the monitors and one window's frame and visibility, read on
// the calling thread. Background loops that sample these several times a
// second use it instead of asking the main thread, which would otherwise be
// woken for every sample. Coordinates are in points (device pixels divided
// by the scale factor), as the shell's window operations answer them.
#include <optional>
#include <string>
#include <vector>

namespace quor::platform {

struct ScreenPoint {
  double x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct MonitorArea {
  std::optional<std::string> name;  // the output's name ("DP-1"), when it has one
  ScreenRect frame;
  ScreenRect work_area;  // the frame less the panels
  double scale_factor = 1;
  bool operator==(const MonitorArea&) const = default;
};

class DesktopReader {
 public:
  virtual ~DesktopReader() = default;
  // Nothing when the pointer cannot be read.
  virtual std::optional<ScreenPoint> pointer() = 0;
  // Nothing when the window's state cannot be read.
  virtual std::optional<bool> window_visible() = 0;
  // The window's outer frame (its decorations included).
  virtual std::optional<ScreenRect> window_frame() = 0;
  // Nothing when they cannot be read or there are none.
  virtual std::optional<std::vector<MonitorArea>> monitors() = 0;
};

}  // namespace quor::platform
