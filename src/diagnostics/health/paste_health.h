#pragma once
// The last paste's outcome, recorded for diagnostics: content-free (a reason
// code, never the text), the most recent one only.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/clock.h"
#include "core/util/json.h"

namespace quor::diagnostics {

struct PasteHealth {
  std::string outcome = "none";  // "ok", "slow", "failed", "none"
  std::optional<std::string> reason_code;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::int64_t> at_unix_ms;

  // A paste that took longer than this counts as slow.
  static constexpr std::uint64_t kSlowAfterMs = 1000;

  static PasteHealth ok(std::optional<std::uint64_t> elapsed, Clock& clock = default_clock()) {
    return PasteHealth{elapsed && *elapsed > kSlowAfterMs ? "slow" : "ok", std::nullopt, elapsed, stamp(clock)};
  }
  static PasteHealth failed(std::string reason, Clock& clock = default_clock()) {
    return PasteHealth{"failed", std::move(reason), std::nullopt, stamp(clock)};
  }
  static PasteHealth failed_with_elapsed(std::string reason, std::optional<std::uint64_t> elapsed,
                                         Clock& clock = default_clock()) {
    return PasteHealth{"failed", std::move(reason), elapsed, stamp(clock)};
  }

  // {"last_outcome","reason_code","elapsed_ms","at_ms"}, absent values null.
  json::OrderedJson to_json() const {
    json::OrderedJson o = json::OrderedJson::object();
    o["last_outcome"] = outcome;
    o["reason_code"] = reason_code ? json::OrderedJson(*reason_code) : json::OrderedJson(nullptr);
    o["elapsed_ms"] = elapsed_ms ? json::OrderedJson(*elapsed_ms) : json::OrderedJson(nullptr);
    o["at_ms"] = at_unix_ms ? json::OrderedJson(*at_unix_ms) : json::OrderedJson(nullptr);
    return o;
  }

 private:
  // Unix milliseconds; 0 for a clock before 1970.
  static std::int64_t stamp(Clock& clock) { return std::max<std::int64_t>(0, clock.unix_millis()); }
};

// The reason code of a paste error text, first matching row wins:
// "target_unavailable", "target_lost_focus", "clipboard_write_failed",
// "clipboard_restore_failed", "unsupported_platform", else "paste_failed".
inline std::string_view paste_failure_reason_code(std::string_view error) {
  auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (has("no longer available")) return "target_unavailable";
  if (has("lost focus")) return "target_lost_focus";
  if (has("write text to clipboard") || has("stage")) return "clipboard_write_failed";
  if (has("restore clipboard") || has("Clipboard changed")) return "clipboard_restore_failed";
  if (has("supported on macOS only")) return "unsupported_platform";
  return "paste_failed";
}

}  // namespace quor::diagnostics
