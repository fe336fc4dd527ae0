#pragma once
// What the model status asks of the tray besides the lifecycle
// (ui/tray/lifecycle.h): the ready hint and the status menu item's text. They
// reach the tray itself unless a test installs its own entry; without a
// tray (or before its menu is built) they change nothing, so callers never
// need to know whether a tray exists.
// Never call these while holding the dictation machine's lock or a model
// lock: the tray reads both.
#include <functional>
#include <string>

#include "ui/tray/lifecycle.h"

namespace quor {
struct AppState;
namespace shell {
class AppHandle;
}
}  // namespace quor

namespace quor::tray {

struct TrayEntry {
  // The ready hint as status text and tooltip.
  std::function<void(AppState&, shell::AppHandle&)> update_ready_hint;
  // The status menu item's text; ignored while the tray has no such item.
  std::function<void(AppState&, const std::string&)> update_tray_status;
};

// Replaces the process-wide entry table (tests); an empty entry is the tray's own.
void install_entry(TrayEntry entry);

void update_ready_hint(AppState& state, shell::AppHandle& app);
void update_tray_status(AppState& state, const std::string& text);

}  // namespace quor::tray
