/*
 * Runs a companion installer, records its result in the settings store and reports it to the
 * pages. install_agent_companion drives the steps in a fixed order: installer, saved record,
 * event, JSON answer. An error in the installer or the record ends the command before the event is
 * sent.
 */
#include "companion/agent_companion/install.h"

#include <exception>

#include "core/store/kv_store.h"
#include "settings/preferences/store.h"

namespace quor::agent_companion {

namespace {

// The settings keys' infix of each known agent id.
std::optional<std::string_view> settings_name(std::string_view agent) {
  // These spellings are part of the stored keys: "claude-code" gives
  // "agent_companion.claude_code.installed". Changing one would orphan values already saved.
  if (agent == "claude-code") return "claude_code";
  if (agent == "opencode") return "opencode";
  if (agent == "codex") return "codex";
  return std::nullopt;
}

}  // namespace

// A missing installed version is written as null, so the key is always present.
json::OrderedJson AgentCompanionInstallStatus::to_json() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["agent"] = agent;
  o["label"] = label;
  o["installed"] = installed;
  o["installedVersion"] = installed_version ? json::OrderedJson(*installed_version) : json::OrderedJson(nullptr);
  o["bundledVersion"] = bundled_version;
  o["needsUpdate"] = needs_update;
  return o;
}

Result<AgentCompanionInstallStatus> install_in_this_build(const std::string&) { return err(kNotInThisBuild); }

Result<void> persist_agent_companion_install_callback(shell::AppHandle& /*app*/, const std::string& agent,
                                                      const std::optional<std::string>& installed_version) {
  const auto name = settings_name(agent);
  // An unknown agent counts as success, so the command still sends its event and returns the
  // status.
  if (!name) return ok();
  auto store = store::JsonStore::open(settings::kSettingsFile);
  if (!store) return errf("Failed to open settings store: {}", store.error());
  settings::ensure_schema_version(**store);
  (*store)->set(fmt::format("agent_companion.{}.installed", *name), true);
  (*store)->set(fmt::format("agent_companion.{}.installed_version", *name),
                installed_version ? json::Json(*installed_version) : json::Json(nullptr));
  if (auto saved = (*store)->save(); !saved) return errf("Failed to save agent install status: {}", saved.error());
  return ok();
}

Result<json::OrderedJson> install_agent_companion(shell::AppHandle& app, const std::string& agent,
                                                  const CompanionInstaller& installer) {
  // The command already runs on the async runtime, where blocking is
  // allowed; an installation that fails abnormally ends as this text.
  std::optional<Result<AgentCompanionInstallStatus>> installed;
  // The optional carries the result out of the try block. An empty installer throws
  // std::bad_function_call, which ends in the first handler.
  try {
    installed.emplace(installer(agent));
  } catch (const std::exception& e) {
    return errf("Agent companion install task failed: {}", e.what());
  } catch (...) {
    return err("Agent companion install task failed: unknown error");
  }
  if (!*installed) return err(installed->error());
  const AgentCompanionInstallStatus& status = installed->value();
  // Records the agent named in the status, not the one requested. Saving comes before the event so
  // that a page reading the settings in response finds the new values.
  if (auto recorded = persist_agent_companion_install_callback(app, status.agent, status.installed_version); !recorded)
    return err(recorded.error());
  (void)app.emit(kInstallStatusUpdated, json::Json());
  return status.to_json();
}

}  // namespace quor::agent_companion
