// The agent-reply panel in the running application on a virtual desktop: a
// test producer plays the coding agents' side (sessions in, reply files out
// of a private companion folder); the user reads the session in the real
// panel, dictates into its composer and answers with the keys and buttons;
// the files the agents would read are checked from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "support/agent/session_producer.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"

namespace quor {
namespace {

using agent_companion::AgentStatus;
using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
namespace fs = std::filesystem;

constexpr const char* kPanel = "agent-reply";

std::unique_ptr<test::AgentSessionProducer> g_producer;

bool panel_visible() {
  return handle().window_command(kPanel, "is_visible", Json::object()).value_or(Json(false)) == true;
}

std::string panel_text(const std::string& selector) {
  Json v = page(kPanel, "const e = document.querySelector(" + Json(selector).dump() +
                            "); return e ? (e.value !== undefined && e.tagName !== 'BUTTON' ? e.value : e.textContent) : null;");
  return v.is_string() ? v.get<std::string>() : "<none>";
}

// Waits until the panel's page shows the session (by its context label).
bool panel_shows(const std::string& label) {
  return desktop::wait_until(
      [&] {
        try {
          return panel_visible() && panel_text(".agent-context") == label;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
}

// A button of the panel found by its label, pressed in the page (the shared
// `click` is the pointer's, at the element's place on the screen).
void press_button(const std::string& within, const std::string& label) {
  ASSERT_EQ(page(kPanel, "const b = [...document.querySelectorAll(" + Json(within + " button").dump() +
                             ")].find(b => b.textContent.trim() === " + Json(label).dump() +
                             "); if (!b || b.disabled) return false; b.click(); return true;"),
            true)
      << label;
}

void press(const std::string& key) {
  int status = 0;
  desktop::sh("xdotool key " + key, &status);
  ASSERT_EQ(status, 0) << key;
}

Json reply_json(const std::string& id) {
  auto text = g_producer->reply(id);
  return text ? Json::parse(*text) : Json();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::optional<std::string> focused_session() { return handle().state()->agent_companion.focused_reply_session.get(); }

class AgentReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s)) << "the model never became ready";
    if (!g_producer) {
      const char* tmp = std::getenv("TMPDIR");
      ASSERT_NE(tmp, nullptr);
      g_producer = std::make_unique<test::AgentSessionProducer>(handle(), fs::path(tmp) / "vantor-agent-companion");
    }
    ASSERT_TRUE(wait_for_page(kPanel));
    watch_events({"agent-reply-dictation-text"}, kPanel);
    clear_events(kPanel);
    watch_events({"dictation-error", "overlay-error"});
    clear_events();
  }
};

TEST_F(AgentReply, ADictationWhileTheComposerHasTheFocusGoesIntoItAndEnterSendsIt) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "agent-dictation");
  ASSERT_NE(target.window, 0u);
  const std::size_t entries_before = history_entries().size();
  const fs::path path = g_producer->publish({.session_id = "s-dictate",
                                             .cwd = "/home/dev/quor-app",
                                             .context_label = "quor-app",
                                             .summary = "Shall I **rename** the `build` step? <script>x()</script>"});
  ASSERT_TRUE(panel_shows("quor-app"));
  // Shown without taking the keyboard: once the window manager has taken it
  // in, the other window still has the keyboard.
  auto shown = desktop::wait_for_window("^Agent Reply$", 5s);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::managed(std::to_string(*shown)); }, 30s));
  EXPECT_EQ(desktop::sh("xdotool getactivewindow"), std::to_string(target.window));
  EXPECT_EQ(panel_text(".agent-status"), "Question");
  EXPECT_EQ(page(kPanel, "return document.querySelector('.agent-summary strong')?.textContent ?? null;"), "rename");
  EXPECT_EQ(page(kPanel, "return document.querySelectorAll('.agent-summary script').length;"), 0);

  // The user clicks into the panel; its composer takes the keyboard.
  auto panel_window = desktop::wait_for_window("^Agent Reply$", 5s);
  ASSERT_TRUE(panel_window.has_value());
  ASSERT_TRUE(desktop::activate(*panel_window));
  ASSERT_TRUE(desktop::wait_until([] { return focused_session() == "s-dictate"; }, 30s));

  ASSERT_TRUE(toggle_recording());
  play(fixtures() + "/speech.wav");
  std::this_thread::sleep_for(300ms);
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // Handed to the panel as its event, not pasted: no key stroke reached it.
  ASSERT_TRUE(desktop::wait_until([] { return !seen("agent-reply-dictation-text", "", kPanel).empty(); }, 10s));
  EXPECT_EQ(seen("agent-reply-dictation-text", "", kPanel), std::vector<std::string>{Json("So it was great.").dump()});
  EXPECT_TRUE(desktop::wait_until([] { return panel_text(".agent-composer") == "So it was great."; }, 30s))
      << panel_text(".agent-composer");
  EXPECT_EQ(target.contents(), "");
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  EXPECT_EQ(history_entries().front()["text"], "So it was great.");

  // The user goes on typing, then Enter sends the reply as written.
  press("End");
  int status = 0;
  desktop::sh("xdotool type --delay 30 ' Yes.'", &status);
  ASSERT_TRUE(desktop::wait_until([] { return panel_text(".agent-composer") == "So it was great. Yes."; }, 30s))
      << panel_text(".agent-composer");
  press("Return");
  ASSERT_TRUE(desktop::wait_until([] { return g_producer->reply("s-dictate").has_value(); }, 30s));
  EXPECT_EQ(*g_producer->reply("s-dictate"),
            "{\n  \"version\": 1,\n  \"sessionId\": \"s-dictate\",\n  \"action\": \"send\",\n  \"text\": \"So it was "
            "great. Yes.\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  // The last waiting session answered: the panel hides and forgets the focus.
  EXPECT_TRUE(desktop::wait_until([] { return !panel_visible(); }, 30s));
  EXPECT_TRUE(desktop::wait_until([] { return !focused_session().has_value(); }, 30s));
}

TEST_F(AgentReply, TextDictatedIntoAPanelClosedMeanwhileIsLeftOnTheClipboard) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "agent-closed");
  ASSERT_NE(target.window, 0u);
  g_producer->publish({.session_id = "s-closed", .cwd = "/srv/closed", .summary = "Go on?"});
  ASSERT_TRUE(panel_shows("/srv/closed"));
  auto panel_window = desktop::wait_for_window("^Agent Reply$", 5s);
  ASSERT_TRUE(panel_window.has_value());
  ASSERT_TRUE(desktop::activate(*panel_window));
  ASSERT_TRUE(desktop::wait_until([] { return focused_session() == "s-closed"; }, 30s));

  // The user starts speaking to the panel, then closes it with Escape
  // before the dictation ends.
  ASSERT_TRUE(toggle_recording());
  play(fixtures() + "/speech.wav");
  press("Escape");
  ASSERT_TRUE(desktop::wait_until([] { return g_producer->reply("s-closed").has_value(); }, 30s));
  ASSERT_TRUE(desktop::wait_until([] { return !panel_visible(); }, 30s));
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([] { return desktop::xclip_read("UTF8_STRING") == "So it was great."; }, 10s))
      << desktop::xclip_read("UTF8_STRING");
  EXPECT_TRUE(seen("agent-reply-dictation-text", "", kPanel).empty());
  EXPECT_EQ(target.contents(), "");
}

TEST_F(AgentReply, EachAnswerMovesThePanelToTheNextWaitingSessionThenItHides) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "agent-queue");
  g_producer->publish({.session_id = "s-permission",
                       .agent = "codex",
                       .cwd = "/srv/tools",
                       .status = AgentStatus::Permission,
                       .summary = "Run `ls -la`?",
                       .add_rule = "Bash(ls:*)"});
  std::this_thread::sleep_for(20ms);  // a later update, listed first
  g_producer->publish({.session_id = "s-question", .agent = "opencode", .cwd = "/srv/web", .summary = "Which port?"});
  ASSERT_TRUE(panel_shows("/srv/web"));
  EXPECT_EQ(panel_text(".agent-status"), "2 waiting");
  EXPECT_EQ(page(kPanel, "return document.querySelectorAll('.agent-tabs [role=tab]').length;"), 2);

  // Dismissed with Escape while the panel has the keyboard.
  auto panel_window = desktop::wait_for_window("^Agent Reply$", 5s);
  ASSERT_TRUE(panel_window.has_value());
  ASSERT_TRUE(desktop::activate(*panel_window));
  press("Escape");
  ASSERT_TRUE(desktop::wait_until([] { return g_producer->reply("s-question").has_value(); }, 30s));
  EXPECT_EQ(*g_producer->reply("s-question"),
            "{\n  \"version\": 1,\n  \"sessionId\": \"s-question\",\n  \"action\": \"dismiss\"\n}");

  // The permission request comes next, with its three answers.
  ASSERT_TRUE(panel_shows("/srv/tools"));
  EXPECT_EQ(page(kPanel, "return [...document.querySelectorAll('.agent-permission button')].map(b => b.textContent);"),
            Json::array({"Deny", "Always Allow", "Allow"}));
  EXPECT_EQ(page(kPanel, "return document.querySelector('.agent-composer') === null;"), true);
  ASSERT_NO_FATAL_FAILURE(press_button(".agent-permission", "Always Allow"));
  ASSERT_TRUE(desktop::wait_until([] { return g_producer->reply("s-permission").has_value(); }, 30s));
  EXPECT_EQ(reply_json("s-permission"),
            Json({{"version", 1}, {"sessionId", "s-permission"}, {"action", "send"}, {"text", "allow_session"},
                  {"addRule", "Bash(ls:*)"}}));
  EXPECT_TRUE(desktop::wait_until([] { return !panel_visible(); }, 30s));

  // A session the user switches off: confirmed, then the reply says so and
  // the session stays listed, disabled.
  g_producer->publish({.session_id = "s-disable", .cwd = "/srv/api", .summary = "Done."});
  ASSERT_TRUE(panel_shows("/srv/api"));
  page(kPanel, "window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; }; return true;");
  ASSERT_NO_FATAL_FAILURE(press_button(".agent-footer", "Disable"));
  ASSERT_TRUE(desktop::wait_until([] { return g_producer->reply("s-disable").has_value(); }, 30s));
  EXPECT_EQ(page(kPanel, "return window.__asked;"),
            Json::array({"Disable Agent Companion for this session? Re-enable with /vantor-listen or from Vantor "
                         "Settings."}));
  EXPECT_EQ(reply_json("s-disable"),
            Json({{"version", 1}, {"sessionId", "s-disable"}, {"action", "disable_for_session"}}));
  EXPECT_TRUE(desktop::wait_until([] { return !panel_visible(); }, 30s));
  const Json sessions = invoke_from("main", "get_agent_sessions")["value"];
  bool listed_disabled = false;
  for (const auto& s : sessions)
    if (s["sessionId"] == "s-disable") listed_disabled = s["enabled"] == false && s["waitingForInput"] == false;
  EXPECT_TRUE(listed_disabled) << sessions.dump();
  // A new turn of the disabled session does not bring the panel up.
  g_producer->publish({.session_id = "s-disable", .cwd = "/srv/api", .summary = "Again."});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(panel_visible());
  EXPECT_EQ(target.contents(), "");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.before_start = [] {
    // The companion's second base folder lies in this session, away from
    // the machine's shared /tmp/vantor-agent-companion.
    const std::string tmp = quor::desktop::session_dir() + "/tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  };
  options.before_exit = [](quor::shell::AppHandle&) { quor::g_producer.reset(); };
  return quor::desktop::app::run_tests(argc, argv, std::move(options));
}
