#pragma once
// Text around the caret of another application, read over AT-SPI (the
// session's accessibility bus).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/util/clock.h"
#include "platform/ports/insertion_context.h"

namespace quor::platform::atspi {
class BusConnection;
}

namespace quor::platform::x11 {

class AtspiInsertionContextProvider final : public InsertionContextProvider {
 public:
  explicit AtspiInsertionContextProvider(Clock& clock = default_clock(),
                                         std::chrono::milliseconds request_timeout = kAccessibilityRequestTimeout);
  ~AtspiInsertionContextProvider() override;
  std::optional<InsertionContext> capture(std::int32_t pid) override;

 private:
  Clock& clock_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::unique_ptr<atspi::BusConnection> bus_;
};

// The last / first n extended grapheme clusters of a UTF-8 text.
std::string last_graphemes(std::string_view text, std::size_t n);
std::string first_graphemes(std::string_view text, std::size_t n);

}  // namespace quor::platform::x11
