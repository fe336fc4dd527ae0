#pragma once
// The desktop reader on an X11 display: the pointer, the monitors and one
// window's state, read on a connection of the reader's own. The monitors
// and the window's state are kept until the server reports a change.
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/util/result.h"
#include "platform/ports/desktop_reader.h"

namespace quor::platform::x11 {

class X11DesktopReader final : public DesktopReader {
 public:
  // `window` is the X id of the window to watch; coordinates are divided by
  // `scale`. Fails without a display, or without RandR 1.5 (the monitors
  // would then not be the shell's).
  static Result<std::unique_ptr<X11DesktopReader>> open(std::uint64_t window, int scale,
                                                         const char* display_name = nullptr);
  ~X11DesktopReader() override;

  std::optional<ScreenPoint> pointer() override;
  // Viewable: mapped, and so is its window manager's frame.
  std::optional<bool> window_visible() override;
  // The geometry of the window's top-level ancestor (the window manager's
  // frame, or the window itself when it has none).
  std::optional<ScreenRect> window_frame() override;
  std::optional<std::vector<MonitorArea>> monitors() override;
  // Returns on an event of the watched window, the monitors or the work
  // areas, whoever's call read it from the connection.
  bool reports_changes() const override { return true; }
  bool wait_for_change(std::optional<std::chrono::milliseconds> limit) override;
  void wake() override;

 private:
  X11DesktopReader();
  struct Impl;
  // Callable from any thread; one request sequence at a time.
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
  // Readable once a change was seen or wake() was called.
  int wake_fd_ = -1;
};

}  // namespace quor::platform::x11
