#pragma once
// The window layer: the five webview windows by label, how each comes up
// (placed, activated or quietly), the routing between onboarding and the
// main window by the sign-in gate, the onboarding flag and the permissions,
// branding, the all-workspaces panels and the main window's chrome.
//
// Every routing decision reads the gate, the flag and the permissions
// afresh; nothing here is cached.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "shell/shell.h"

namespace quor {
struct AppState;
}

namespace quor::windows {

inline constexpr const char* kProductName = "Vantor Vuzoz Beta";
inline constexpr const char* kOnboardingTitle = "Welcome to Vantor Vuzoz Beta";

enum class WindowKind { Regular, Panel };
// The kind of one of the five labels; nothing for any other label.
std::optional<WindowKind> classify(std::string_view label);

// What other subsystems supply to the window layer. Each entry is installed
// by its owner at start-up; an empty entry gives the stated default.
struct Hooks {
  // Account: the sign-in gate (`AccountClient::dictation_allowed`).
  // Empty: the gate is closed.
  std::function<bool(AppState&)> dictation_allowed;
  // Placement policy: moves "main" (beside=false) or "onboarding" to the
  // place its intent gives, from its current frame. True when a position
  // resulted and the move was sent. Empty: the window stays where it is.
  std::function<bool(shell::AppHandle&, std::string_view label, bool beside_privacy_list)> place;
  // Placement policy: whether the pointer lies inside the visible overlay's
  // frame (edges inclusive); false when the frame or pointer cannot be read.
  // Empty: never.
  std::function<bool(shell::AppHandle&)> pointer_on_overlay;
};
Hooks& hooks();
void reset_hooks();

// ---- registry and routing -------------------------------------------------

// Shows a window by label from any thread (posted to the main thread when
// called elsewhere). `passive`: when this application is not the active one,
// a regular window comes up without activating it or taking the focus.
// Panels never take the focus.
void show_window(shell::AppHandle& app, std::string_view label, bool passive);
void show_window_on_main(shell::AppHandle& app, std::string_view label, bool passive);

// The main window at a section ("main-navigate"), onboarding while it must
// come first, or the main window alone while the sign-in gate is closed.
void show_main_section_for(shell::AppHandle& app, std::string_view section, bool passive);
// After a sign-in or a restored session (main thread).
void route_after_sign_in(shell::AppHandle& app, bool passive);
// After a sign-out: a visible onboarding window gives way to the main window.
void close_onboarding_for_signed_out(shell::AppHandle& app, bool passive);

// "onboarding.completed" of settings.json is the JSON value true.
bool is_onboarding_completed(shell::AppHandle& app);

// Ready: the application icon. Reopen: the icon, then the main window at
// "home" unless the pointer rests on the visible overlay.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// The onboarding window stops floating above other windows (posted).
void restore_onboarding_window_level(shell::AppHandle& app);
// The visible onboarding window moves beside the desktop's settings window
// and stays above it while the user grants a permission there (posted).
void park_onboarding_beside_privacy_list(shell::AppHandle& app);
void apply_onboarding_privacy_list_placement(shell::AppHandle& app);

// ---- panels, chrome, branding ---------------------------------------------

// Process name and the titles of "main" and "onboarding" (missing windows
// are skipped); the error of a title that could not be set.
Result<void> brand(shell::AppHandle& app);
// The overlay (no focus), the Transform preview (no focus) and the agent
// reply (focusable) become panels on every workspace, above other windows,
// out of the task bar and pager.
void adopt_all_spaces_panels(shell::AppHandle& app);
// Sets the process name the system shows (a name with a NUL is ignored).
void set_process_name(std::string_view name);

enum class WindowChromeMode { New, Draft, Clear };
struct ChromeSpec {
  bool dark = false;
  bool transparent_titlebar = false;
  bool opaque = false;
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const ChromeSpec&) const = default;
};
ChromeSpec chrome_spec(WindowChromeMode mode);
// Applies every property of the chrome record to the window in one main-thread call.
Result<void> apply_chrome(shell::AppHandle& app, std::string_view label, const ChromeSpec& spec);

// The windows bundle: "set_window_chrome" and the event "main-navigate".
ipc::FeatureIpc ipc();

}  // namespace quor::windows
