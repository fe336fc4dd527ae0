// Where the running application puts its windows on a desktop of two
// monitors side by side, the left one with a panel at its top and another
// at its bottom (dock windows of the test's own that reserve that space),
// the right one with none. The application runs with its real start-up
// (support/desktop/app_session.h: signed in, onboarding not yet done); the
// user's side is played with xdotool, xrandr and second launches of the
// program, and every window is measured from outside with xwininfo and
// xprop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/util/paths.h"
#include "support/agent/session_producer.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/app_windows.h"
#include "support/desktop/desktop_helpers.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
using desktop::sh;
namespace fs = std::filesystem;

// The two monitors and the space the left one's panels leave.
constexpr int kMonitorWidth = 1280, kMonitorHeight = 1024;
constexpr int kTopPanel = 40, kBottomPanel = 48;
constexpr int kLeftWorkTop = kTopPanel, kLeftWorkBottom = kMonitorHeight - kBottomPanel;
const char* const kRightMonitor = "xrandr --setmonitor right 1280/338x1024/270+1280+0 none";

// The overlay pill, saved 2 pixels above the bottom of the right monitor.
constexpr int kPillWidth = 150, kPillHeight = 42;
constexpr int kSavedX = 500, kSavedY = kMonitorHeight - kPillHeight - 2;

struct Frame {
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string text() const {
    return std::string(mapped ? "shown" : "hidden") + " at " + std::to_string(x) + "," + std::to_string(y) + " " +
           std::to_string(width) + "x" + std::to_string(height);
  }
};

// The X window of one of the application's windows, by its label.
std::string xid_of(const std::string& role) {
  static std::map<std::string, std::string> known;
  std::string& id = known[role];
  if (id.empty()) id = desktop::window_with_role(role);
  return id;
}

// The window's outer frame: the window itself plus the window manager's
// decorations around it.
Frame frame_of(const std::string& role) {
  const std::string xid = xid_of(role);
  if (xid.empty()) return {};
  desktop::Geometry g = desktop::geometry(xid);
  int left = 0, right = 0, top = 0, bottom = 0;
  std::string ext = sh("xprop -id " + xid + " _NET_FRAME_EXTENTS");
  if (auto eq = ext.find(" = "); eq != std::string::npos)
    std::sscanf(ext.c_str() + eq + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom);
  return {g.mapped, g.x - left, g.y - top, g.width + left + right, g.height + top + bottom};
}

bool frame_at(const std::string& role, int x, int y) {
  return desktop::wait_until([&] {
    Frame f = frame_of(role);
    return f.mapped && f.x == x && f.y == y;
  }, 10s);
}

bool shown(const std::string& role, bool visible) {
  return desktop::wait_until([&] { return frame_of(role).mapped == visible; }, 10s);
}

void pointer_to(int x, int y) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  sh("xdotool mousemove " + at);
  EXPECT_TRUE(desktop::wait_until([&] { return sh("xdotool getmouselocation --shell | head -n 2 | cut -d= -f2 | paste -sd' '") == at; }, 30s));
}

// Moves the window as a user's drag would, and waits until it is there.
void move(const std::string& role, int x, int y) {
  sh("xdotool windowmove " + xid_of(role) + " " + std::to_string(x) + " " + std::to_string(y));
  desktop::wait_until([&] {
    Frame f = frame_of(role);
    return std::abs(f.x - x) < 32 && std::abs(f.y - y) < 32;
  }, 10s);
}

// A second start of the program from a launcher: it hands over to this
// instance and leaves.
void launch_again() {
  EXPECT_EQ(sh("timeout 60 " + desktop::quote(QUOR_EXECUTABLE) + " >/dev/null 2>&1; echo $?"), "0");
}

// What a second start asks of this instance, answered once the instance has
// acted on it: everything launched before has been acted on too.
void reopen_and_wait() {
  EXPECT_EQ(sh("gdbus call --session --dest com.vantor-voice.beta --object-path /com/vantor_voice/beta "
               "--method org.gtk.Application.Activate '{}' >/dev/null 2>&1; echo $?"),
            "0");
}

// Centred on a work area, on whole pixels.
int centred(int start, int length, int size) { return static_cast<int>(std::lround(start + (length - size) / 2.0)); }

Json stored_settings() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  return text ? Json::parse(*text) : Json::object();
}

void screenshot(const std::string& name) {
  const std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/windows-placement";
  fs::create_directories(dir);
  sh("import -window root " + dir + "/" + name + ".png 2>/dev/null");
}

// The overlay comes back where it was saved, on the monitor it was saved on,
// although the pointer is on the other one; only the monitor with the panel
// lifts it above the panel.
TEST(WindowPlacement, TheSavedOverlayReturnsToItsMonitorAndOnlyThePanelsMonitorLiftsIt) {
  ASSERT_TRUE(shown("overlay", true)) << frame_of("overlay").text();
  EXPECT_TRUE(frame_at("overlay", kMonitorWidth + kSavedX, kSavedY))
      << "saved 2 pixels above the bottom of the right monitor, which has no panel: " << frame_of("overlay").text();
  screenshot("overlay-restored");

  // A desktop that announces each monitor's work area itself (here 24 rows
  // kept at the bottom of the right monitor): its areas count, and the
  // overlay follows when they change.
  const std::string announce = "/usr/bin/python3 " + std::string(QUOR_SOURCE_DIR) + "/tests/e2e/windows/work_areas.py";
  sh(announce + " announce 0 40 1280 936 1280 0 1280 1000");
  EXPECT_TRUE(frame_at("overlay", kMonitorWidth + kSavedX, 1000 - kPillHeight)) << frame_of("overlay").text();
  sh(announce + " withdraw");
  EXPECT_TRUE(frame_at("overlay", kMonitorWidth + kSavedX, kSavedY)) << frame_of("overlay").text();

  // Dropped low on the left monitor: saved there, and lifted above its panel.
  Frame f = frame_of("overlay");
  ASSERT_EQ(f.width, kPillWidth);
  const int cx = f.x + kPillWidth / 2, cy = f.y + kPillHeight / 2;
  sh("xdotool mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
  for (int i = 1; i <= 12; ++i)
    sh("xdotool mousemove --sync " + std::to_string(cx + (400 - cx) * i / 12) + " " +
       std::to_string(cy + (kMonitorHeight - 10 - cy) * i / 12) + " sleep 0.05");
  sh("sleep 0.3; xdotool mouseup 1");
  auto saved_on = [] {
    Json monitor = stored_settings().value("overlay.placement", Json::object()).value("monitor", Json());
    return monitor.is_object() ? monitor.value("name", std::string()) : std::string();
  };
  ASSERT_TRUE(desktop::wait_until([&] { return saved_on() == "left"; }, 10s)) << stored_settings().dump();
  EXPECT_TRUE(desktop::wait_until([] { return frame_of("overlay").y == kLeftWorkBottom - kPillHeight; }, 10s))
      << "above the bottom panel: " << frame_of("overlay").text();
  EXPECT_LT(frame_of("overlay").x + kPillWidth, kMonitorWidth) << frame_of("overlay").text();
  screenshot("overlay-dropped-left");
}

// The agent-reply panel comes up on the pointer's display: where it was
// while that lies on it, else centred on it.
TEST(WindowPlacement, TheAgentReplyPanelComesUpOnThePointersDisplay) {
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_NE(tmp, nullptr);
  test::AgentSessionProducer producer(handle(), fs::path(tmp) / "vantor-agent-companion");
  ASSERT_TRUE(wait_for_page("agent-reply"));
  int turn = 0;
  // The panel's size as the application will place it (the page sizes its
  // window to what it shows).
  auto size = [] {
    Json f = handle().window_command("agent-reply", "frame", Json::object()).value();
    return std::pair{f["width"].get<int>(), f["height"].get<int>()};
  };
  auto publish = [&] {
    const std::string id = "s-" + std::to_string(++turn);
    producer.publish({.session_id = id, .context_label = "placement", .summary = "Which monitor?"});
    return id;
  };
  auto dismiss = [&](const std::string& id) {
    ASSERT_EQ(invoke_from("agent-reply", "dismiss_agent_reply", {{"sessionId", id}})["ok"], true);
    ASSERT_TRUE(shown("agent-reply", false));
  };

  // Never shown, it lies on the left monitor; the pointer is on the right.
  Frame hidden = frame_of("agent-reply");
  ASSERT_LT(hidden.x + hidden.width / 2, kMonitorWidth) << hidden.text();
  pointer_to(kMonitorWidth + 600, 500);
  auto [w, h] = size();
  std::string id = publish();
  EXPECT_TRUE(frame_at("agent-reply", centred(kMonitorWidth, kMonitorWidth, w), centred(0, kMonitorHeight, h)))
      << "centred on the right monitor: " << frame_of("agent-reply").text();
  screenshot("agent-reply-right");

  // Moved on the right monitor, it comes back there.
  move("agent-reply", kMonitorWidth + 500, 300);
  const Frame moved = frame_of("agent-reply");
  dismiss(id);
  id = publish();
  EXPECT_TRUE(frame_at("agent-reply", moved.x, moved.y)) << "kept: " << frame_of("agent-reply").text();

  // The pointer now on the left monitor: centred there, between its panels.
  dismiss(id);
  pointer_to(600, 500);
  std::tie(w, h) = size();
  id = publish();
  EXPECT_TRUE(frame_at("agent-reply", centred(0, kMonitorWidth, w),
                       centred(kLeftWorkTop, kLeftWorkBottom - kLeftWorkTop, h)))
      << "centred on the left monitor's work area: " << frame_of("agent-reply").text();
  screenshot("agent-reply-left");
  dismiss(id);
}

// Onboarding, brought up again by a second launch: left alone while the
// pointer rests on the overlay, back where it was closed while that lies on
// a monitor, centred on the pointer's monitor once its own is gone, and
// parked beside the desktop's settings (and above other windows) when a
// permission sends the user there.
TEST(WindowPlacement, OnboardingComesBackOnItsDisplayCentredWithoutOneAndParks) {
  ASSERT_TRUE(shown("onboarding", true)) << "signed in, onboarding not done";
  pointer_to(700, 500);

  // The pointer on the overlay (its far corner counts): a launch brings
  // nothing up.
  ASSERT_TRUE(handle().window_command("onboarding", "hide", Json::object()));
  ASSERT_TRUE(shown("onboarding", false));
  const Frame pill = frame_of("overlay");
  ASSERT_TRUE(pill.mapped);
  pointer_to(pill.x + pill.width, pill.y + pill.height);
  launch_again();
  reopen_and_wait();
  EXPECT_FALSE(frame_of("onboarding").mapped) << "the pointer rests on the overlay";
  pointer_to(700, 500);
  launch_again();
  EXPECT_TRUE(shown("onboarding", true));

  // Closed on the right monitor, the pointer on the left one.
  move("onboarding", kMonitorWidth + 300, 200);
  const Frame closed = frame_of("onboarding");
  ASSERT_GE(closed.x, kMonitorWidth) << closed.text();
  ASSERT_TRUE(handle().window_command("onboarding", "hide", Json::object()));
  ASSERT_TRUE(shown("onboarding", false));
  launch_again();
  EXPECT_TRUE(frame_at("onboarding", closed.x, closed.y)) << "where it was: " << frame_of("onboarding").text();

  // Closed again, and its monitor goes (while it is shown, the window
  // manager itself moves it off a monitor that goes).
  ASSERT_TRUE(handle().window_command("onboarding", "hide", Json::object()));
  ASSERT_TRUE(shown("onboarding", false));
  sh("xrandr --delmonitor right");
  launch_again();
  EXPECT_TRUE(frame_at("onboarding", centred(0, kMonitorWidth, closed.width),
                       centred(kLeftWorkTop, kLeftWorkBottom - kLeftWorkTop, closed.height)))
      << "centred on the pointer's monitor: " << frame_of("onboarding").text();
  screenshot("onboarding-centred");
  sh(kRightMonitor);

  // The microphone gone, its request opens the sound settings: onboarding
  // moves to the left of its monitor's work area and stays above.
  move("onboarding", 500, 250);
  const std::string remap = sh("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  ASSERT_FALSE(remap.empty());
  sh("pactl unload-module " + remap);
  // A check answers the probe's last reading and asks for a new one: the
  // request below acts on a reading that has seen the microphone go.
  ASSERT_TRUE(desktop::wait_until(
      [] { return invoke_from("onboarding", "check_permissions")["value"]["microphone"] != "granted"; }, 20s));
  EXPECT_EQ(invoke_from("onboarding", "request_microphone_permission")["ok"], true);
  const Frame parked = frame_of("onboarding");
  EXPECT_TRUE(frame_at("onboarding", 24, centred(kLeftWorkTop, kLeftWorkBottom - kLeftWorkTop, parked.height)))
      << frame_of("onboarding").text();
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return sh("xprop -id " + xid_of("onboarding") + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(count_in_log("[onboarding] failed to move beside"), 0u) << log_text();
  screenshot("onboarding-parked");
  sh("pactl load-module module-remap-source master=vmic_sink.monitor source_name=vmic >/dev/null");
}

// The main window after onboarding: nudged below the top panel.
TEST(WindowPlacement, TheMainWindowIsNudgedIntoItsDisplaysWorkArea) {
  ASSERT_EQ(invoke_from("onboarding", "request_accessibility_permission")["ok"], true);
  // Onboarding completes on the permissions' last reading: once a check has
  // seen them all granted, the microphone the last case took away included.
  ASSERT_TRUE(desktop::wait_until(
      [] {
        Json r = invoke_from("onboarding", "check_permissions");
        return r["ok"] == true && r["value"]["accessibility"] == "granted" && r["value"]["microphone"] == "granted" &&
               r["value"]["input_monitoring"] == "granted";
      },
      20s))
      << invoke_from("onboarding", "check_permissions").dump();
  Json done = invoke_from("onboarding", "complete_onboarding", {{"restart", false}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  ASSERT_TRUE(shown("main", true));
  pointer_to(700, 500);

  move("main", 60, 10);
  const Frame under_panel = frame_of("main");
  ASSERT_LT(under_panel.y, kLeftWorkTop) << under_panel.text();
  launch_again();
  EXPECT_TRUE(frame_at("main", under_panel.x, kLeftWorkTop))
      << "its top moves below the top panel: " << frame_of("main").text();
  EXPECT_LE(frame_of("main").y + frame_of("main").height, kLeftWorkBottom) << frame_of("main").text();
  screenshot("main-nudged");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  using namespace quor;
  namespace fs = std::filesystem;
  static std::vector<desktop::Child> panels;
  desktop::app::Options options;
  options.session_options = {"--pulse", "--keyring", "--a11y", "--screen=2560x1024"};
  options.settings_json = Json{{"schema_version", 20},
                               {"model", "tiny"},
                               {"overlay.placement",
                                {{"x", kSavedX}, {"y", kSavedY}, {"monitor", {{"name", "right"}, {"origin", {1280, 0}}}}}}}
                              .dump();
  options.before_start = [] {
    // The companion's second base folder lies in this session, away from
    // the machine's shared /tmp/vantor-agent-companion.
    const std::string tmp = desktop::session_dir() + "/tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    sh("xrandr --setmonitor left 1280/338x1024/270+0+0 screen && " + std::string(kRightMonitor));
    const std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/e2e/windows/panel.py";
    auto panel = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/python3", script});
      panels.emplace_back(std::move(args));
    };
    const std::string top = std::to_string(kTopPanel), bottom = std::to_string(kBottomPanel);
    // Along the left monitor's top and bottom edges only.
    panel({"0", "0", "1280", top, "0", "0", top, "0", "0", "0", "0", "0", "0", "1279", "0", "0"});
    panel({"0", std::to_string(kLeftWorkBottom), "1280", bottom, "0", "0", "0", bottom, "0", "0", "0", "0", "0", "0",
           "0", "1279"});
    // The window manager has taken both on once its one work area for all
    // monitors leaves both out.
    if (!desktop::wait_until(
            [] { return sh("xprop -root _NET_WORKAREA").find("= 0, 40, 2560, 936") != std::string::npos; }, 20s))
      std::fprintf(stderr, "the panels never reserved their space: %s\n", sh("xprop -root _NET_WORKAREA").c_str());
    // The pointer on the left monitor: the overlay's saved place is on the right.
    sh("xdotool mousemove 700 500");
  };
  options.before_exit = [](shell::AppHandle&) { panels.clear(); };
  return desktop::app::run_tests(argc, argv, options);
}
