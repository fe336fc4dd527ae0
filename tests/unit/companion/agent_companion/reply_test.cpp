/*
 * Runs the reply panel's commands through a real command registry and checks the answer, the reply
 * file, the events and the focused session that follow. Sessions are placed straight into the app
 * state by produce(), call() then invokes a command as the panel's window, and shown(), count()
 * and focus() read the outcome. Recorded events are not cleared within a test, so each check sees
 * everything since its start. TMPDIR must point at the test's directory before a command runs.
 */
#include "companion/agent_companion/reply.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "companion/agent_companion/session.h"
#include "core/app_state.h"
#include "core/util/atomic_file.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::agent_companion {
namespace stdfs = std::filesystem;
namespace {

using json::Json;

// The test's own session producer: the product has none in this build.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as an optional so that TearDown can tell a variable that was unset from one that was
    // empty, and unset it again.
    if (const char* t = getenv("TMPDIR")) saved_tmp_ = t;
    // The marker of a disabled session is looked up under the temporary directory, so this keeps
    // the commands away from the real one.
    setenv("TMPDIR", dir_.path().c_str(), 1);
    responses_ = dir_.path() / "vantor-agent-companion" / "responses";
    stdfs::create_directories(responses_);
    stdfs::create_directories(responses_.parent_path() / "disabled");
    bundle_ = ipc::Ipc::create([] {
      std::vector<ipc::FeatureIpc> b;
      b.push_back(companion_ipc());
      b.push_back(reply_ipc());
      return b;
    }());
  }
  void TearDown() override { saved_tmp_ ? setenv("TMPDIR", saved_tmp_->c_str(), 1) : unsetenv("TMPDIR"); }

  // Replaces a session of the same id and emits nothing, so the events a test counts come from its
  // commands. Without with_path the session has no response_path.
  void produce(const std::string& id, bool waiting, std::uint64_t updated, bool with_path = true) {
    AgentSession s;
    s.session_id = id;
    s.agent = "claude-code";
    s.waiting_for_input = waiting;
    s.updated_at_ms = updated;
    s.summary = "Shall I run the tests?";
    if (with_path) s.response_path = responses_ / (id + ".json");
    // The lock lasts only for this statement; holding it into the next command could block the
    // command's own use of the map.
    app_.state()->agent_companion.sessions.lock()->insert_or_assign(id, s);
  }
  Json call(const std::string& cmd, Json args) {
    auto r = app_.invoke(bundle_.invoke_handler(), cmd, std::move(args), "agent-reply");
    EXPECT_TRUE(r->wait());
    // An error is a plain JSON string too, so the outcome is kept apart from the value.
    last_ok_ = r->resolved();
    return r->value();
  }
  std::vector<std::string> shown() {
    // Events may still wait in the main queue; without draining it, the list could miss the latest
    // one.
    app_.drain_main();
    std::vector<std::string> out;
    for (const auto& e : app_.events())
      if (e.event == "agent-reply-session") out.push_back(e.payload["sessionId"].get<std::string>());
    return out;
  }
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : app_.events()) n += e.event == event;
    return n;
  }
  std::optional<std::string> focus() { return app_.state()->agent_companion.focused_reply_session.get(); }

  test::TempDir dir_;
  std::optional<std::string> saved_tmp_;
  stdfs::path responses_;
  test::TestApp app_{std::make_shared<AppState>()};
  ipc::Ipc bundle_;
  bool last_ok_ = false;
};

// "first" is answered and "second", one second older but still waiting, comes up next. Moving on
// leaves the focus on "first"; it is cleared only when dismissing "second" leaves no session
// waiting.
TEST_F(Panel, AnsweringMovesOnThenHidesAndClearsFocus) {
  std::uint64_t now = now_ms();
  produce("first", true, now);
  produce("second", true, now - 1000);
  call("set_agent_reply_focus", {{"sessionId", "first"}, {"focused", true}});
  EXPECT_EQ(call("submit_agent_reply", {{"sessionId", "first"}, {"text", " yes "}, {"addRule", nullptr}}), Json());
  EXPECT_TRUE(last_ok_);
  // The text keeps its outer spaces, and a null addRule leaves no member in the file.
  auto reply = Json::parse(*quor::fs::read_file(responses_ / "first.json").value());
  EXPECT_EQ(reply, Json::parse(R"({"version":1,"sessionId":"first","action":"send","text":" yes "})"));
  EXPECT_EQ(shown(), std::vector<std::string>{"second"});
  EXPECT_EQ(focus(), "first");
  call("dismiss_agent_reply", {{"sessionId", "second"}});
  EXPECT_TRUE(last_ok_);
  EXPECT_EQ(shown(), std::vector<std::string>{"second"});  // nothing new: the panel hid
  EXPECT_EQ(focus(), std::nullopt);
  // One for the submit and one for the dismiss; setting the focus adds none.
  EXPECT_EQ(count("agent-sessions-updated"), 2u);
}

TEST_F(Panel, ErrorsAndSessionsWithoutAPath) {
  std::uint64_t now = now_ms();
  produce("nopath", true, now, false);
  EXPECT_EQ(call("submit_agent_reply", {{"sessionId", "nopath"}, {"text", "x"}}), "agent session has no response path");
  // The submit fails, yet the session stops waiting, so it cannot bring up the panel again.
  EXPECT_FALSE(app_.state()->agent_companion.sessions.lock()->at("nopath").waiting_for_input);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(call("submit_agent_reply", {{"sessionId", "ghost"}, {"text", "x"}}), "agent session not found");
  // Disable and dismiss succeed without a path and move on.
  produce("next", true, now - 5);
  produce("muted", true, now, false);
  EXPECT_EQ(call("disable_agent_companion_session", {{"sessionId", "muted"}}), Json());
  EXPECT_EQ(shown(), std::vector<std::string>{"next"});
  // "muted" has no response path either, so this message shows that the disabled check comes
  // first.
  EXPECT_EQ(call("submit_agent_reply", {{"sessionId", "muted"}, {"text", "x"}}),
            "agent companion is disabled for this session");
  EXPECT_EQ(call("dismiss_agent_reply", {{"sessionId", "muted"}}), Json());
  EXPECT_TRUE(last_ok_);
  // Re-enabling announces the list but never brings up the panel.
  std::size_t before = shown().size();
  // The marker's name joins agent and session id with a hyphen: claude-code and muted.
  std::ofstream(responses_.parent_path() / "disabled" / "claude-code-muted") << "";
  produce("waiting-muted", true, now);
  // Gives the map a session that is recent and waiting but switched off, which must not be shown
  // either.
  app_.state()->agent_companion.sessions.lock()->at("waiting-muted").enabled = false;
  EXPECT_EQ(call("reenable_agent_companion_session", {{"sessionId", "muted"}}), Json());
  EXPECT_FALSE(stdfs::exists(responses_.parent_path() / "disabled" / "claude-code-muted"));
  EXPECT_EQ(shown().size(), before);
  EXPECT_EQ(call("reenable_agent_companion_session", {{"sessionId", "ghost"}}), "agent session not found");
}

TEST_F(Panel, FocusFollowsTheComposer) {
  // The steps build on each other. Releasing B while A holds the focus changes nothing, since only
  // the holder can give it up; a null id clears it whatever the flag says.
  struct Step {
    Json id;
    bool focused;
    std::optional<std::string> after;
  } steps[] = {{"A", true, "A"},  {"B", false, "A"}, {nullptr, false, std::nullopt},
               {"A", true, "A"},  {"A", false, std::nullopt}, {"A", true, "A"}, {nullptr, true, std::nullopt}};
  for (const auto& s : steps) {
    EXPECT_EQ(call("set_agent_reply_focus", {{"sessionId", s.id}, {"focused", s.focused}}), Json());
    EXPECT_EQ(focus(), s.after) << s.id << " " << s.focused;
  }
}

TEST_F(Panel, AvailabilityAndDictatedText) {
  EXPECT_EQ(call("is_agent_companion_available", Json::object()), false);
  EXPECT_EQ(call("get_agent_companion_install_statuses", Json::object()), Json::array());
  EXPECT_EQ(call("install_agent_companion", {{"agent", "codex"}}), kNotInThisBuild);
  EXPECT_FALSE(last_ok_);
  // Updated one millisecond after the epoch and so far past the age limit; listing the sessions
  // drops it without an event.
  produce("old", false, 1);
  EXPECT_EQ(call("get_agent_sessions", Json::object()), Json::array());  // pruned, silently
  EXPECT_EQ(count("agent-sessions-updated"), 0u);

  // Only a panel on screen takes dictated text: a hidden one is never read.
  EXPECT_FALSE(emit_dictation_text(app_, "to a hidden panel"));
  EXPECT_EQ(count("agent-reply-dictation-text"), 0u);
  // The window must be shown first: the same call was refused while it was hidden, and is refused
  // again once the window is removed.
  ASSERT_TRUE(app_.window_command("agent-reply", "show", Json::object()));
  EXPECT_TRUE(emit_dictation_text(app_, "hello agent"));
  EXPECT_EQ(count("agent-reply-dictation-text"), 1u);
  app_.remove_window("agent-reply");
  EXPECT_FALSE(emit_dictation_text(app_, "dropped"));
  EXPECT_EQ(count("agent-reply-dictation-text"), 1u);
}

}  // namespace
}  // namespace quor::agent_companion
