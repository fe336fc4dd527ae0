/*
 * Checks the rules of the session map without an app: listing order, pruning by age, the payload
 * sent to the page and re-enabling. make() sets the fields that decide order and age, and ids()
 * reads the resulting order back from the payloads.
 */
#include "companion/agent_companion/session.h"

#include <gtest/gtest.h>

namespace quor::agent_companion {
namespace {

AgentSession make(std::string id, bool waiting, std::uint64_t updated) {
  AgentSession s;
  s.session_id = std::move(id);
  s.agent = "codex";
  s.waiting_for_input = waiting;
  s.updated_at_ms = updated;
  return s;
}

std::vector<std::string> ids(const SessionMap& m) {
  std::vector<std::string> out;
  for (const auto& p : session_payloads(m)) out.push_back(p["sessionId"].get<std::string>());
  return out;
}

TEST(AgentSessions, ListingOrderWaitingThenNewerThenIdBytes) {
  SessionMap m;
  for (auto s : {make("old-waiting", true, 10), make("new", false, 500), make("a1", false, 100), make("A1", false, 100),
                 make("abc", false, 100), make("ab", false, 100)})
    m[s.session_id] = s;
  // Waiting wins although its time is only 10, then 500 beats 100. The four ties go by bytes: "A1"
  // before "a1", "a1" before "ab" as digits precede letters, and "ab" before the longer "abc".
  EXPECT_EQ(ids(m), (std::vector<std::string>{"old-waiting", "new", "A1", "a1", "ab", "abc"}));
}

TEST(AgentSessions, PruningKeepsADayAndTheFuture) {
  const std::uint64_t now = 1'000'000'000;
  SessionMap m;
  // An age equal to the limit stays and one millisecond more goes. The future time guards the
  // unsigned subtraction, which would wrap to a huge age.
  for (auto s : {make("exactly-a-day", false, now - kStaleAfterMs), make("a-day-and-1ms", false, now - kStaleAfterMs - 1),
                 make("future", false, now + 5000)})
    m[s.session_id] = s;
  EXPECT_EQ(prune_stale_sessions(m, now), std::vector<std::string>{"a-day-and-1ms"});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(prune_stale_sessions(m, now).empty());
}

TEST(AgentSessions, PayloadMembersInOrderWithNulls) {
  AgentSession s = make("s1", true, 42);
  s.summary = "  \n ";
  // The byte 0xFF is not valid UTF-8 and appears as U+FFFD in the payload.
  s.response_path = std::filesystem::path(std::string("/tmp/r\xff.json"));
  s.status = AgentStatus::Permission;
  auto p = s.to_payload();
  EXPECT_EQ(p.dump(),
            R"({"sessionId":"s1","agent":"codex","cwd":null,"contextLabel":null,"status":"permission","enabled":true,)"
            R"("waitingForInput":true,"summary":"  \n ","summaryHtml":null,"responsePath":"/tmp/r)" "\xEF\xBF\xBD" R"(.json",)"
            R"("updatedAtMs":42,"addRule":null})");
  s.summary = "**done**";
  EXPECT_EQ(s.to_payload()["summaryHtml"], "<p><strong>done</strong></p>\n");
}

TEST(AgentSessions, ReenableRefreshesTimeAndKeepsTheRest) {
  SessionMap m;
  auto s = make("s", true, 1);
  s.enabled = false;
  m["s"] = s;
  auto p = reenable_session(m, "s");
  ASSERT_TRUE(p);
  EXPECT_TRUE(m["s"].enabled);
  EXPECT_TRUE(m["s"].waiting_for_input);
  // The session starts at 1, so a reading of the present clock is greater.
  EXPECT_GT(m["s"].updated_at_ms, 1u);
  EXPECT_FALSE(reenable_session(m, "nope"));
  // Looking up an unknown id must not insert it.
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace quor::agent_companion
