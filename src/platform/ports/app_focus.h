#pragma once
// Which application has the keyboard focus.
#include <cstdint>
#include <optional>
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
  // The window that has the focus, by the display server's id, where the
  // platform has one to give (X11); what the pasteboard's served_requests
  // takes as its reader.
  virtual std::optional<std::uint64_t> frontmost_window() { return std::nullopt; }
};

}  // namespace quor::platform
