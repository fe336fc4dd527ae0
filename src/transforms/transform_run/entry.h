#pragma once
// The front door of the Transforms: the starts from the hotkeys, the overlay
// and the pages, the guard against a second run or a running dictation, and
// the cloud-consent round trip. Every call returns at once; a run goes on on
// a worker of its own and every refusal is told to the user here.
#include <string>
#include <string_view>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::transform_run {

inline constexpr const char* kAlreadyRunning = "Transform is already running";
inline constexpr const char* kFinishDictation = "Finish dictation before running Transform";
inline constexpr const char* kTransformGone = "That Transform no longer exists";
inline constexpr const char* kNothingParked = "No Transform is waiting for cloud consent";

// True when a run was started.
bool transform_selection_with_role(shell::AppHandle& app, transform::TransformRole role);
bool transform_selection_for_custom(shell::AppHandle& app, const std::string& id);
// Stores the consent, then runs the Role that waited for it.
Result<bool> allow_cloud_consent_and_retry(shell::AppHandle& app);
void dismiss_cloud_consent(AppState& state);
// The sticky Role of the Transform hotkey and the overlay; answers the stored value.
Result<std::string> set_overlay_transform_role(shell::AppHandle& app, const std::string& role);

// Lets the hotkey thread start Transforms and act on the preview chords.
void install_hotkey_hooks();

// The feature bundles of the Transform commands and of the preview panel.
ipc::FeatureIpc ipc();
ipc::FeatureIpc preview_ipc();

}  // namespace quor::transform_run
