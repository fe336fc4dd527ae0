// The overlay window of the GTK shell on a virtual desktop with a compositor
// and two virtual monitors side by side ("left" 0..640, "right" 640..1280,
// 800 high). The shell runs in this process with the application's own
// start-up (settings, overlay loops); the tests run on a worker thread and
// watch the windows from outside with xwininfo, xprop and xdotool.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "core/util/paths.h"
#include "dictation/flow/machine.h"
#include "platform/linux/x11_desktop_reader.h"
#include "settings/preferences/store.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/app_windows.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "ui/overlay/loops.h"
#include "ui/overlay/overlay.h"
#include "ui/window_policy/apply.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::sh;
using desktop::app::invoke_from;
using desktop::app::page;

shell::AppHandle* g_app = nullptr;
std::shared_ptr<AppState> g_state;

std::string overlay_xid() {
  static std::string id;
  if (id.empty()) id = desktop::window_with_role("overlay");
  return id;
}

desktop::Geometry geometry() { return desktop::geometry(overlay_xid()); }

// Waits for the overlay to be shown at (x, y); the time it took.
std::optional<std::chrono::milliseconds> wait_at(int x, int y, std::chrono::milliseconds timeout = 20s) {
  auto t0 = std::chrono::steady_clock::now();
  bool there = desktop::wait_until([&] {
    desktop::Geometry g = geometry();
    return g.mapped && g.x == x && g.y == y;
  }, timeout);
  if (!there) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

std::string describe() {
  desktop::Geometry g = geometry();
  return "overlay " + std::string(g.mapped ? "shown" : "hidden") + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y) + " " + std::to_string(g.width) + "x" + std::to_string(g.height);
}

void screenshot(const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/overlay";
  std::filesystem::create_directories(dir);
  sh("import -window root " + dir + "/" + name + ".png 2>/dev/null");
}

// The position the window manager gives a window.
std::pair<int, int> position_of(unsigned long window) {
  desktop::Geometry g = desktop::geometry(std::to_string(window));
  return {g.x, g.y};
}

// Bottom centre, 8 points above the bottom of the 640 x 800 monitors.
constexpr int kLeftX = (640 - 150) / 2, kRightX = 640 + kLeftX, kBottomY = 800 - 42 - 8;

class OverlayDesktop : public ::testing::Test {
 protected:
  void show(overlay::OverlayState s = overlay::OverlayState::Idle) { overlay::sync_overlay_for_state(*g_app, s); }
};

TEST_F(OverlayDesktop, SitsAtTheBottomCentreOfThePointersMonitorAndFollowsIt) {
  ASSERT_FALSE(overlay_xid().empty());
  sh("xdotool mousemove 100 100");
  show();
  ASSERT_TRUE(wait_at(kLeftX, kBottomY)) << describe();
  EXPECT_EQ(geometry().width, 150);
  EXPECT_EQ(geometry().height, 42);
  sh("xdotool mousemove 900 300");
  auto took = wait_at(kRightX, kBottomY);
  ASSERT_TRUE(took) << describe();
  std::printf("[measure] overlay followed the pointer to the other monitor in %lld ms\n",
              static_cast<long long>(took->count()));
  screenshot("overlay-right-monitor");
}

TEST_F(OverlayDesktop, PanelHintsAndNoFocusTaken) {
  std::string out = desktop::session_dir() + "/clicks-1";
  desktop::Child target({std::string(QUOR_SOURCE_DIR) + "/tests/e2e/overlay/click_target.py", out, "Under the overlay",
                         "0", "0", "600", "799"});
  auto win = desktop::wait_for_window("Under the overlay", 10s);
  ASSERT_TRUE(win);
  ASSERT_TRUE(desktop::activate(*win));
  std::string active = sh("xprop -root _NET_ACTIVE_WINDOW");
  show(overlay::OverlayState::Hidden);
  ASSERT_TRUE(desktop::wait_until([] { return !geometry().mapped; }, 30s));
  show(overlay::OverlayState::Listening);
  ASSERT_TRUE(desktop::wait_until([] { return geometry().mapped; }, 30s));
  // The window manager has taken the window in before the focus is read.
  ASSERT_TRUE(desktop::wait_until([] { return desktop::managed(overlay_xid()); }, 30s));
  EXPECT_EQ(sh("xprop -root _NET_ACTIVE_WINDOW"), active);
  std::string props = sh("xprop -id " + overlay_xid() + " _NET_WM_STATE WM_HINTS _NET_WM_DESKTOP");
  for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                           "accepts input or input focus: False"})
    EXPECT_NE(props.find(hint), std::string::npos) << hint << "\n" << props;
  // On every workspace: the state hint, or the window manager's own way of
  // saying so (openbox keeps it in _NET_WM_DESKTOP alone).
  EXPECT_TRUE(props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
              props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
      << props;
  screenshot("overlay-above-target");
}

TEST_F(OverlayDesktop, MinimalStyleLetsClicksThroughClassicDoesNot) {
  std::string out = desktop::session_dir() + "/clicks-2";
  desktop::Child target({std::string(QUOR_SOURCE_DIR) + "/tests/e2e/overlay/click_target.py", out, "Click target",
                         "0", "0", "600", "799"});
  auto win = desktop::wait_for_window("Click target", 10s);
  ASSERT_TRUE(win);
  // Under the overlay's default place on the left monitor, wherever the
  // window manager first put it.
  sh("xdotool windowmove " + std::to_string(*win) + " 0 0");
  // The X server applies moves and input shapes in its own time: each is
  // waited for where the pointer's presses would go.
  ASSERT_TRUE(desktop::wait_until([&] { return position_of(*win) == std::pair{0, 0}; }, 30s));
  auto clicks = [&] {
    auto text = desktop::read_file(out);
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  };
  sh("xdotool mousemove 100 100");
  // A model is ready: the machine is idle, so the settings sync shows the overlay.
  (void)dictation::step(*g_state, dictation::event::ModelState::ready());
  g_state->overlay.style.set("minimal");
  overlay::sync_overlay_for_settings(*g_app);
  // A point of the window away from the zone at its bottom centre: the
  // minimal look takes the pointer over its toolbar (which a hover there
  // opens), so a press at the centre may rightly go to the overlay.
  const int px = kLeftX + 10, py = kBottomY + 38;
  const unsigned long overlay_window = std::stoul(overlay_xid(), nullptr, 16);
  ASSERT_TRUE(desktop::wait_until([] { return geometry().mapped; }, 30s)) << describe();
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::presses_go_to(*win, px, py); }, 30s)) << "the press would go to the overlay";
  sh("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1");
  EXPECT_TRUE(desktop::wait_until([&] { return clicks() == 1; }, 10s)) << "the click reached the window below";

  g_state->overlay.style.set("classic");
  overlay::sync_overlay_for_settings(*g_app);
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::presses_go_to(overlay_window, px, py); }, 30s))
      << "the press would pass the overlay";
  page("overlay", "window.__downs = 0; document.addEventListener('mousedown', () => window.__downs++); return 1;");
  sh("xdotool click 1");
  // One press goes to one window: once the overlay's page has it, the window
  // below cannot have it too.
  EXPECT_TRUE(desktop::wait_until([] { return page("overlay", "return window.__downs;") == 1; }, 10s))
      << "the overlay page got the press";
  EXPECT_EQ(clicks(), 1) << "the classic overlay takes its clicks";
}

TEST_F(OverlayDesktop, DragAndDropSavesThePlacementAndStartUpRestoresIt) {
  sh("xdotool mousemove 900 300");
  show();
  ASSERT_TRUE(wait_at(kRightX, kBottomY)) << describe();
  ASSERT_EQ(invoke_from("overlay", "set_overlay_dragging", {{"dragging", true}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  // Moved the way a window manager drag moves it.
  sh("xdotool windowmove " + overlay_xid() + " 700 300");
  ASSERT_TRUE(wait_at(700, 300)) << describe();
  EXPECT_EQ(invoke_from("overlay", "finish_overlay_drag", {{"x", 700}, {"y", 300}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  ASSERT_TRUE(text);
  Json stored = Json::parse(*text);
  EXPECT_EQ(stored["overlay.placement"],
            (Json{{"x", 60.0}, {"y", 300.0}, {"monitor", {{"name", "right"}, {"origin", {640, 0}}}}}))
      << stored.dump();
  // A follow pass after the drop would move it: two of its longest pauses.
  std::this_thread::sleep_for(2 * overlay::kFollowMaxPause);
  EXPECT_EQ(geometry().x, 700) << "the drop stays where it was let go";

  // Start-up again: the position comes back from settings.json.
  g_state->overlay.placement.set(std::nullopt);
  show();
  ASSERT_TRUE(wait_at(kRightX, kBottomY)) << describe();
  store::JsonStore::reset_registry();
  settings::load_settings_from_store(*g_app, g_state);
  ASSERT_TRUE(g_state->overlay.placement.get());
  show();
  ASSERT_TRUE(wait_at(700, 300)) << describe();
  sh("xdotool mousemove 100 100");
  // Once the shell sees the pointer on the other monitor, a follow pass
  // would move the overlay within two of its longest pauses.
  ASSERT_TRUE(desktop::wait_until([] {
    return g_app->window_command("overlay", "cursor_position", Json::object()).value() == Json{{"x", 100}, {"y", 100}};
  }, 30s));
  std::this_thread::sleep_for(2 * overlay::kFollowMaxPause);
  EXPECT_EQ(geometry().x, 700) << "a saved position does not follow the pointer";
}

TEST_F(OverlayDesktop, ASavedMonitorThatIsGoneFallsBackToTheDefaultPlace) {
  g_state->overlay.placement.set(window_policy::OverlayOffset{
      60, 300, window_policy::OverlayMonitor{std::string("right"), 640, 0, std::nullopt}});
  show();
  ASSERT_TRUE(wait_at(700, 300)) << describe();
  sh("xdotool mousemove 100 100");
  sh("xrandr --delmonitor right");
  auto took = wait_at(kLeftX, kBottomY);
  EXPECT_TRUE(took) << describe();
  if (took)
    std::printf("[measure] overlay re-placed %lld ms after its monitor was removed\n",
                static_cast<long long>(took->count()));
  sh("xrandr --setmonitor right 640/169x800/211+640+0 none");
  ASSERT_TRUE(wait_at(700, 300)) << "the monitor is back: so is the saved place; " << describe();
}

// The loops read the desktop on a connection of their own and keep what
// they read until the server reports a change: every answer must be the
// shell's, also right after the window moves, hides or a monitor goes.
TEST_F(OverlayDesktop, TheLoopsReaderSeesWhatTheShellSees) {
  auto xid = g_app->window_command("overlay", "x11_window", Json::object());
  ASSERT_TRUE(xid && xid.value().is_number_unsigned());
  auto opened = platform::x11::X11DesktopReader::open(xid.value().get<std::uint64_t>(), 1);
  ASSERT_TRUE(opened) << opened.error();
  auto& reader = *opened.value();
  auto shell_frame = [] { return g_app->window_command("overlay", "frame", Json::object()).value(); };
  auto reader_frame = [&] {
    auto f = reader.window_frame();
    return f ? Json{{"x", f->x}, {"y", f->y}, {"width", f->width}, {"height", f->height}} : Json();
  };
  auto agree = [&](const char* when) {
    // The server applies a move in its own time: both sides settle first.
    desktop::wait_until([&] { return reader_frame() == shell_frame(); }, 30s);
    EXPECT_EQ(reader_frame(), shell_frame()) << when;
    auto visible = g_app->window_command("overlay", "is_visible", Json::object()).value();
    EXPECT_EQ(reader.window_visible(), std::optional<bool>(visible.get<bool>())) << when;
    EXPECT_EQ(reader.monitors(), window_policy::monitor_areas(*g_app, "overlay")) << when;
    auto pointer = g_app->window_command("overlay", "cursor_position", Json::object()).value();
    auto p = reader.pointer();
    ASSERT_TRUE(p) << when;
    EXPECT_EQ((Json{{"x", p->x}, {"y", p->y}}), pointer) << when;
  };
  show();
  ASSERT_TRUE(desktop::wait_until([] { return geometry().mapped; }, 30s));
  sh("xdotool mousemove 300 200");
  agree("shown");
  // The follow loop's first placement may still be on its way to the main
  // thread and land after this move: the move is made again until it holds.
  bool moved = false;
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    sh("xdotool windowmove " + overlay_xid() + " 333 222");
    moved = desktop::wait_until([] { return geometry().x == 333; }, 2s);
    if (moved) {
      std::this_thread::sleep_for(300ms);
      moved = geometry().x == 333;
    }
  }
  ASSERT_TRUE(moved) << describe();
  agree("moved");
  sh("xrandr --delmonitor right");
  sh("xdotool mousemove 900 700");
  EXPECT_TRUE(desktop::wait_until([&] { return reader.monitors() && reader.monitors()->size() == 1; }, 30s));
  agree("a monitor removed");
  sh("xrandr --setmonitor right 640/169x800/211+640+0 none");
  EXPECT_TRUE(desktop::wait_until([&] { return reader.monitors() && reader.monitors()->size() == 2; }, 30s));
  agree("the monitor back");
  show(overlay::OverlayState::Hidden);
  ASSERT_TRUE(desktop::wait_until([] { return !geometry().mapped; }, 30s));
  EXPECT_EQ(reader.window_visible(), std::optional<bool>(false));
  show();
  ASSERT_TRUE(desktop::wait_until([] { return geometry().mapped; }, 30s));
  EXPECT_TRUE(desktop::wait_until([&] { return reader.window_visible() == std::optional<bool>(true); }, 30s));
  agree("shown again");
}

TEST_F(OverlayDesktop, ClosingTheOverlayEndsItsLoops) {
  ASSERT_TRUE(g_state->overlay.running->load());
  ASSERT_TRUE(g_app->window_command("overlay", "close", Json::object()));
  EXPECT_FALSE(g_state->overlay.running->load());
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--composite"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  using namespace quor;
  // Two monitors side by side on the one virtual screen.
  sh("xrandr --setmonitor left 640/169x800/211+0+0 screen && xrandr --setmonitor right 640/169x800/211+640+0 none");

  overlay::install_settings_hooks();
  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  g_state = app::build_state();
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = g_state;
  cfg.invoke_handler = registry.invoke_handler();
  cfg.window_event_hook = [](shell::AppHandle& app, const shell::WindowEvent& ev) { overlay::on_window_event(app, ev); };
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, g_state); };

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_overlay_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      (void)desktop::app::wait_for_rendered("overlay");
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { app::on_run_event(app, ev); });
  return result;
}
