/*
 * Keeps the process-wide source of permission readings behind a mutex, and stores each paste
 * record in the app state before announcing it.
 */
#include "diagnostics/health/diagnostics.h"

#include <mutex>

#include "core/app_state.h"

namespace quor::diagnostics {

namespace {
std::mutex g_source_mu;
std::function<PermissionView()> g_source;
}  // namespace

void set_permissions_source(std::function<PermissionView()> source) {
  std::lock_guard<std::mutex> lk(g_source_mu);
  g_source = std::move(source);
}

PermissionView read_permissions() {
  std::function<PermissionView()> source;
  {
    std::lock_guard<std::mutex> lk(g_source_mu);
    // Copied out so that the source runs without the mutex: a slow one holds up no other caller,
    // and one that installs a new source cannot deadlock.
    source = g_source;
  }
  return source ? source() : PermissionView{};
}

void record_paste_health(shell::AppHandle& app, AppState& state, const PasteHealth& health) {
  // The lock covers the copy only, never the emit.
  state.diagnostics.paste_health.set(health, "diagnostics state lock poisoned");
  (void)app.emit(kDiagnosticsUpdated, json::Json());
}

}  // namespace quor::diagnostics
