#pragma once
// The settings commands: the snapshot, the form save, the quick commands of
// the overlay and the tray, and the settings IPC bundle.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_types.h"
#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "settings/preferences/records.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::settings {

// The compact JSON text of the snapshot, in the record's key order.
Result<std::string> get_settings_json(AppState& state);

Result<void> set_settings(const SettingsPayload& payload, AppState& state, shell::AppHandle& app);

Result<std::string> select_favorite_language(std::string_view code, AppState& state, shell::AppHandle& app);
Result<void> apply_overlay_language(const std::string& code, AppState& state, shell::AppHandle& app);
Result<std::string> cycle_overlay_language(AppState& state, shell::AppHandle& app);
Result<void> set_transcription_source(shell::AppHandle& app, AppState& state, bool cloud);
Result<bool> set_overlay_post_process_enabled(bool enabled, AppState& state, shell::AppHandle& app);
void apply_crash_reporting_runtime_state(AppState& state, bool enabled);

// "settings-updated" with a null payload to every window; errors are the caller's to drop.
Result<void> publish_settings_updated(shell::Emitter& emitter);

struct RoleSelection {
  std::string store_value;
  PlatformCloudRefineRole builtin = PlatformCloudRefineRole::Refine;
  std::optional<std::string> custom_id;
};
// A submitted role selection: "custom:<id>" of an existing custom Transform,
// or the built-in role it names (a dangling custom id falls back to refine).
RoleSelection settings_cloud_role_selection(AppState& state, std::string_view text);

// The settings feature bundle.
ipc::FeatureIpc ipc();

}  // namespace quor::settings
