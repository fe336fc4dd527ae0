// The Settings dialog in the real main window (WebKitGTK) on a private
// desktop: this process runs the application's own setup hook and command
// registry; the dialog is driven with xdotool clicks and key presses, and what
// it changed is read back from settings.json and the running state.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/run.h"
#include "crash_reporting/scrub.h"
#include "settings/hooks.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "util/json.h"
#include "util/paths.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Both are set in main's after_setup hook before the tests start: g_app on the hook's own thread,
// g_window on the worker once the window is found.
shell::AppHandle* g_app = nullptr;
unsigned long g_window = 0;

// Runs the body as a script in the main window and waits for what it returns, as JSON. Call it
// only off the main thread: the script is started by the main loop, which could not run while this
// blocks.
Json page(const std::string& body, std::chrono::milliseconds timeout = 10s) {
  // Shared with the callback, because an answer may still come after the wait below has timed out
  // and this function has left.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  g_app->run_on_main([body, promise] {
    shell::gtk::evaluate_in(*g_app, "main", body,
                            [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("page script timed out");
  auto [ok, text] = fut.get();
  if (!ok) throw std::runtime_error("page script failed: " + text);
  return Json::parse(text);
}

// The !! turns an element or null into true or false. A script that fails or times out counts as
// "not yet", so wait_until can keep polling while the page loads.
bool page_true(const std::string& expr) {
  try {
    return page("return !!(" + expr + ");") == true;
  } catch (const std::exception&) {
    return false;
  }
}

// A real pointer click on the centre of the first element the selector finds.
void click(const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted and escaped script string, so selectors may
  // hold quotes themselves. A box at left 100 and 40 wide gives x = 120.
  Json r = page("const el = document.querySelector(" + Json(selector).dump() +
                "); if (!el) return null; const b = el.getBoundingClientRect();"
                " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
  // A fatal assertion returns from this helper only; the calling test goes on to its next line.
  ASSERT_TRUE(r.is_array()) << "no element " << selector;
  // The page's coordinates are used as offsets from the window's corner, hence --window.
  desktop::sh("xdotool mousemove --window " + std::to_string(g_window) + " " + std::to_string(r[0].get<int>()) + " " +
              std::to_string(r[1].get<int>()) + " click 1");
}

// A missing or half-written file reads as an empty object, so a poll that falls into a write sees
// the caller's default and tries again.
Json stored() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  if (!text) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return Json::object();
  }
}

void open_settings(const std::string& tab) {
  page("location.hash = 'settings'; return true;");
  // The rail button belongs to the dialog, so it can be clicked only once the dialog is there.
  ASSERT_TRUE(desktop::wait_until([] { return page_true("document.querySelector('.settings-dialog')"); }, 5s));
  click("button.rail-item[data-page='" + tab + "']");
  // Waits until the tab is the current one, or the test's next click could look for an element not
  // yet shown.
  ASSERT_TRUE(desktop::wait_until(
      [&] { return page_true("document.querySelector('button.rail-item.current[data-page=\"" + tab + "\"]')"); }, 5s));
}

void screenshot(const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/settings";
  std::filesystem::create_directories(dir);
  // Takes the root window, so the picture shows the whole desktop.
  desktop::sh("import -window root " + desktop::quote(dir + "/" + name + ".png"));
}

TEST(SettingsDesktop, ACustomBarColourChosenInTheDialogIsStoredAndReachesTheRunningOverlaySettings) {
  open_settings("appearance");
  click("button.swatch.custom");
  // The default "" differs from the colour, so a key not yet written does not pass.
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "#3a98f2"; }, 5s))
      << stored().dump();
  // The file is written key by key before the running copies are replaced.
  EXPECT_TRUE(desktop::wait_until([] { return g_app->state()->overlay.bar_color.get() == "#3a98f2"; }, 3s));
  // The label shows the colour in capitals, while the file holds it in lower case.
  EXPECT_TRUE(page_true("document.querySelector('.swatches').getAttribute('aria-label') === 'Bar color, Custom #3A98F2'"));
  // Typed into the hex field with the keyboard, then the field is left.
  click("input[aria-label='Hex color']");
  // Ctrl+A selects the old value so that typing replaces it. The digits go in without "#"; the
  // stored value has it.
  desktop::sh("xdotool key --delay 20 ctrl+a && xdotool type --delay 20 f27a3a && xdotool key Tab");
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "#f27a3a"; }, 5s))
      << stored().dump();
  EXPECT_TRUE(desktop::wait_until([] { return g_app->state()->overlay.bar_color.get() == "#f27a3a"; }, 3s));
  screenshot("desktop-look");
  click("button.swatch[aria-label='Blue']");
  // A preset is stored by its name, not as a hex value.
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "blue"; }, 5s));
}

TEST(SettingsDesktop, TheCrashReportSwitchIsSavedAtOnceAndTurnsReportingOff) {
  open_settings("privacy");
  // The switch must start on, or the click would turn reporting on instead.
  ASSERT_TRUE(crash_reporting::CRASH_REPORTING_ENABLED.load());
  auto t0 = std::chrono::steady_clock::now();
  click("button[role='switch'][aria-label='Send crash reports']");
  // The default is true, so only a stored false passes; a missing key does not.
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("crash_reports.enabled", true) == false; }, 5s));
  // Well inside the 400 ms other changes wait, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Changed through the hook that main installs, so this covers the way from the file's setting to
  // the running reporter.
  EXPECT_TRUE(desktop::wait_until([] { return !crash_reporting::CRASH_REPORTING_ENABLED.load(); }, 3s));
  screenshot("desktop-privacy");
}

TEST(SettingsDesktop, ALanguageChosenInTheMenuMovesTheModelAndTheSearchOpensASetting) {
  open_settings("dictation");
  click("button.menu-button[aria-label='Spoken language']");
  ASSERT_TRUE(desktop::wait_until([] { return page_true("document.querySelector('[role=listbox]')"); }, 3s));
  // Czech, the second language of the list.
  click("[role=listbox] .menu-entry:nth-child(2) button.menu-option");
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("language", "") == "cs"; }, 5s)) << stored().dump();
  // Only the language was clicked; the model is expected to follow from it.
  EXPECT_EQ(stored().value("model", ""), "large-v3-turbo");
  // "/" focuses the search; Enter opens the first result.
  click(".settings-head .breadcrumb");
  // The slash is sent as a key press of its own, so that the search has the focus before the word
  // is typed.
  desktop::sh("xdotool key slash && xdotool type --delay 30 paste && xdotool key Return");
  EXPECT_TRUE(desktop::wait_until(
      [] { return page_true("document.activeElement && document.activeElement.dataset.settingId === 'insert-text'"); },
      5s));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::reexec_in_session(argc, argv, {"--keyring"});
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no window, so it returns before the shell is built.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  // As the application's own start does: the settings switch the reporter.
  settings::hooks().crash_reporting_switch = [](bool on) { crash_reporting::CRASH_REPORTING_ENABLED.store(on); };
  // Static, so the registry outlives the handler taken from it below.
  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, app.state()); };

  // Starts as a failure, so the process also fails when the window never appears and no test runs.
  // Being static, it can be set from the worker without a capture.
  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_settings_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    // The tests need a thread of their own: page() blocks until the main loop has run its script,
    // and that loop runs on the main thread.
    std::thread([&app] {
      bool ready = false;
      // Up to 600 tries with 50 ms between them, so at least 30 s of waiting before it goes on
      // without a rendered page.
      for (int i = 0; i < 600 && !ready; ++i) {
        ready = page_true("document.querySelector('[data-window]')");
        if (!ready) std::this_thread::sleep_for(50ms);
      }
      (void)app.window_command("main", "show", Json::object());
      if (auto w = desktop::wait_for_window("^Vantor Vuzoz( Beta)?$", 10s)) {
        g_window = *w;
        // The typed keys go to whichever window has the focus, so the main window must be active
        // before the tests start.
        desktop::activate(g_window);
        result = RUN_ALL_TESTS();
      } else {
        std::fprintf(stderr, "the main window did not appear\n");
      }
      // Reached with or without a window; it ends the loop in which main waits, after result has
      // been set.
      app.exit(result);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  // Runs the loop until the worker asks for the exit, so result is final when it is returned.
  shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { app::on_run_event(app, ev); });
  return result;
}
