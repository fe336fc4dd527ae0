/*
 * Writes session records straight into the application's state and finds replies by a file name
 * derived from the session id. publish() changes the record under the sessions lock, then
 * announces it and shows the panel after the lock is gone. reply_path() serves both directions, so
 * the path stored in the record is the one reply() reads.
 */
#include "support/agent/session_producer.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "companion/agent_companion/handoff.h"
#include "companion/agent_companion/reply.h"
#include "core/app_state.h"

namespace quor::test {

namespace fs = std::filesystem;

namespace {
// The mode is set explicitly since create_directories follows the umask and leaves an existing
// folder's mode alone.
void private_dir(const fs::path& p) {
  fs::create_directories(p);
  // The companion refuses a folder others could write to.
  if (::chmod(p.c_str(), 0700) != 0) throw std::runtime_error("chmod failed for " + p.string());
}
}  // namespace

AgentSessionProducer::AgentSessionProducer(shell::AppHandle& app, fs::path base)
    : app_(app), responses_(base / "responses") {
  private_dir(base);
  private_dir(responses_);
}

fs::path AgentSessionProducer::reply_path(const std::string& session_id) const {
  return responses_ / (agent_companion::sanitize(session_id) + ".json");
}

fs::path AgentSessionProducer::publish(const Turn& turn) {
  auto state = app_.state();
  // Filled under the lock and used after it, so that handlers of the event can lock the sessions
  // themselves.
  std::optional<json::OrderedJson> payload;
  {
    auto sessions = state->agent_companion.sessions.lock();
    // Leaves an existing record in place, which is how a session the user disabled stays disabled.
    auto [it, created] = sessions->try_emplace(turn.session_id);
    agent_companion::AgentSession& s = it->second;
    s.session_id = turn.session_id;
    s.agent = turn.agent;
    s.cwd = turn.cwd;
    s.context_label = turn.context_label;
    s.status = turn.status;
    if (created) s.enabled = true;
    s.waiting_for_input = true;
    s.summary = turn.summary;
    s.response_path = reply_path(turn.session_id);
    s.add_rule = turn.add_rule;
    s.updated_at_ms = agent_companion::now_ms();
    // A disabled session is still updated and announced, but gets no panel.
    if (s.enabled) payload = s.to_payload();
  }
  (void)app_.emit("agent-sessions-updated", json::Json());
  if (payload) agent_companion::show(app_, *payload);
  return reply_path(turn.session_id);
}

std::optional<std::string> AgentSessionProducer::reply(const std::string& session_id) const {
  std::ifstream in(reply_path(session_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quor::test
