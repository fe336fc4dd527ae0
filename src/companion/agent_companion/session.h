#pragma once
// Agent sessions as the companion keeps them in memory: the record, its page
// view, the listing order and the pruning of sessions nobody updated for a
// day. The callers hold the sessions lock; nothing here takes one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace quor::agent_companion {

enum class AgentStatus { Idle, Question, Permission, Error, Completed };
const char* to_string(AgentStatus s);

inline constexpr std::uint64_t kStaleAfterMs = 86'400'000;

struct AgentSession {
  std::string session_id;
  std::string agent;
  std::optional<std::string> cwd;
  std::optional<std::string> context_label;
  AgentStatus status = AgentStatus::Idle;
  bool enabled = true;
  bool waiting_for_input = false;
  std::optional<std::string> summary;
  std::optional<std::filesystem::path> response_path;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> add_rule;

  json::OrderedJson to_payload() const;
};

using SessionMap = std::map<std::string, AgentSession>;

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

std::vector<std::string> prune_stale_sessions(SessionMap& sessions, std::uint64_t now);
std::vector<std::string> prune_stale_sessions(SessionMap& sessions);
// Waiting sessions first, then newer first, then ids byte-wise.
std::vector<json::OrderedJson> session_payloads(const SessionMap& sessions);
std::optional<json::OrderedJson> reenable_session(SessionMap& sessions, const std::string& id);

}  // namespace quor::agent_companion
