#pragma once
// The one tray icon, "main": created at start-up with the idle glyph, the
// tray menu and the install tooltip. It stays until the process ends.
#include <functional>
#include <string>

#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::tray {

// Builds the menu and creates the icon; answers the tooltip it was created
// with, which the self-test's state marker reports. An error when the menu or
// the icon cannot be made, or the shell has no tray facility.
Result<std::string> install(shell::AppHandle& app, AppState& state);

// A click on the icon itself (main thread).
void handle_tray_event(shell::AppHandle& app, const shell::TrayEvent& event);

// Runs `then` with whether a status-icon host shows the icon: at once when
// the host has answered, else on the main thread once it does. Never without
// an installed icon.
void when_panel_known(AppState& state, std::function<void(bool shown)> then);

}  // namespace quor::tray
