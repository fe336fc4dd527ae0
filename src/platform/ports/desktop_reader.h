#pragma once
// The pointer, the monitors and one window's frame and visibility, read on
// the calling thread. Background loops that sample these several times a
// second use it instead of asking the main thread, which would otherwise be
// woken for every sample. Coordinates are in points (device pixels divided
// by the scale factor), as the shell's window operations answer them.
#include <chrono>
#include <condition_variable>
#include <mutex>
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

  // Whether wait_for_change() returns on a change of the window's state or
  // frame, of the monitors or of the work areas; a reader that cannot tell
  // waits out its limit (or until woken).
  virtual bool reports_changes() const { return false; }
  // Waits until what the reader answers may have changed, or wake() is
  // called, at most `limit` (none: without a limit); false when the limit
  // ran out first.
  virtual bool wait_for_change(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lk(wait_mu_);
    auto woken = [&] { return wakes_ != seen_wakes_; };
    bool changed = true;
    if (limit)
      changed = wait_cv_.wait_for(lk, *limit, woken);
    else
      wait_cv_.wait(lk, woken);
    seen_wakes_ = wakes_;
    return changed;
  }
  // Ends a wait under way, or the next one, at once.
  virtual void wake() {
    {
      std::lock_guard lk(wait_mu_);
      ++wakes_;
    }
    wait_cv_.notify_all();
  }

 private:
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  unsigned long wakes_ = 0, seen_wakes_ = 0;
};

}  // namespace quor::platform
