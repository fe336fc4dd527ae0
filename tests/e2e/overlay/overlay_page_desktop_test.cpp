// The overlay's page in the running application on a virtual desktop with a
// compositor (support/desktop/app_session.h: app::run with the real setup
// hook, signed in, the generated tiny model loaded by the engine child). The
// user's side is played with xdotool on the X server (clicks and a drag on
// the overlay window, the pointer near the minimal bar) and paplay into the
// virtual microphone; what happens is read from outside: xwininfo for the
// window, the target window's text, settings.json, and the page's own DOM.
#include "support/build_paths.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "core/util/paths.h"
#include "dictation/flow/machine.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/store.h"
#include "support/desktop/app_session.h"
#include "support/desktop/app_windows.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "ui/overlay/loops.h"
#include "ui/overlay/overlay.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::sh;
namespace fs = std::filesystem;

Json page(const std::string& body) { return desktop::app::page("overlay", body); }

std::string overlay_xid() {
  static std::string id;
  if (id.empty()) id = desktop::window_with_role("overlay");
  return id;
}
desktop::Geometry geometry() { return desktop::geometry(overlay_xid()); }
std::string describe() {
  auto g = geometry();
  return "overlay " + std::string(g.mapped ? "shown" : "hidden") + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y) + " " + std::to_string(g.width) + "x" + std::to_string(g.height);
}
bool sized(int width, int height) {
  return desktop::wait_until([&] {
    auto g = geometry();
    return g.mapped && g.width == width && g.height == height;
  }, 10s);
}
std::string shown_state() {
  return page("const m = document.querySelector('main.overlay'); return m ? m.dataset.state : '';").get<std::string>();
}
void click_centre() {
  auto g = geometry();
  sh("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2) + " click 1");
}

// A click on the centre of an element of the page, through the X server.
void click_on(const std::string& selector) {
  auto g = geometry();
  Json r = page("const r = document.querySelector(" + Json(selector).dump() +
                ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  sh("xdotool mousemove " + std::to_string(g.x + r[0].get<int>()) + " " + std::to_string(g.y + r[1].get<int>()) +
     " click 1");
}

using desktop::app::wait_phase;

constexpr desktop::Rgb kGrayStart{0xE2, 0xE2, 0xE5}, kGrayEnd{0xD5, 0xD5, 0xD8};

// The box the page keeps for the native meter, [x, y] in the window's
// pixels (of the meter shown: the look's other one waits hidden), once it
// stands still (the pill's transitions have ended).
Json meter_box() {
  Json last, box;
  desktop::wait_until([&] {
    box = page("const r = [...document.querySelectorAll('.meter')].find((m) => m.getClientRects().length)"
               "?.getBoundingClientRect();"
               " return r ? [Math.round(r.x), Math.round(r.y)] : null;");
    const bool still = box.is_array() && box == last;
    last = box;
    return still;
  }, 10s);
  return box;
}

// The fields of /proc/<pid>/stat after the command name (the state first).
std::vector<std::string> stat_fields(const std::string& pid, std::string* comm = nullptr) {
  std::vector<std::string> f;
  auto stat = desktop::read_file("/proc/" + pid + "/stat");
  if (!stat) return f;
  const auto open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos) return f;
  if (comm) *comm = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 2));
  for (std::string field; rest >> field;) f.push_back(field);
  return f;
}

// CPU time of the web processes (the pages share one) started below this process.
double web_process_seconds() {
  double ticks = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string comm;
    auto f = stat_fields(e.path().filename().string(), &comm);
    if (f.size() < 13 || comm.rfind("WebKitWebProce", 0) != 0) continue;
    bool ours = false;
    for (std::string up = f[1]; !ours && up != "0" && up != "1";) {
      ours = up == self;
      auto parent = stat_fields(up);
      if (parent.size() < 2) break;
      up = parent[1];
    }
    // utime and stime, in clock ticks.
    if (ours) ticks += std::stod(f[11]) + std::stod(f[12]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Json stored_settings() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  return text ? Json::parse(*text) : Json::object();
}

void screenshot(const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/overlay-page-desktop";
  fs::create_directories(dir);
  sh("import -window root " + dir + "/" + name + ".png 2>/dev/null");
}

// The meter's bars read from the window's pixels while speech plays, played
// again until the bars have taken more than five shapes (a crowded machine
// reads the pixels only a few times a second): at least three seconds, at
// most thirty.
std::vector<desktop::MeterReading> read_meter_while_speaking(const Json& box, int bars, desktop::Rgb start,
                                                             desktop::Rgb end) {
  std::atomic<bool> stop{false};
  std::thread player([&stop] {
    while (!stop.load()) sh("paplay --device=vmic_sink " + desktop::quote(desktop::app::fixtures() + "/speech.wav"));
  });
  std::vector<desktop::MeterReading> samples;
  std::set<std::vector<int>> shapes;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto now = t0; now - t0 < 30s && (now - t0 < 3s || shapes.size() <= 5); now = std::chrono::steady_clock::now())
    if (auto r = desktop::read_native_meter(overlay_xid(), box[0].get<int>(), box[1].get<int>(), bars, start, end)) {
      shapes.insert(r->heights);
      samples.push_back(*r);
    }
  stop = true;
  player.join();
  return samples;
}

class OverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
    ASSERT_TRUE(desktop::wait_until([] { return geometry().mapped; }, 10s)) << describe();
  }
};

TEST_F(OverlayPage, ClickingThePillDictatesIntoTheFocusedWindowWhileItShowsEachState) {
  ASSERT_TRUE(desktop::wait_until([] { return shown_state() == "idle"; }, 10s)) << shown_state();
  ASSERT_TRUE(sized(150, 42)) << describe();
  // The states the page shows, in order, as the DOM changes.
  page("window.__states = [];"
       "const note = () => { const s = document.querySelector('main.overlay')?.dataset.state;"
       "  if (s && window.__states[window.__states.length - 1] !== s) window.__states.push(s); };"
       "new MutationObserver(note).observe(document.body, {subtree: true, attributes: true, childList: true});"
       "return true;");
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "overlay-click");
  ASSERT_NE(target.window, 0u);

  click_centre();
  ASSERT_TRUE(desktop::wait_until(
      [] { return overlay::get_overlay_state(*desktop::app::handle().state()) == overlay::OverlayState::Listening; }, 10s))
      << "the click did not start a dictation";
  ASSERT_TRUE(desktop::wait_until([] { return shown_state() == "listening"; }, 30s)) << shown_state();
  // Started from the overlay, the recording is hands-free: the pill with its
  // cancel and confirm buttons around the meter.
  EXPECT_TRUE(sized(200, 56)) << describe();

  // The meter while speech plays, as the X server shows it: seven gray bars,
  // above what the wobble alone reaches (7.5 px), and moving.
  const Json box = meter_box();
  ASSERT_TRUE(box.is_array()) << box.dump();
  const double cpu_before = web_process_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<desktop::MeterReading> samples = read_meter_while_speaking(box, 7, kGrayStart, kGrayEnd);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = web_process_seconds() - cpu_before;
  // The reads above run beside it, so this is an upper bound.
  std::printf("[measure] while recording: web process %.1f %% of one core\n", 100.0 * cpu / wall);
  screenshot("overlay-listening");
  int tallest = 0;
  std::set<std::vector<int>> shapes;
  for (const auto& r : samples) {
    for (int h : r.heights) tallest = std::max(tallest, h);
    shapes.insert(r.heights);
  }
  ASSERT_FALSE(samples.empty()) << "the overlay's pixels could not be read";
  EXPECT_GE(tallest, 10) << "the meter never rose with the speech";
  EXPECT_GT(shapes.size(), 5u) << "the meter did not move";
  const auto& loudest = *std::max_element(samples.begin(), samples.end(), [](const auto& a, const auto& b) {
    return a.heights[3] < b.heights[3];
  });
  EXPECT_LT(desktop::distance_to_gradient(loudest.middle[3], kGrayStart, kGrayEnd), 24) << "not the gray bars";

  click_on("button[aria-label='Stop dictation and insert text']");
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 10s))
      << "got: " << target.contents();
  ASSERT_TRUE(desktop::wait_until([] { return shown_state() == "idle"; }, 30s));
  EXPECT_EQ(page("return window.__states;"), (Json{"idle", "listening", "transcribing", "idle"}));
  EXPECT_TRUE(sized(150, 42)) << describe();
}

TEST_F(OverlayPage, DraggingThePillMovesItAndTheSavedPlaceComesBackAtStartUp) {
  ASSERT_TRUE(sized(150, 42)) << describe();
  auto before = geometry();
  const int cx = before.x + 75, cy = before.y + 21;
  sh("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
  auto state = desktop::app::handle().state();
  for (int i = 1; i <= 10; ++i) {
    sh("xdotool mousemove " + std::to_string(cx - 30 * i) + " " + std::to_string(cy - 40 * i) + " sleep 0.05");
    // The first step is past the page's 10 px: the rest follow once it has
    // handed the drag to the window manager. A crowded machine may give the
    // page the step before the press: the pointer moves on a pixel until
    // the page has started the drag.
    if (i == 1) {
      int nudge = 0;
      EXPECT_TRUE(desktop::wait_until([&] {
        if (state->overlay.dragging->load()) return true;
        sh("xdotool mousemove " + std::to_string(cx - 30 - (++nudge % 2)) + " " + std::to_string(cy - 40));
        return false;
      }, 10s));
    }
  }
  // Let go once the window manager's move has the window near the pointer.
  EXPECT_TRUE(desktop::wait_until([&] { return geometry().x < before.x - 200 && geometry().y < before.y - 250; }, 10s))
      << describe();
  sh("xdotool mouseup 1");
  ASSERT_TRUE(desktop::wait_until([] { return stored_settings().contains("overlay.placement"); }, 10s))
      << "the drop was not saved; " << describe();
  auto dropped = geometry();
  EXPECT_LT(dropped.x, before.x - 200) << describe();
  // The pointer went 400 px up; the window manager may keep the last steps.
  EXPECT_LT(dropped.y, before.y - 250) << describe();
  EXPECT_EQ(shown_state(), "idle") << "the drag did not toggle a dictation";
  screenshot("overlay-dropped");

  // Start-up again: the place comes back from settings.json.
  state->overlay.placement.set(std::nullopt);
  store::JsonStore::reset_registry();
  settings::load_settings_from_store(desktop::app::handle(), state);
  ASSERT_TRUE(state->overlay.placement.get());
  overlay::sync_overlay_for_state(desktop::app::handle(), overlay::OverlayState::Idle);
  auto at_drop = [&] { return geometry().x == dropped.x && geometry().y == dropped.y; };
  EXPECT_TRUE(desktop::wait_until(at_drop, 30s)) << describe();
  // Nor does it follow the pointer: once the shell sees it elsewhere, a
  // follow pass would move the window within two of its longest pauses.
  sh("xdotool mousemove 640 400");
  ASSERT_TRUE(desktop::wait_until([] {
    return desktop::app::handle().window_command("overlay", "cursor_position", Json::object()).value() ==
           Json{{"x", 640}, {"y", 400}};
  }, 30s));
  std::this_thread::sleep_for(2 * overlay::kFollowMaxPause);
  EXPECT_TRUE(at_drop()) << describe();
}

TEST_F(OverlayPage, TheMinimalBarsGlobeSwitchesTheLanguageInSettingsJson) {
  auto state = desktop::app::handle().state();
  ASSERT_TRUE(settings::persist_setting(desktop::app::handle(), "overlay.style", Json("minimal")));
  state->overlay.style.set("minimal");
  overlay::sync_overlay_for_settings(desktop::app::handle());
  (void)settings::publish_settings_updated(desktop::app::handle());
  ASSERT_TRUE(desktop::wait_until([] { return page("return !!document.querySelector('.overlay.minimal .handle');") == true; }, 30s));
  ASSERT_TRUE(sized(340, 460)) << describe();
  auto g = geometry();
  // Near the bar: the core reports the pointer, the toolbar opens.
  sh("xdotool mousemove " + std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height - 10));
  ASSERT_TRUE(desktop::wait_until([] { return page("return !!document.querySelector('.toolbar.open');") == true; }, 30s));
  EXPECT_EQ(page("return document.querySelector('.globe .code').textContent;"), "EN");
  Json r = page("const r = document.querySelector('.globe').getBoundingClientRect();"
                " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  sh("xdotool mousemove " + std::to_string(g.x + r[0].get<int>()) + " " + std::to_string(g.y + r[1].get<int>()));
  // The window takes the pointer over its controls only once it asked for it.
  ASSERT_TRUE(desktop::wait_until([] { return page("return !!document.querySelector('.globe.hover');") == true; }, 30s));
  const int gx = g.x + r[0].get<int>(), gy = g.y + r[1].get<int>();
  ASSERT_TRUE(desktop::wait_until([&] { return desktop::presses_go_to(std::stoul(overlay_xid(), nullptr, 16), gx, gy); }, 30s))
      << "the overlay never took the pointer";
  sh("xdotool click 1");
  EXPECT_TRUE(desktop::wait_until([] { return stored_settings().value("language", "") == "cs"; }, 30s))
      << stored_settings().dump();
  EXPECT_TRUE(desktop::wait_until([] { return page("return document.querySelector('.globe .code').textContent;") == "CS"; }, 30s));
  screenshot("overlay-minimal-globe");
}

TEST_F(OverlayPage, TheMinimalLooksMeterDrawsFiveBarsOfTheChosenColourWithTheSpeech) {
  auto& app = desktop::app::handle();
  auto state = app.state();
  ASSERT_TRUE(settings::persist_setting(app, "overlay.style", Json("minimal")));
  ASSERT_TRUE(settings::persist_setting(app, "overlay.bar_color", Json("orange")));
  state->overlay.style.set("minimal");
  state->overlay.bar_color.set("orange");
  overlay::sync_overlay_for_settings(app);
  (void)settings::publish_settings_updated(app);
  ASSERT_TRUE(desktop::wait_until([] { return page("return !!document.querySelector('.overlay.minimal .handle');") == true; }, 30s));
  ASSERT_TRUE(overlay::dictation_controls().toggle_recording_from_overlay(app));
  ASSERT_TRUE(desktop::wait_until([] { return shown_state() == "listening"; }, 10s)) << shown_state();
  const Json box = meter_box();
  ASSERT_TRUE(box.is_array()) << box.dump();
  constexpr desktop::Rgb kStart{0xFF, 0xB0, 0x67}, kEnd{0xF2, 0x7A, 0x3A};
  const std::vector<desktop::MeterReading> samples = read_meter_while_speaking(box, 5, kStart, kEnd);
  screenshot("overlay-minimal-listening");
  ASSERT_FALSE(samples.empty()) << "the overlay's pixels could not be read";
  int tallest = 0;
  std::set<std::vector<int>> shapes;
  double off_colour = 0;
  for (const auto& r : samples) {
    ASSERT_EQ(r.heights.size(), 5u);
    shapes.insert(r.heights);
    for (std::size_t i = 0; i < 5; ++i) {
      tallest = std::max(tallest, r.heights[i]);
      if (r.heights[i] >= 5) off_colour = std::max(off_colour, desktop::distance_to_gradient(r.middle[i], kStart, kEnd));
    }
  }
  EXPECT_GE(tallest, 10) << "the meter never rose with the speech";
  EXPECT_GT(shapes.size(), 5u) << "the meter did not move";
  EXPECT_LT(off_colour, 24) << "not the orange bars";
  ASSERT_TRUE(overlay::dictation_controls().cancel_recording(app));
  ASSERT_TRUE(desktop::wait_until([] { return shown_state() == "idle"; }, 30s)) << shown_state();
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {"--composite", "--pulse", "--keyring"};
  options.settings_json =
      R"({"schema_version": 20, "model": "tiny", "language": "en", "language.favorites": ["en", "cs"]})";
  return quor::desktop::app::run_tests(argc, argv, options);
}
