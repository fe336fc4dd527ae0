#pragma once
// Keeps the last paste's health record and tells the pages it changed.
#include <functional>
#include <string>

#include "diagnostics/health/paste_health.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::diagnostics {

inline constexpr const char* kDiagnosticsUpdated = "diagnostics-updated";

// Replaces the stored record, then emits "diagnostics-updated" (null) to every
// window; a failed emit is ignored, the record stays.
void record_paste_health(shell::AppHandle& app, AppState& state, const PasteHealth& health);

// The three permissions as diagnostics write them ("granted", "denied",
// "not_determined").
struct PermissionView {
  std::string microphone = "not_determined";
  std::string accessibility = "denied";
  std::string input_monitoring = "not_determined";
};
// Where diagnostics read the permissions; start-up installs the permissions
// check. Without one the permissions read as not given.
void set_permissions_source(std::function<PermissionView()> source);
PermissionView read_permissions();

}  // namespace quor::diagnostics
