#pragma once
// The text around the caret of another application's focused element.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quor::platform {

struct InsertionContext {
  std::string before_text;  // ends at the caret or the selection start
  std::string after_text;   // starts at the caret or the selection end
};

// Bounds of a capture: grapheme clusters kept on each side, and the longest
// any single accessibility request may take.
inline constexpr std::size_t kContextBeforeGraphemes = 256;
inline constexpr std::size_t kContextAfterGraphemes = 64;
inline constexpr std::chrono::milliseconds kAccessibilityRequestTimeout{50};

class InsertionContextProvider {
 public:
  virtual ~InsertionContextProvider() = default;
  // Nothing when the context cannot be read (no accessibility, no focused
  // text element, a password field, a request that timed out).
  virtual std::optional<InsertionContext> capture(std::int32_t pid) = 0;
};

}  // namespace quor::platform
