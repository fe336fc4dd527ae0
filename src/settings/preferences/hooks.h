#pragma once
// What the settings commands ask of other subsystems after a change: the
// overlay, the model loader, the tray, the crash-report switch, the custom
// Transform records and window routing. Each subsystem installs its own entry
// at start-up (before the setup hook runs); an entry left empty does nothing,
// so settings work on their own while a subsystem is not there yet.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::settings {

struct Hooks {
  // Overlay: show/hide/place the overlay for the current dictation phase with
  // the cursor policy of the current style.
  std::function<void(shell::AppHandle&)> sync_overlay;
  // Overlay: transparency and shadow for the current style.
  std::function<void(shell::AppHandle&)> apply_overlay_shadow;
  // Model loader: load or set aside the local model after a settings change.
  // Called under the settings save lock; what it answers (the status and tray
  // announcements, which wait for the main thread) runs after the lock is
  // released.
  std::function<std::function<void()>(AppState&, shell::AppHandle&, const std::string& previous_model,
                                      const std::string& new_model)>
      model_transition;
  // Tray: rebuild the source and language submenus (posts to the main thread).
  std::function<void(shell::AppHandle&)> refresh_tray_menu;
  // Crash reporting: the process-wide switch the report hooks consult.
  std::function<void(bool)> crash_reporting_switch;
  // Windows: bring up the main window at a section (or onboarding).
  std::function<void(shell::AppHandle&, std::string_view section)> show_main_section_for;
};

// The process-wide table.
Hooks& hooks();
// Empties every entry (tests).
void reset_hooks();

// A stored role-name → boolean map; members that are not booleans are
// skipped with a warning, a value that is not an object gives an empty map.
std::map<std::string, bool> decode_builtin_flag_map(const std::optional<json::Json>& value);

}  // namespace quor::settings
