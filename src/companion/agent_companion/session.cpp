/*
 * Turns session records into the JSON the page reads and keeps the session map fresh. The update
 * time ties the functions together: pruning measures age from it, listing sorts by it, and
 * enabling a session again renews it. All of them work directly on the map they are given, and
 * payloads are built anew on each call, including the HTML of the summary.
 */
#include "companion/agent_companion/session.h"

#include <algorithm>
#include <chrono>

#include "companion/agent_companion/markdown.h"
#include "core/util/utf8.h"

namespace quor::agent_companion {

const char* to_string(AgentStatus s) {
  switch (s) {
    case AgentStatus::Idle: return "idle";
    case AgentStatus::Question: return "question";
    case AgentStatus::Permission: return "permission";
    case AgentStatus::Error: return "error";
    case AgentStatus::Completed: return "completed";
  }
  // Reached only for a value outside the enumerators.
  return "idle";
}

namespace {
// An absent value becomes null, so its key stays present in the payload.
json::OrderedJson opt(const std::optional<std::string>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(); }
}  // namespace

json::OrderedJson AgentSession::to_payload() const {
  json::OrderedJson p = json::OrderedJson::object();
  p["sessionId"] = session_id;
  p["agent"] = agent;
  p["cwd"] = opt(cwd);
  p["contextLabel"] = opt(context_label);
  p["status"] = to_string(status);
  p["enabled"] = enabled;
  p["waitingForInput"] = waiting_for_input;
  p["summary"] = opt(summary);
  // Null for a missing summary and also for a blank one, where "summary" itself still holds the
  // blank text.
  p["summaryHtml"] = summary ? opt(render_agent_markdown(*summary)) : json::OrderedJson();
  // A path may hold bytes that are not UTF-8, which JSON strings cannot carry.
  p["responsePath"] = response_path ? json::OrderedJson(utf8::to_valid(response_path->native())) : json::OrderedJson();
  p["updatedAtMs"] = updated_at_ms;
  p["addRule"] = opt(add_rule);
  return p;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Casting a negative count would wrap to a huge time.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::vector<std::string> prune_stale_sessions(SessionMap& sessions, std::uint64_t now) {
  std::vector<std::string> removed;
  for (const auto& [id, s] : sessions) {
    // A stamp ahead of the clock counts as age 0 instead of wrapping: now 1,000 and stamp 5,000
    // keep the session. An age of exactly 86,400,000 is kept too.
    std::uint64_t age = now > s.updated_at_ms ? now - s.updated_at_ms : 0;
    if (age > kStaleAfterMs) removed.push_back(id);
  }
  // Erased in a second pass, since erasing inside the loop above would invalidate its iterator.
  for (const auto& id : removed) sessions.erase(id);
  return removed;
}

std::vector<std::string> prune_stale_sessions(SessionMap& sessions) { return prune_stale_sessions(sessions, now_ms()); }

std::vector<json::OrderedJson> session_payloads(const SessionMap& sessions) {
  // Pointers spare copying the records while sorting; they stay valid because the map is not
  // changed here.
  std::vector<const AgentSession*> order;
  for (const auto& [id, s] : sessions) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const AgentSession* a, const AgentSession* b) {
    if (a->waiting_for_input != b->waiting_for_input) return a->waiting_for_input;
    if (a->updated_at_ms != b->updated_at_ms) return a->updated_at_ms > b->updated_at_ms;
    return a->session_id < b->session_id;
  });
  std::vector<json::OrderedJson> out;
  out.reserve(order.size());
  for (const auto* s : order) out.push_back(s->to_payload());
  return out;
}

std::optional<json::OrderedJson> reenable_session(SessionMap& sessions, const std::string& id) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  it->second.enabled = true;
  // Without a new stamp, a session disabled long ago could be pruned right after being enabled.
  it->second.updated_at_ms = now_ms();
  return it->second.to_payload();
}

}  // namespace quor::agent_companion
