#pragma once
// The companion plugins' install state: a status an installer answers, its
// record in settings.json, and the command that runs an installation. This
// build ships no installer; the recording serves the one that will.
#include <functional>
#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor::agent_companion {

inline constexpr const char* kNotInThisBuild = "Agent Companion is available in the stable build only";
inline constexpr const char* kInstallStatusUpdated = "agent-install-status-updated";

struct AgentCompanionInstallStatus {
  std::string agent;  // "claude-code", "opencode" or "codex"
  std::string label;
  bool installed = false;
  std::optional<std::string> installed_version;
  std::string bundled_version;
  bool needs_update = false;

  // camelCase members in this order.
  json::OrderedJson to_json() const;
};

// Installs one agent's plugin: its new status, or an error text. It blocks.
using CompanionInstaller = std::function<Result<AgentCompanionInstallStatus>(const std::string& agent)>;

// This build's installer: none ships, so every agent answers kNotInThisBuild.
Result<AgentCompanionInstallStatus> install_in_this_build(const std::string& agent);

// Marks the agent's plugin installed in settings.json, with the version or
// null; an agent outside the three known writes nothing. "Failed to open
// settings store: {e}" / "Failed to save agent install status: {e}".
Result<void> persist_agent_companion_install_callback(shell::AppHandle& app, const std::string& agent,
                                                      const std::optional<std::string>& installed_version);

// The command install_agent_companion: runs the installer, records the
// status it answers, then announces it to every page and answers it.
Result<json::OrderedJson> install_agent_companion(shell::AppHandle& app, const std::string& agent,
                                                  const CompanionInstaller& installer);

}  // namespace quor::agent_companion
