#pragma once
// Which application has the keyboard focus.
#include <cstdint>
#include <string>

namespace quor::platform {

struct FrontmostApp {
  std::int32_t pid = -1;           // -1: no frontmost application
  std::string name = "unknown";   // "unknown" when it has no readable name
};

class AppFocusPort {
 public:
  virtual ~AppFocusPort() = default;
  virtual std::int32_t frontmost_pid() = 0;
  virtual FrontmostApp frontmost_app() = 0;
};

}  // namespace quor::platform
