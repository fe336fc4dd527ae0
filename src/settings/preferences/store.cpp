/*
 * Writes settings to settings.json and starts loading them at launch. Both writers stamp the
 * schema version, set their keys and save once, but they differ after a failed save:
 * persist_setting leaves the new value in memory, while persist_settings restores what it recorded
 * beforehand.
 */
#include "settings/preferences/store.h"

#include <spdlog/spdlog.h>

#include "settings/preferences/loader.h"

namespace quor::settings {

std::optional<std::uint64_t> stored_schema_version(const store::JsonStore& store) {
  auto v = store.get("schema_version");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may also be held as a signed integer, so it is accepted after a sign
  // check; -1, 20.0 and "20" all give nothing.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

void ensure_schema_version(store::JsonStore& store) {
  auto v = stored_schema_version(store);
  if (v && *v >= kSchemaVersion) return;
  store.set("schema_version", json::Json(kSchemaVersion));
}

Result<void> persist_setting(shell::AppHandle& /*app*/, std::string_view key, json::OrderedJson value) {
  auto opened = store::JsonStore::open(kSettingsFile);
  if (!opened) return errf("Failed to open settings store: {}", opened.error());
  auto& store = **opened;
  ensure_schema_version(store);
  store.set(key, std::move(value));
  auto saved = store.save();
  if (!saved) return errf("Failed to save settings: {}", saved.error());
  return ok();
}

Result<void> persist_settings(shell::AppHandle& /*app*/,
                             const std::vector<std::pair<std::string, json::Json>>& values) {
  auto opened = store::JsonStore::open(kSettingsFile);
  if (!opened) return errf("Failed to open settings store: {}", opened.error());
  auto& store = **opened;
  std::vector<std::pair<std::string, std::optional<json::Json>>> before;
  before.reserve(values.size() + 1);
  // ensure_schema_version may change this key too, so its old value has to be read before that
  // call.
  before.emplace_back("schema_version", store.get("schema_version"));
  for (const auto& [key, value] : values) before.emplace_back(key, store.get(key));
  ensure_schema_version(store);
  for (const auto& [key, value] : values) store.set(key, value);
  auto saved = store.save();
  if (saved) return ok();
  // A key that did not exist before is removed, not set to null, so it reads as absent again.
  for (auto& [key, value] : before) {
    if (value) store.set(key, std::move(*value));
    else store.remove(key);
  }
  return errf("Failed to save settings: {}", saved.error());
}

void load_settings_from_store(shell::AppHandle& /*app*/, const std::shared_ptr<AppState>& state) {
  auto opened = store::JsonStore::open(kSettingsFile);
  // Start-up continues without the file, and the state keeps the values it already has.
  if (!opened) {
    spdlog::warn("[settings] Failed to open settings store at {}: {}", kSettingsFile, opened.error());
    return;
  }
  load_settings_store(*state, **opened);
}

}  // namespace quor::settings
