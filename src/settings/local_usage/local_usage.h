#pragma once
// Words dictated per UTC day on this computer, kept for a rolling seven-day
// window in settings.json ("local_usage.daily_words"); never sent anywhere.
#include <cstdint>
#include <map>
#include <memory>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::local_usage {

inline constexpr const char* kSettingsKey = "local_usage.daily_words";

// Unix seconds / 86400 (0 before the epoch).
std::uint64_t today();

// Adds the words to today's count, drops days older than the window and
// persists the map. Nothing happens for 0 words.
void record_words(shell::AppHandle& app, const std::shared_ptr<AppState>& state, std::uint64_t words);

// The sum over today and the six days before it (a day after today counts as today).
std::uint64_t words_in_window(AppState& state);

// The stored form: day numbers in decimal, in ascending text order.
json::Json encode_daily_words(const std::map<std::uint64_t, std::uint64_t>& days);
// Reading them back is the settings load's (settings::parse_day_buckets).

ipc::FeatureIpc ipc();

}  // namespace quor::local_usage
