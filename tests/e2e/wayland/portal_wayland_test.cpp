// The whole application on a Wayland desktop whose compositor gives ordinary
// clients neither data control nor a virtual keyboard, as GNOME's does:
// headless sway behind a socket of the test's that hides those globals
// (tests/peers/wayland_filter.py), and the real xdg-desktop-portal routed to
// the tests' backend (tests/peers/portal_backend.py). The backend presses
// and releases the bound shortcuts as the desktop would, answers the
// remote-desktop consent, and hands the keys the application sends to the
// compositor (wtype, on sway's own socket). The text lands in a native GTK
// window of another process; the user's clipboard is read on sway's socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/portal_stand_in.h"
#include "support/desktop/targets.h"
#include "support/desktop/wayland_targets.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
using desktop::sh;
using desktop::tmp;
namespace wl = desktop::wl;

const std::string kUserClip = "what the user copied before ✓";
const std::string kSpoken = "So it was great.";
const std::string kHidden = "zwlr_data_control_manager_v1,ext_data_control_manager_v1,zwp_virtual_keyboard_manager_v1";

std::unique_ptr<desktop::PortalStandIn> g_portal;
desktop::Child g_filter;
std::string g_compositor;  // sway's own socket

desktop::PortalStandIn& portal() { return *g_portal; }

// The clipboard as the other programs on the desktop see it.
std::string clipboard() {
  return sh("WAYLAND_DISPLAY=" + g_compositor + " timeout 5 wl-paste --no-newline --type 'text/plain;charset=utf-8' 2>/dev/null");
}

// Another program owns the clipboard with this text.
desktop::Child own_clipboard(const std::string& text) {
  desktop::write_file(tmp("user-clip"), text);
  desktop::Child owner(std::vector<std::string>{"/bin/sh", "-c",
                                                "exec wl-copy --foreground --type 'text/plain;charset=utf-8' < " +
                                                    desktop::quote(tmp("user-clip"))},
                       std::vector<std::string>{"WAYLAND_DISPLAY=" + g_compositor});
  desktop::wait_until([&] { return clipboard() == text; }, 10s);
  return owner;
}

bool recording() {
  auto m = handle().state()->machine.lock_take_over();
  return std::holds_alternative<dictation::Machine::Recording>(m->phase());
}

Json permissions() {
  Json r = invoke_from("main", "check_permissions");
  return r["ok"] == Json(true) ? r["value"] : r;
}

// The onboarding step's button: toolkit accessibility on, and keyboard
// control asked of the desktop where it was refused; true once granted.
bool allow_accessibility() {
  if (invoke_from("main", "request_accessibility_permission")["ok"] != Json(true)) return false;
  return desktop::wait_until([] { return permissions()["accessibility"] == "granted"; }, 20s);
}

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
    watch_events({"dictation-error", "overlay-error"});
    clear_events();
    // The machine forgets the last tap of the case before.
    std::this_thread::sleep_for(600ms);
  }
  void TearDown() override { wait_phase<dictation::phase::Idle>(30s); }

  // Holds the dictation shortcut on the desktop while the speech plays.
  void dictate() {
    portal().activate("dictation");
    ASSERT_TRUE(desktop::wait_until(recording, 10s)) << "the held shortcut started no dictation\n" << log_text();
    play(fixtures() + "/speech.wav");
    EXPECT_TRUE(recording()) << "the dictation ended while the shortcut was still held";
    portal().deactivate("dictation");
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  }
};

TEST_F(Portal, TheStartTookThePortalPathsAndBoundTheShortcutsOnTheDesktop) {
  EXPECT_NE(log_text().find("global keys through the desktop portal's global shortcuts"), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("no clipboard control: the text typed through the desktop portal's remote keyboard"),
            std::string::npos);
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return portal().bound() == std::vector<std::pair<std::string, std::string>>{{"dictation", "Alt_R"},
                                                                                    {"transform", "CTRL+SHIFT+F12"}};
      },
      20s));
  // Keyboard control allowed and the shortcuts bound: both read as granted
  // where X11 reads its own accessibility and key observation.
  EXPECT_TRUE(allow_accessibility()) << permissions();
  EXPECT_TRUE(desktop::wait_until(
      [] {
        Json p = permissions();
        return p["accessibility"] == "granted" && p["input_monitoring"] == "granted";
      },
      20s))
      << permissions();
}

TEST_F(Portal, AShortcutHeldOnTheDesktopDictatesIntoTheWindowTypedWithTheClipboardUntouched) {
  wl::Target target = wl::start_target(wl::Kind::Gtk, "hold");
  ASSERT_TRUE(target.ready);
  desktop::Child owner = own_clipboard(kUserClip);
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == kSpoken; }, 30s))
      << "got: " << target.contents() << "\n" << log_text();
  EXPECT_EQ(clipboard(), kUserClip);
}

TEST_F(Portal, TypedTextKeepsEveryCharacterAndASecondDictationAsksNoConsentAgain) {
  // The utterance stands for a snippet with letters of other scripts.
  const std::string body = "Grüße, naïve ✓ €5 — Ωmega";
  Json added = invoke_from("main", "add_snippet", {{"trigger", "so it was great"}, {"body", body}});
  ASSERT_EQ(added["ok"], Json(true)) << added;
  wl::Target target = wl::start_target(wl::Kind::Gtk, "unicode");
  ASSERT_TRUE(target.ready);
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == body; }, 30s))
      << "got: " << target.contents() << "\n" << log_text();
  (void)invoke_from("main", "delete_snippet", {{"id", added["value"]["id"]}});
  wl::Target again = wl::start_target(wl::Kind::Gtk, "again");
  ASSERT_TRUE(again.ready);
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(desktop::wait_until([&] { return again.contents() == kSpoken; }, 30s))
      << "got: " << again.contents() << "\n" << log_text();
  // The session of the start serves every dictation: the desktop asked once.
  EXPECT_EQ(portal().consents(), 1u);
}

// A second launch of the program (a link the browser hands over) only passes
// the link to this instance: it asks the desktop nothing, no consent dialog.
TEST_F(Portal, ASecondLaunchHandsItsLinkOverWithoutAskingForKeyboardControl) {
  ASSERT_TRUE(desktop::wait_until([] { return portal().consents() == 1u; }, 20s));
  const std::size_t links = count_in_log("link(s) reached this instance");
  // This instance takes the link only after a while, so that a second launch
  // that asked the desktop anything on its way has asked by then.
  handle().run_on_main([] { std::this_thread::sleep_for(3s); });
  const std::string out = sh("timeout 60 " + desktop::quote(QUOR_EXECUTABLE) +
                             " 'vantor-beta://second-launch' 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_TRUE(desktop::wait_until([&] { return count_in_log("link(s) reached this instance") == links + 1; }, 20s));
  EXPECT_EQ(portal().consents(), 1u) << out;
}

TEST_F(Portal, AChangedShortcutIsBoundAgainAndTheTabShowsWhatTheDesktopReports) {
  Json changed = invoke_from("main", "set_hotkey", {{"keys", Json::array({"ControlLeft", "AltLeft", "KeyD"})}});
  ASSERT_EQ(changed["ok"], Json(true)) << changed;
  EXPECT_TRUE(desktop::wait_until(
      [] {
        auto bound = portal().bound();
        return !bound.empty() && bound[0] == std::pair<std::string, std::string>{"dictation", "CTRL+ALT+d"};
      },
      20s));
  ASSERT_TRUE(wait_for_rendered("main"));
  page("main", "location.hash = 'settings'; return true;");
  const std::string line =
      "document.querySelector('[data-setting-id=\"desktop-shortcuts\"]')?.innerText ?? ''";
  EXPECT_TRUE(desktop::wait_until(
      [&] {
        page_true("main", "(document.querySelector(\"button.rail-item[data-page='shortcuts']\")?.click(), true)");
        return page_true("main", line + ".includes('Hold to dictate: CTRL+ALT+d')");
      },
      20s))
      << page("main", "return " + line + ";");
  // The user gives it another trigger on the desktop: the tab follows.
  portal().change_trigger("dictation", "LOGO+F5");
  EXPECT_TRUE(desktop::wait_until([&] { return page_true("main", line + ".includes('Hold to dictate: LOGO+F5')"); }, 20s))
      << page("main", "return " + line + ";");
  page("main", "location.hash = ''; return true;");
  // The new shortcut dictates.
  portal().activate("dictation");
  EXPECT_TRUE(desktop::wait_until(recording, 10s));
  portal().deactivate("dictation");
  (void)wait_phase<dictation::phase::Idle>(60s);
  Json back = invoke_from("main", "set_hotkey", {{"keys", Json::array({"AltRight"})}});
  EXPECT_EQ(back["ok"], Json(true)) << back;
}

// The consent is taken away, refused when asked again, then given.
TEST_F(Portal, AWithdrawnOrRefusedConsentFailsThePasteAndShowsOnThePermissionsScreen) {
  wl::Target target = wl::start_target(wl::Kind::Gtk, "refused");
  ASSERT_TRUE(target.ready);
  ASSERT_TRUE(allow_accessibility()) << permissions();
  portal().withdraw();
  EXPECT_TRUE(desktop::wait_until([] { return permissions()["accessibility"] == "denied"; }, 20s)) << permissions();
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(desktop::wait_until([] { return !seen("overlay-error", "").empty(); }, 20s)) << seen_events().dump();
  EXPECT_EQ(seen("overlay-error", ""), (std::vector<std::string>{"\"Could not paste text into the target app\""}));
  EXPECT_EQ(target.contents(), "");

  // Asked again from the permissions screen, the desktop refuses.
  const unsigned before = portal().consents();
  portal().set_consent(false);
  EXPECT_EQ(invoke_from("main", "request_accessibility_permission")["ok"], Json(true));
  EXPECT_TRUE(desktop::wait_until([&] { return portal().consents() == before + 1; }, 20s));
  EXPECT_TRUE(desktop::wait_until([] { return permissions()["accessibility"] == "denied"; }, 20s));
  ASSERT_TRUE(wait_for_page("onboarding"));
  Json onboarding = invoke_from("onboarding", "get_onboarding_context");
  EXPECT_EQ(onboarding["value"]["permissions"]["accessibility"], "denied") << onboarding;
  EXPECT_EQ(onboarding["value"]["desktopAsks"], true) << onboarding;
  // Back in the application, as the user would be: the permissions screen
  // may have taken the focus, and a dictation from our own window has no
  // target.
  ASSERT_TRUE(wl::focus(target.title));
  clear_events();
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(desktop::wait_until([] { return !seen("overlay-error", "").empty(); }, 20s)) << seen_events().dump();
  EXPECT_EQ(seen("overlay-error", ""), (std::vector<std::string>{"\"Could not paste text into the target app\""}));
  EXPECT_EQ(target.contents(), "");

  // And then allows it: the next dictation types again.
  portal().set_consent(true);
  EXPECT_EQ(invoke_from("main", "request_accessibility_permission")["ok"], Json(true));
  EXPECT_TRUE(desktop::wait_until([&] { return portal().consents() == before + 2; }, 20s));
  ASSERT_TRUE(wl::focus(target.title));
  clear_events();
  ASSERT_NO_FATAL_FAILURE(dictate());
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == kSpoken; }, 30s))
      << "got: " << target.contents() << "\n" << log_text();
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  // With the accessibility bus, so that keyboard control is all that
  // decides the accessibility permission.
  options.session_options = {"--wayland", "--pulse", "--keyring", "--a11y"};
  options.before_start = [] {
    using namespace std::chrono_literals;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!run || !display) return;
    quor::g_compositor = display;
    const std::string filtered = std::string(run) + "/wayland-portal-desktop";
    quor::g_filter = quor::desktop::Child({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/wayland_filter.py",
                                           "--upstream", std::string(run) + "/" + display, "--listen", filtered,
                                           "--hide", quor::kHidden});
    if (!quor::desktop::wait_until([&] { return std::filesystem::exists(filtered); }, 30s)) {
      std::fprintf(stderr, "the Wayland filter never listened\n");
      std::exit(1);
    }
    // The backend hands keys to sway on its own socket.
    quor::g_portal = std::make_unique<quor::desktop::PortalStandIn>("wtype");
    if (!quor::g_portal->ready()) {
      std::fprintf(stderr, "the desktop portal never came up\n");
      std::exit(1);
    }
    // The application and its target windows meet the filtered desktop.
    ::setenv("WAYLAND_DISPLAY", "wayland-portal-desktop", 1);
  };
  return quor::desktop::app::run_tests(argc, argv, std::move(options));
}
