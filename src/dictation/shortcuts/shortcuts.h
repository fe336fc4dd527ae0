#pragma once
// The commands that change the global shortcuts at run time: the dictation
// hotkey, the Transform hotkey and the recording-mode (hands-free) trigger.
// Each validates the keys, refuses a shortcut that another owner holds, saves
// it and puts it in force for the polling thread's next poll.
#include <string>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "settings/preferences/records.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
struct HotkeyState;
}  // namespace quor

namespace quor::shortcuts {

// Why no shortcut can change: the key monitor does not see the keyboard, so
// a new shortcut could never be pressed.
inline constexpr const char* kChangeUnavailable =
    "Hotkey change unavailable: global keys need an X11 session with XInput 2; log in to one, then restart "
    "Vantor Vuzoz.";

Result<void> ensure_hotkey_change_allowed(HotkeyState& hotkey);

Result<settings::HotkeyResponse> set_hotkey(std::vector<std::string> keys, AppState& state, shell::AppHandle& app);
Result<settings::HotkeyResponse> set_transform_hotkey(std::vector<std::string> keys, AppState& state,
                                                      shell::AppHandle& app);
Result<settings::RecordingModeResponse> set_recording_mode_hotkey(bool enabled, const std::string& gesture,
                                                                  std::vector<std::string> keys, AppState& state,
                                                                  shell::AppHandle& app);

// "set_hotkey", "set_transform_hotkey", "set_recording_mode_hotkey".
ipc::FeatureIpc ipc();

}  // namespace quor::shortcuts
