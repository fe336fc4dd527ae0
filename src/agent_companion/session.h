#pragma once
// Agent session records (filled in by the agent companion work).
#include <string>

namespace quor::agent_companion {

struct AgentSession {
  std::string id;
};

}  // namespace quor::agent_companion
