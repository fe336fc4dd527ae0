/*
 * Routes the ready hint and status text to an installed override, or to the tray's own functions
 * when that slot is empty.
 */
#include "ui/tray/entry.h"

#include <mutex>

namespace quor::tray {

namespace {
std::mutex g_mu;
TrayEntry g_entry;

// Copies the table so the callback runs without g_mu held.
TrayEntry snapshot() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_entry;
}
}  // namespace

void install_entry(TrayEntry e) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_entry = std::move(e);
}

void update_ready_hint(AppState& state, shell::AppHandle& app) {
  if (auto f = snapshot().update_ready_hint) return f(state, app);
  show_ready_hint(state, app);
}

void update_tray_status(AppState& state, const std::string& text) {
  if (auto f = snapshot().update_tray_status) return f(state, text);
  set_status_line(state, text);
}

}  // namespace quor::tray
