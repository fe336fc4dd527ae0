#pragma once
// The setup hook's steps, one entry per subsystem call, in the order the hook
// makes them. `default_steps()` (steps.cpp) wires each entry to the
// subsystem that owns it; a subsystem that is not built yet has an entry that
// does nothing, and tests replace entries to record the order or to fail a
// step. To join the start-up, a subsystem fills its own entry in steps.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "shell/app_handle.h"
#include "ui/permissions/permissions.h"

namespace quor {
struct AppState;
}

namespace quor::app {

// The strict key monitor's one start report: success or an error text.
class StartReport {
 public:
  virtual ~StartReport() = default;
  virtual void send(Result<void> report) = 0;
};

struct SetupSteps {
  using App = shell::AppHandle;
  using State = std::shared_ptr<AppState>;

  // 1. windows: process name and window titles; an error ends start-up.
  std::function<Result<void>(App&)> brand;
  // 2. native self-test: the start-up marker.
  std::function<void(App&)> emit_startup_marker;
  // 3. settings: settings.json into the runtime copies.
  std::function<void(App&, const State&)> load_settings;
  // Linux: the ports of text insertion (clipboard owner, synthetic keys,
  // focus, caret context), each with its own X connection.
  std::function<void(App&)> install_text_insertion;
  // Linux: the permission probe's changes go to the pages as an event.
  std::function<void(App&)> announce_permission_changes;
  // 4, 5. onboarding flag and permissions, read once.
  std::function<bool(App&)> is_onboarding_completed;
  std::function<permissions::PermissionStatus()> check_permissions;
  // 6. windows: show a window (label, passive).
  std::function<void(App&, std::string_view, bool)> show_window;
  // 7. deep links with the account's link handler; an error ends start-up.
  std::function<Result<void>(App&, const State&)> register_deep_links;
  // 8. account: starts restoring the session on a thread of its own.
  std::function<void(App&, const State&)> account_initialize;
  // 9. windows: the floating windows become all-workspace panels.
  std::function<void(App&)> adopt_all_spaces_panels;
  // 10. overlay: the follow and proximity loops.
  std::function<void(App&)> overlay_start;
  // 11. tray: answers the tooltip it set; an error ends start-up.
  std::function<Result<std::string>(App&, const State&)> tray_install;
  // 12. native self-test: the state marker.
  std::function<void(App&, const permissions::PermissionStatus&, const std::string& tooltip)>
      emit_native_state_marker;
  // 14. model residency manager.
  std::function<void(State)> model_residency_start;
  // 15. model loader: load the selected model, or publish that cloud
  // transcription is selected.
  std::function<void(State, App&, std::string model_id)> spawn_model_load;
  std::function<void(const State&, App&)> skip_local_model_load;
  // 16. dictation: the microphone's level to the overlay and its faults to
  // the dictation flow.
  std::function<void(App&, const State&)> install_audio_callbacks;
  // 17. hotkey: the key listener's thread body; it sends one report once
  // the listener reads the keys (or why it cannot), then goes on reading.
  // Empty: there is no listener (the thread ends without a report).
  std::function<void(const State&, std::shared_ptr<StartReport>)> run_strict_key_monitor;
  // 18. hotkey: the polling loop's thread body.
  std::function<void(App&)> hotkey_polling_loop;
  // 19. dictation: the microphone warm-up's thread body.
  std::function<void(App&)> warm_up_audio;

  // Starts a named thread running fn; false when it cannot be started
  // (tests fail it to reach the fatal paths).
  std::function<bool(const char* name, std::function<void()> fn)> start_thread;
  // How long step 17 waits for the start report.
  std::chrono::milliseconds monitor_report_wait{2000};
};

// The steps wired to the subsystems of this build.
SetupSteps default_steps();

// The hook's body over the given steps.
Result<void> run_setup(const SetupSteps& steps, shell::AppHandle& app, std::shared_ptr<AppState> state);

}  // namespace quor::app
