#pragma once
// The last paste's outcome, recorded for diagnostics.
#include <cstdint>
#include <optional>
#include <string>

namespace quor::diagnostics {

struct PasteHealth {
  std::string outcome = "none";  // "ok", "slow", "failed", "none"
  std::optional<std::string> reason_code;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::int64_t> at_unix_ms;
};

}  // namespace quor::diagnostics
