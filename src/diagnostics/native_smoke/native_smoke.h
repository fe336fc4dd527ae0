#pragma once
// The native self-test: with the switch on (environment or command line), one
// JSON line per milestone goes to a file or a standard stream; without it
// nothing is written.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "diagnostics/health/diagnostics.h"
#include "shell/app_handle.h"

namespace quor::native_smoke {

inline constexpr const char* kSchema = "com.vantor-voice.native-smoke.v1";
inline constexpr const char* kProductName = "Vantor Vuzoz Beta";

struct NativeSmokeOutput {
  enum class Kind { File, Stdout, Stderr } kind = Kind::Stderr;
  std::string path;  // File only
  bool operator==(const NativeSmokeOutput&) const = default;
};

struct NativeSmokeConfig {
  bool enabled = false;
  NativeSmokeOutput output;
  // {"enabled":..,"output":{"kind":..[,"value":..]}}
  json::OrderedJson to_json() const;
};

// Reads a variable: nullopt when it is not set or not valid text.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// The rules over a given environment and argument list (program path first).
NativeSmokeConfig config_from(const EnvLookup& env, const std::vector<std::string>& args);
// The same over this process, read anew on every call.
NativeSmokeConfig config_from_process();

// Writes one line; false when the self-test is off, an error text when the
// output cannot be opened or written.
Result<bool> emit_event(const std::string& event, const json::Json& payload);

// The window probe: {"configured","expectedTitle","expectedVisible","label","visible"}.
json::Json window_state(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& expected_title,
                        bool expected_visible);

// The markers never fail; an error becomes one warning and start-up goes on.
void emit_startup_marker();
void emit_native_state_marker(shell::AppHandle& app, const diagnostics::PermissionView& permissions,
                              const std::string& tooltip);
void emit_keychain_shell_ready_marker();

// "native_smoke_is_enabled" and "native_smoke_emit_readiness".
ipc::FeatureIpc ipc();

}  // namespace quor::native_smoke
