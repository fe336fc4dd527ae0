#pragma once
// The last paste's outcome, recorded for diagnostics.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"

namespace quor::diagnostics {

struct PasteHealth {
  std::string outcome = "none";  // "ok", "slow", "failed", "none"
  std::optional<std::string> reason_code;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::int64_t> at_unix_ms;

  // A paste that took longer than this counts as slow.
  static constexpr std::uint64_t kSlowAfterMs = 1000;

  static PasteHealth ok(std::uint64_t elapsed, Clock& clock = default_clock()) {
    return PasteHealth{elapsed > kSlowAfterMs ? "slow" : "ok", std::nullopt, elapsed, stamp(clock)};
  }
  static PasteHealth failed_with_elapsed(std::string reason, std::uint64_t elapsed, Clock& clock = default_clock()) {
    return PasteHealth{"failed", std::move(reason), elapsed, stamp(clock)};
  }

 private:
  // Unix milliseconds; 0 for a clock before 1970.
  static std::int64_t stamp(Clock& clock) { return std::max<std::int64_t>(0, clock.unix_millis()); }
};

}  // namespace quor::diagnostics
