// The onboarding window's page (WebKitGTK) on a private desktop with its
// sound server and accessibility bus: this process runs the application's own
// start-up; after a sign-in the window layer routes to onboarding, and the page
// is driven with xdotool clicks. The permissions are the session's real ones;
// toolkit accessibility starts switched off so that the page has a step to
// walk, and its own request turns it on. Each test is a start of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/run.h"
#include "core/util/json.h"
#include "core/util/paths.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "ui/windows/windows.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::click;
using desktop::app::page;
using desktop::app::page_true;

shell::AppHandle* g_app = nullptr;

bool on_step(const std::string& step, std::chrono::milliseconds timeout = 8s) {
  return desktop::wait_until(
      [&] { return page_true("onboarding", "document.querySelector('[data-step=\"" + step + "\"]')"); }, timeout);
}

std::string button_text() {
  Json t = page("onboarding", "return document.querySelector('.main-button')?.textContent ?? null;");
  return t.is_string() ? t.get<std::string>() : "";
}

// Page errors and console errors of the page from here on.
void collect_errors() {
  page("onboarding", R"(
    if (!window.__errors) {
      window.__errors = [];
      const original = console.error.bind(console);
      console.error = (...a) => { window.__errors.push(a.map(String).join(" ")); original(...a); };
      window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
      window.addEventListener("unhandledrejection", (e) => window.__errors.push(String(e.reason)));
    }
    return true;)");
}

std::string page_errors() { return page("onboarding", "return (window.__errors || []).join(' | ');").get<std::string>(); }

unsigned long onboarding_window() {
  auto w = desktop::wait_for_window("^Welcome to Vantor Vuzoz( Beta)?$", 10s);
  if (!w) return 0;
  desktop::app::set_click_window("onboarding", *w);
  return *w;
}

void screenshot(unsigned long window, const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/onboarding_desktop";
  std::filesystem::create_directories(dir);
  std::this_thread::sleep_for(300ms);
  desktop::sh("import -window " + std::to_string(window) + " " + desktop::quote(dir + "/" + name + ".png"));
}

bool mapped(unsigned long window) {
  return desktop::sh("xwininfo -id " + std::to_string(window)).find("IsViewable") != std::string::npos;
}

std::string accessibility_switch(const char* value) {
  return desktop::sh(std::string("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                                 "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<") +
                     value + ">' 2>&1");
}

Json stored_settings() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  if (!text) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return Json::object();
  }
}

// The switch as the session has it before the onboarding page (re)loads, and
// as the core has read it: a check answers the last reading and asks for a
// new one, so the checks are repeated until one has seen the switch.
void reload_with_accessibility(const char* value) {
  std::string out = accessibility_switch(value);
  ASSERT_EQ(out, "()") << out;
  const std::string want = std::string(value) == "true" ? "granted" : "denied";
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        return page("onboarding", "return (await window.webkit.messageHandlers.ipc.postMessage("
                                  "{cmd: 'check_permissions', args: {}})).value.accessibility;") == want;
      },
      20s));
  // The old document carries a mark the reloaded one has not. A script sent
  // while the page is being replaced may go unanswered: each ask is given a
  // few seconds.
  page("onboarding", "window.__before_reload = true; location.reload(); return true;");
  ASSERT_TRUE(desktop::wait_until([] {
    try {
      return page("onboarding", "return window.__before_reload !== true;", 5s) == true;
    } catch (const std::exception&) {
      return false;
    }
  }, 30s));
  ASSERT_TRUE(on_step("welcome"));
}

void route_as_after_sign_in() {
  windows::hooks().dictation_allowed = [](AppState&) { return true; };
  g_app->run_on_main([] { windows::route_after_sign_in(*g_app, false); });
}

TEST(OnboardingDesktop, TheAccessibilityStepTurnsTheSwitchOnItselfAndAdvancesToARestart) {
  reload_with_accessibility("false");
  route_as_after_sign_in();
  unsigned long window = onboarding_window();
  ASSERT_NE(window, 0u) << "routing after a sign-in shows onboarding while it is not completed";
  ASSERT_TRUE(desktop::wait_until([&] { return mapped(window); }, 30s));
  ASSERT_TRUE(on_step("welcome"));
  collect_errors();
  desktop::activate(window);
  screenshot(window, "welcome");
  click("onboarding", ".main-button");
  // The microphone of the session's sound server is there: its step is skipped.
  ASSERT_TRUE(on_step("accessibility")) << page_errors();
  screenshot(window, "accessibility");
  // Entering the step made the real request, which switches toolkit
  // accessibility on; the poll sees it and the page moves on.
  ASSERT_TRUE(on_step("complete", 10s)) << page_errors();
  EXPECT_NE(desktop::sh("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                        "org.freedesktop.DBus.Properties.Get org.a11y.Status IsEnabled"),
            "(<false>,)");
  EXPECT_EQ(button_text(), "Restart Vantor Vuzoz");
  screenshot(window, "complete-restart");
  // Back walks the steps in reverse, each with its dots.
  click("onboarding", ".back");
  ASSERT_TRUE(on_step("input_monitoring"));
  EXPECT_EQ(button_text(), "Continue");
  EXPECT_TRUE(page_true("onboarding", "[...document.querySelectorAll('.progress .dot')].every((d) => d.getAttribute('aria-label').endsWith(': complete'))"));
  screenshot(window, "input-monitoring-granted");
  EXPECT_EQ(page_errors(), "");
}

TEST(OnboardingDesktop, FinishingWithEverythingGrantedStoresTheFlagAndHandsOverToTheMainWindow) {
  reload_with_accessibility("true");
  route_as_after_sign_in();
  unsigned long window = onboarding_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(desktop::wait_until([&] { return mapped(window); }, 30s));
  collect_errors();
  desktop::activate(window);
  click("onboarding", ".main-button");
  ASSERT_TRUE(on_step("complete")) << page_errors();
  EXPECT_EQ(button_text(), "Start using Vantor Vuzoz");
  auto visible_main = [] {
    const unsigned long w = desktop::visible_main_window();
    return w ? std::to_string(w) : std::string();
  };
  ASSERT_EQ(visible_main(), "") << "the main window gave way to onboarding";
  ASSERT_FALSE(stored_settings().contains("onboarding.completed"));
  EXPECT_EQ(page_errors(), "");
  click("onboarding", ".main-button");
  EXPECT_TRUE(desktop::wait_until([] { return stored_settings().value("onboarding.completed", false) == true; }, 30s))
      << stored_settings().dump();
  std::string main;
  EXPECT_TRUE(desktop::wait_until([&] { return !(main = visible_main()).empty() && !mapped(window); }, 30s))
      << "the onboarding window gives way to the main window";
  if (!main.empty()) screenshot(std::stoul(main), "main-after-onboarding");
  windows::hooks().dictation_allowed = nullptr;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  // Settings tools the requests may start record their calls instead of opening.
  std::string bin = desktop::session_dir() + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"gnome-control-center", "pavucontrol", "xdg-open"}) {
    desktop::write_file(bin + "/" + tool, "#!/bin/sh\necho \"$0 $*\" >> \"$QUOR_SESSION_DIR/opened\"\n");
    std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
  }
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  // Installed as an application: the page's drag control gets its native target.
  std::string apps = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
  std::filesystem::create_directories(apps);
  desktop::write_file(apps + "/com.vantor-voice.beta.desktop",
                      "[Desktop Entry]\nType=Application\nName=Vantor Vuzoz Beta\nExec=\"" +
                          std::filesystem::read_symlink("/proc/self/exe").string() + "\" %u\n");

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_onboarding_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      (void)desktop::app::wait_for_rendered("onboarding");
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  int code = app::run(shell::gtk::make_gtk_shell(options));
  return code != 0 ? code : result;
}
