#pragma once
// The diagnostics snapshot: a content-free picture of the system's health,
// taken fresh for every request from in-memory state and the os-release file.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "diagnostics/health/diagnostics.h"
#include "diagnostics/health/paste_health.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::feedback {

struct DiagnosticsSnapshot {
  std::string app_version;
  std::string os = "linux";
  std::optional<std::string> os_version;
  diagnostics::PermissionView permissions;
  json::OrderedJson model;  // the model status payload
  bool input_available = false;
  diagnostics::PasteHealth paste;
  bool signed_in = false;
  bool keychain_unavailable = false;

  static DiagnosticsSnapshot capture(shell::AppHandle& app, AppState& state);
  // Members in the page's contract order: app_version, build, os, os_version,
  // permissions, model, audio, paste, account.
  json::OrderedJson to_json() const;
};

// The version of the running system from os-release text: VERSION_ID, else
// nothing (quotes and escapes of the file's shell-like syntax undone, white
// space trimmed, an empty value counts as none).
std::optional<std::string> os_version_from(std::string_view os_release);
// /etc/os-release, else /usr/lib/os-release.
std::optional<std::string> read_os_version();

}  // namespace quor::feedback
