#pragma once
// Which window is active, as the accessibility bus (AT-SPI) tells it: each
// toolkit that joins the bus marks its active window, and the bus knows the
// process of each application. On Wayland it is what gives the frontmost
// window's process, which the compositor's window list does not carry, and
// the frontmost application itself where the compositor has no such list.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/clock.h"

namespace quor::platform::atspi {

class BusConnection;

struct ActiveWindow {
  std::int32_t pid = -1;
  std::string app_name;  // the application's accessible name (GTK: its program name)
  std::string title;
};

// Longer than the insertion context's: a paste waits on this answer, and an
// application busy for a moment must not count as having no window.
inline constexpr std::chrono::milliseconds kFocusRequestTimeout{250};

class AtspiFocus {
 public:
  explicit AtspiFocus(Clock& clock = default_clock(), std::chrono::milliseconds request_timeout = kFocusRequestTimeout);
  ~AtspiFocus();
  // Nothing when no other application on the bus has an active window (or
  // the session has no accessibility bus). This process is never asked.
  std::optional<ActiveWindow> active_window();
  // The titles of the windows of another process's application on the bus.
  std::vector<std::string> window_titles(std::int32_t pid);

 private:
  Clock& clock_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::unique_ptr<BusConnection> bus_;
};

}  // namespace quor::platform::atspi
