#pragma once
// settings.json: one flat JSON object of dotted keys, reached only through the
// shell's key-value store. Every single-key writer goes through
// persist_setting, which stamps the schema version before it saves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/kv_store.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::settings {

inline constexpr std::uint64_t kSchemaVersion = 20;
inline constexpr const char* kSettingsFile = "settings.json";

// Opens settings.json, stamps the schema version, sets the key and saves the
// whole file. "Failed to open settings store: {e}" / "Failed to save settings: {e}";
// after a failed save the value stays in memory for the next successful save.
Result<void> persist_setting(shell::AppHandle& app, std::string_view key, json::OrderedJson value);

// Several keys that only make sense together, written in one save. When the
// save fails the keys are put back in memory as they were, so neither the
// file nor a later save of another key carries part of the change. Same
// error texts as persist_setting.
Result<void> persist_settings(shell::AppHandle& app, const std::vector<std::pair<std::string, json::Json>>& values);

// Sets "schema_version" to 20 in memory unless it already holds a
// non-negative integer of 20 or more (never lowers a later version).
void ensure_schema_version(store::JsonStore& store);

// The stored schema version as the migrations read it: a non-negative
// integer, else nothing.
std::optional<std::uint64_t> stored_schema_version(const store::JsonStore& store);

// Start-up: open the store, migrate, load every key into the runtime copies.
void load_settings_from_store(shell::AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace quor::settings
