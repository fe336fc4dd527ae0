#pragma once
// The tray menu: a status line, the Language and Transcription submenus,
// the main window's sections, the update check, feedback and Quit. The
// handles of the items that change after the build live in TrayState; the
// language and source entries follow every settings change.
#include <memory>
#include <string>
#include <string_view>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::tray {

struct TrayMenuHandles {
  std::shared_ptr<shell::MenuItem> status;
  std::shared_ptr<shell::Submenu> language;
  std::shared_ptr<shell::MenuItem> local_source;
  std::shared_ptr<shell::MenuItem> cloud_source;
};

// What the tray menu asks of the window layer; empty: nothing is shown.
struct MenuHooks {
  std::function<void(shell::AppHandle&, std::string_view section, bool passive)> show_main_section_for;
};
MenuHooks& menu_hooks();

// The label of a favourite's item: the language's name for the codes the
// menu knows, else the code itself.
std::string language_label(std::string_view code);

Result<std::shared_ptr<shell::Menu>> build_tray_menu(shell::AppHandle& app, AppState& state);
Result<void> sync_submenus(shell::AppHandle& app, const TrayMenuHandles& handles, AppState& state);
// Schedules a sync on the main thread; callable from any thread.
void refresh_tray_menu(shell::AppHandle& app);
// A click on the item with this id (main thread); returns at once.
void handle_tray_menu_event(shell::AppHandle& app, const std::string& id);
// Whether the cloud source may be chosen now.
bool cloud_transcription_ready(AppState& state);

// Switch threads started by clicks that have not ended yet (tests).
int switch_threads_alive();

// The tray menu's bundle: no commands, the event "check-for-updates".
ipc::FeatureIpc ipc();

}  // namespace quor::tray
