#pragma once
// The coding agents' side of the companion, for tests: this build has no
// producer of agent sessions, so tests bring their own. It owns a private
// companion directory with its "responses" folder (created 0700, as the
// agents' side creates it), puts complete sessions into the running
// application the way a producer must (the record under its id, then
// "agent-sessions-updated", then the panel for a session that waits), and
// reads the reply files the application writes back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "companion/agent_companion/session.h"
#include "core/util/json.h"
#include "shell/app_handle.h"

namespace quor::test {

class AgentSessionProducer {
 public:
  // `base` is one of the companion base folders; it and "responses" are made.
  AgentSessionProducer(shell::AppHandle& app, std::filesystem::path base);

  struct Turn {
    std::string session_id;
    std::string agent = "claude-code";
    std::optional<std::string> cwd;
    std::optional<std::string> context_label;
    agent_companion::AgentStatus status = agent_companion::AgentStatus::Question;
    std::string summary;
    std::optional<std::string> add_rule;
  };
  // A new turn of the session: created enabled, or updated keeping its
  // enabled flag; waiting for input and stamped now. Answers the reply path.
  std::filesystem::path publish(const Turn& turn);

  std::filesystem::path reply_path(const std::string& session_id) const;
  // The reply file's bytes, once the application wrote one.
  std::optional<std::string> reply(const std::string& session_id) const;

 private:
  shell::AppHandle& app_;
  std::filesystem::path responses_;
};

}  // namespace quor::test
