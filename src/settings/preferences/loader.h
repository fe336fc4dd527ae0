#pragma once
// The start-up load of settings.json into the runtime copies of AppState.
#include <cstdint>
#include <map>
#include <optional>

#include "core/store/kv_store.h"
#include "core/util/json.h"

namespace quor {
struct AppState;
}

namespace quor::settings {

// Migrates the store, then reads every key in a fixed order into its runtime
// copy, repairing "insertionMode" and the visibility of a sticky optional
// role in the file when they disagree with what now runs. Nothing is loaded
// when the migrations fail.
void load_settings_store(AppState& state, store::JsonStore& store);

// "local_usage.daily_words": members whose name is an unsigned decimal day
// number (optional leading "+") and whose value is a non-negative integer.
// The one decoder of the stored day counts (the word counter reads them only
// through the state this fills).
std::map<std::uint64_t, std::uint64_t> parse_day_buckets(const json::Json& object);

}  // namespace quor::settings
