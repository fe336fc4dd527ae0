#pragma once
// Bringing another application to the front, and whether it still runs.
#include <cstdint>

namespace quor::platform {

class AppActivationPort {
 public:
  virtual ~AppActivationPort() = default;
  // True while a process with this pid exists and has not terminated.
  virtual bool is_running(std::int32_t pid) = 0;
  // Asks the window manager to give the application's window the focus;
  // false when the application has no window to activate or the request
  // could not be sent. Success does not mean the focus moved.
  virtual bool activate(std::int32_t pid) = 0;
};

}  // namespace quor::platform
