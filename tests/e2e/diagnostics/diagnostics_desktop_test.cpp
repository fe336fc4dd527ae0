// The Diagnostics section and the feedback dialog in the real main window,
// the whole application in this process, signed in through the loopback
// stand-in of the service: the rows follow the machine's own state (the
// accessibility switch of the session, the model, the virtual microphone,
// the paste of a real dictation into a window of another process), and the
// message typed into the dialog reaches the stand-in, or stays in the
// dialog when the service refuses it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dictation/flow/dictation.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/peers/service_peer.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;

std::string q(const std::string& s) { return Json(s).dump(); }

// The row of one check: its detail text and its level, "" while it is not shown.
std::string row_detail(const std::string& check) {
  return page("main", "const r = document.querySelector(`.diag-row[data-check=" + check +
                          "]`); return r ? r.querySelector('.diag-row-detail').textContent : '';")
      .get<std::string>();
}
std::string row_level(const std::string& check) {
  return page("main", "const r = document.querySelector(`.diag-row[data-check=" + check +
                          "]`); return r ? r.dataset.level : '';")
      .get<std::string>();
}

void set_accessibility(bool on) {
  desktop::sh(std::string("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                          "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
              (on ? "true" : "false") + ">'");
}

std::vector<Json> feedback_sent() {
  std::vector<Json> out;
  for (auto& r : peer().log())
    if (r["path"] == "/api/v1/feedback") out.push_back(Json::parse(r["body"].get<std::string>()));
  return out;
}

// Typed into the focused text area key by key; done once the page has them all.
void type_message(const std::string& text) {
  desktop::sh("xdotool type --delay 20 " + desktop::quote(text));
  ASSERT_TRUE(desktop::wait_until(
      [&] { return page_true("main", "document.querySelector('.feedback-form textarea').value === " + q(text)); }, 10s))
      << page("main", "return document.querySelector('.feedback-form textarea').value;").dump();
}

// The main window on screen with the workspace, its X window named for the
// clicks.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_for_page("main"));
    ASSERT_TRUE(desktop::wait_until([] { return page_true("main", "document.querySelector('.workspace')"); }, 30s))
        << page("main", "return document.body.innerText;").dump();
    (void)handle().window_command("main", "show", Json::object());
    auto w = desktop::wait_for_main_window(20s);
    ASSERT_TRUE(w) << "the main window did not appear";
    window = *w;
    set_click_window("main", window);
    ASSERT_TRUE(desktop::activate(window)) << desktop::focus_report(window);
  }
  void show(const std::string& section, const std::string& marker) {
    page("main", "location.hash = " + q(section) + "; return true;");
    ASSERT_TRUE(desktop::wait_until([&] { return page_true("main", "document.querySelector(" + q(marker) + ")"); }, 30s))
        << section;
  }
  unsigned long window = 0;
};

TEST_F(MainWindow, TheDiagnosticsSectionShowsTheMachinesStateAndTheLastPasteOfADictation) {
  set_accessibility(false);
  show("diagnostics", ".section.diagnostics[data-state=loaded] .diag-row[data-check=permissions]");
  ASSERT_TRUE(click_until("main", "button.diag-refresh",
                          "document.querySelector('.diag-row[data-check=permissions]').dataset.level === 'error'"))
      << row_detail("permissions");
  EXPECT_EQ(row_detail("permissions"), "Accessibility denied");
  EXPECT_TRUE(page_true("main", "document.querySelector('.diag-row[data-check=permissions] .diag-help').textContent === "
                                "'Hotkey troubleshooting'"));
  EXPECT_EQ(page("main", "return document.querySelector('.diag-eyebrow').textContent;"), "1 issue to fix");

  // The user turns the accessibility switch on; Refresh reads it again.
  set_accessibility(true);
  ASSERT_TRUE(click_until("main", "button.diag-refresh",
                          "document.querySelector('.diag-row[data-check=permissions]').dataset.level === 'ok'"))
      << row_detail("permissions");
  EXPECT_EQ(row_detail("permissions"), "Microphone, Accessibility, Input monitoring granted");
  EXPECT_EQ(row_detail("model"), "Ready (tiny)");
  EXPECT_EQ(row_level("audio"), "ok");
  EXPECT_EQ(row_detail("audio"), "Input device available");
  EXPECT_EQ(row_detail("paste"), "No paste recorded yet");
  EXPECT_EQ(row_detail("updater"), "Up to date");
  EXPECT_EQ(page("main", "return document.querySelector('.diag-summary h2').textContent;"), "Everything’s working.");

  // The environment line is the core's own snapshot.
  Json snap = invoke_from("main", "get_diagnostics");
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  const Json& s = snap["value"];
  std::string env = s["os"].get<std::string>();
  if (!s["os_version"].is_null()) env += " " + s["os_version"].get<std::string>();
  env += " · Vantor Vuzoz " + s["app_version"].get<std::string>() + " · " +
         s["build"]["git_sha"].get<std::string>().substr(0, 8) + (s["build"]["git_dirty"] == true ? "-dirty" : "");
  EXPECT_EQ(page("main", "return document.querySelector('.diag-env').textContent;"), env);

  // A dictation into another application's window: its paste reaches the
  // row without a Refresh.
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "diagnostics");
  ASSERT_NE(target.window, 0u);
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));
  ASSERT_TRUE(toggle_recording());
  play(fixtures() + "/speech.wav");
  std::this_thread::sleep_for(300ms);
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  ASSERT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 10s)) << target.contents();
  ASSERT_TRUE(desktop::wait_until([] { return row_level("paste") == "ok"; }, 10s)) << row_detail("paste");
  snap = invoke_from("main", "get_diagnostics");
  const Json& paste = snap["value"]["paste"];
  ASSERT_EQ(paste["last_outcome"], "ok") << paste.dump();
  EXPECT_EQ(row_detail("paste"), "Last paste OK (" + std::to_string(paste["elapsed_ms"].get<long>()) + " ms)");
}

TEST_F(MainWindow, FeedbackTypedInTheDialogReachesTheServiceAndARefusedSendKeepsIt) {
  show("home", ".workspace");
  ASSERT_TRUE(click_until("main", ".sidebar [data-nav='feedback']", "document.querySelector('.feedback-form textarea')"));
  page("main",
       "const s = document.querySelector('select[aria-label=\"Feedback category\"]'); s.value = 'audio';"
       " s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  ASSERT_TRUE(click_until("main", ".feedback-form textarea", "document.activeElement.tagName === 'TEXTAREA'"));
  type_message("  The mic cuts out  ");
  const std::string send = "[...document.querySelectorAll('.feedback-form button')].find((b) => b.textContent === "
                           "'Send feedback')";
  ASSERT_TRUE(page_true("main", send + " && !(" + send + ").disabled"));
  // One click: a second one could send the message again.
  click_at("main", send);
  ASSERT_TRUE(desktop::wait_until([] { return page_true("main", "(document.querySelector('.feedback-status') || {})"
                                                                ".textContent === 'Thanks — your feedback was sent.'"); },
                                  20s))
      << page("main", "return document.querySelector('.feedback-form').innerText;").dump();
  EXPECT_EQ(page("main", "return document.querySelector('.feedback-form textarea').value;"), "");
  auto sent = feedback_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["feedback"], "The mic cuts out");
  EXPECT_EQ(sent[0]["category"], "audio");
  EXPECT_EQ(sent[0]["diagnostics"]["account"]["signed_in"], true) << sent[0].dump();
  EXPECT_EQ(sent[0]["diagnostics"]["model"]["phase"], "ready") << sent[0].dump();

  // The service refuses the next one: its message shows, the typed text stays.
  peer().script(Json::array({{{"path", "feedback"}, {"status", 503},
                              {"error", {{"code", "unavailable"}, {"message", "Feedback is closed for now."}}}}}));
  ASSERT_TRUE(click_until("main", ".feedback-form textarea", "document.activeElement.tagName === 'TEXTAREA'"));
  type_message("Second try");
  ASSERT_TRUE(page_true("main", "!(" + send + ").disabled"));
  click_at("main", send);
  ASSERT_TRUE(desktop::wait_until([] { return page_true("main", "(document.querySelector('.feedback-form [role=alert]')"
                                                                " || {}).textContent === 'Feedback is closed for now.'"); },
                                  20s))
      << page("main", "return document.querySelector('.feedback-form').innerText;").dump();
  EXPECT_EQ(page("main", "return document.querySelector('.feedback-form textarea').value;"), "Second try");
  EXPECT_TRUE(page_true("main", "!(" + send + ").disabled"));
  ASSERT_EQ(feedback_sent().size(), 2u);
  EXPECT_EQ(feedback_sent()[1]["feedback"], "Second try");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {"--pulse", "--a11y", "--keyring"};
  return quor::desktop::app::run_tests(argc, argv, options);
}
