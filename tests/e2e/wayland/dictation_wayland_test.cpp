// The whole application on a Wayland desktop (headless sway with two
// outputs), in this process with GTK running natively on Wayland: sway's own
// key bindings run `vantor-vuzoz --hotkey press|release` and
// `--transform-hotkey press|release`, a virtual keyboard of the test (wtype)
// is the user's, speech goes into the virtual microphone, and the text lands
// in foot or a native GTK window of another process, with the user's
// clipboard back afterwards. Where the overlay and the panels stand is read
// from the outputs' pictures (grim), the focus from sway's window tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "platform/linux/wayland_clipboard.h"
#include "support/agent/session_producer.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/desktop/wayland_targets.h"
#include "support/peers/service_peer.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
using desktop::sh;
using desktop::tmp;
namespace wl = desktop::wl;

const std::string kUserClip = "what the user copied before ✓";
const std::string kSelected = "teh quick fox";
const std::string kRefined = "The quick fox.";
// The overlay's saved place: 300, 200 from the second output's corner.
const std::string kSettings = R"({"schema_version": 20, "model": "tiny",
  "overlay.placement": {"x": 300, "y": 200, "monitor": {"name": "headless", "origin": [1280, 0]}}})";

void swaymsg(const std::string& command) {
  int status = 0;
  sh("swaymsg " + desktop::quote(command) + " >/dev/null", &status);
  ASSERT_EQ(status, 0) << command;
}

// F9 is bound to the dictation key and F10 to the Transform key, as the
// README shows.
void bind_keys() {
  const std::string exe = desktop::quote(QUOR_EXECUTABLE);
  for (const auto& [key, flag] : {std::pair{"F9", "--hotkey"}, std::pair{"F10", "--transform-hotkey"}}) {
    swaymsg(std::string("bindsym --no-repeat ") + key + " exec " + exe + " " + flag + " press");
    swaymsg(std::string("bindsym --release ") + key + " exec " + exe + " " + flag + " release");
  }
}

// Two quick taps: each edge starts a process of its own, which hands it to
// the application stamped when the binding ran. A crowded machine stretches
// wtype's pauses and sway's forks, by several hundred milliseconds at two
// cores beside busy loops, so the pauses are short enough to stay inside the
// double tap's 350 ms after stretching, and long enough that no two edges
// share a stamp (the process clock counts 10 ms ticks). A keyboard's taps
// keep their pace whatever the load, so wtype runs ahead of it, as sway does
// (as root; elsewhere nice only warns).
void double_tap() { sh("nice -n -10 wtype -P F9 -s 40 -p F9 -s 40 -P F9 -s 40 -p F9"); }

bool window_visible(const std::string& label) {
  auto v = handle().window_command(label, "is_visible", Json::object());
  return v.ok() && v.value() == Json(true);
}

// The window's page has drawn a frame: on Wayland the compositor paces the
// frames of a surface it shows, so the surface is on screen.
bool drawn(const std::string& label) {
  return page(label, "await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return true;",
              20s) == Json(true);
}

bool recording(bool locked) {
  auto m = handle().state()->machine.lock_take_over();
  auto* r = std::get_if<dictation::Machine::Recording>(&m->phase());
  return r && r->locked == locked;
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
    watch_events({"dictation-error", "audio-cue", "overlay-error"});
    clear_events();
    // The machine forgets the last tap of the case before.
    std::this_thread::sleep_for(600ms);
    desktop::write_file(tmp("user-clip"), kUserClip);
  }
  void TearDown() override { wait_phase<dictation::phase::Idle>(30s); }
  std::shared_ptr<AppState> state;
};

class WaylandDictation : public Dictation, public ::testing::WithParamInterface<wl::Kind> {};

TEST_P(WaylandDictation, HoldingTheBoundKeyDictatesIntoTheFocusedWindowAndTheClipboardComesBack) {
  wl::Target target = wl::start_target(GetParam(), "hold");
  ASSERT_TRUE(target.ready);
  desktop::Child owner = wl::wl_copy(tmp("user-clip"), "text/plain;charset=utf-8");
  // Held for five seconds, as a person holds the key while speaking.
  desktop::Child hold({"wtype", "-P", "F9", "-s", "5000", "-p", "F9"});
  ASSERT_TRUE(desktop::wait_until([] { return recording(false); }, 30s)) << "the hold started no dictation";
  play(fixtures() + "/speech.wav");
  EXPECT_TRUE(recording(false)) << "the dictation ended while the key was still down";
  ASSERT_TRUE(desktop::wait_until([&] { return !hold.running(); }, 10s));
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // A terminal's profile writes the words as typed, without the sentence's
  // capital and full stop.
  const std::string want = GetParam() == wl::Kind::Foot ? "so it was great" : "So it was great.";
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == want; }, 15s))
      << "got: " << target.contents() << "\n" << log_text();
  EXPECT_TRUE(desktop::wait_until([] { return wl::wl_paste("text/plain;charset=utf-8") == kUserClip; }, 10s))
      << wl::wl_paste("text/plain;charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(Targets, WaylandDictation, ::testing::Values(wl::Kind::Gtk, wl::Kind::Foot),
                         [](const auto& info) { return std::string(wl::kind_name(info.param)); });

TEST_F(Dictation, ADoubleTapOfTheBoundKeyLocksTheDictationAndAnotherDeliversIt) {
  wl::Target target = wl::start_target(wl::Kind::Gtk, "tap");
  ASSERT_TRUE(target.ready);
  // wtype's pauses are its own and sway forks each binding's command when it
  // gets to it: on a crowded machine the second press can reach the
  // compositor past the double tap's bound, and then the two taps were two
  // single taps (which start nothing, or while locked do nothing). A user
  // taps again; so does the test, once those taps are through.
  bool locked = false;
  for (int attempt = 1; attempt <= 3 && !locked; ++attempt) {
    double_tap();
    locked = desktop::wait_until([] { return recording(true); }, 15s);
    if (!locked) {
      std::cerr << "double tap " << attempt << " locked no dictation; tapping again\n";
      ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));
    }
  }
  ASSERT_TRUE(locked) << "three double taps locked no dictation";
  play(fixtures() + "/speech.wav");
  // Hands-free: no key is down and it still records; nothing is pasted yet.
  EXPECT_TRUE(recording(true));
  EXPECT_EQ(target.contents(), "");
  bool delivered = false;
  for (int attempt = 1; attempt <= 3 && !delivered; ++attempt) {
    double_tap();
    delivered = desktop::wait_until([] { return !recording(true); }, 15s);
    if (!delivered) std::cerr << "double tap " << attempt << " did not end the dictation; tapping again\n";
  }
  ASSERT_TRUE(delivered) << "three double taps did not end the locked dictation";
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 15s))
      << "got: " << target.contents();
}

std::vector<std::uint8_t> random_png(std::size_t n) {
  std::vector<std::uint8_t> s(n);
  std::mt19937 rng(11);
  for (auto& c : s) c = static_cast<std::uint8_t>(rng());
  const char sig[] = "\x89PNG\r\n\x1a\n";
  std::copy(sig, sig + 8, s.begin());
  return s;
}

TEST_F(Dictation, TheUsersClipboardOfSeveralTypesOneOf20MbComesBackWhole) {
  wl::Target target = wl::start_target(wl::Kind::Gtk, "types");
  ASSERT_TRUE(target.ready);
  // Another program's clipboard: text, a 20 MB image and a type of its own.
  const auto image = random_png(20 * 1000 * 1000);
  const std::string note("note\0with nul", 13);
  auto other = platform::wayland::WaylandClipboard::open();
  ASSERT_TRUE(other.ok()) << other.error();
  using platform::ClipboardItemSnapshot;
  platform::ClipboardSnapshot theirs{{ClipboardItemSnapshot{
      {{"text/plain;charset=utf-8", {kUserClip.begin(), kUserClip.end()}},
       {"image/png", image},
       {"application/x-quor-note", {note.begin(), note.end()}}}}}};
  ASSERT_TRUE(other.value()->restore(theirs).ok());
  auto offered = [](const std::string& type) {
    auto types = wl::wl_types();
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  ASSERT_TRUE(desktop::wait_until([&] { return offered("application/x-quor-note"); }, 10s));

  desktop::Child hold({"wtype", "-P", "F9", "-s", "5000", "-p", "F9"});
  ASSERT_TRUE(desktop::wait_until([] { return recording(false); }, 30s)) << "the hold started no dictation";
  play(fixtures() + "/speech.wav");
  ASSERT_TRUE(desktop::wait_until([&] { return !hold.running(); }, 10s));
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 15s))
      << "got: " << target.contents() << "\n" << log_text();
  // Every type is offered again, byte for byte.
  EXPECT_TRUE(desktop::wait_until([] { return wl::wl_paste("text/plain;charset=utf-8") == kUserClip; }, 30s))
      << wl::wl_paste("text/plain;charset=utf-8");
  EXPECT_EQ(wl::wl_paste("application/x-quor-note"), note);
  const std::string png = wl::wl_paste("image/png");
  EXPECT_TRUE(std::vector<std::uint8_t>(png.begin(), png.end()) == image)
      << "the 20 MB image came back with " << png.size() << " bytes";
}

TEST(Panels, TheOverlayStandsAtItsSavedPlaceOnTheSecondOutput) {
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
  ASSERT_TRUE(desktop::wait_until([] { return window_visible("overlay"); }, 20s));
  ASSERT_TRUE(drawn("overlay"));
  auto frame = handle().window_command("overlay", "frame", Json::object());
  ASSERT_TRUE(frame.ok()) << frame.error();
  const int width = frame.value()["width"].get<int>(), height = frame.value()["height"].get<int>();
  // The overlay is all that the second output shows, inside the saved frame.
  std::optional<wl::Box> box;
  EXPECT_TRUE(desktop::wait_until(
      [&] {
        box = wl::painted("HEADLESS-2");
        return box && box->x >= 300 && box->y >= 200 && box->x + box->width <= 300 + width &&
               box->y + box->height <= 200 + height;
      },
      20s))
      << "on the second output: " << (box ? testing::PrintToString(*box) : "nothing") << ", the overlay "
      << width << "x" << height << " belongs at +300+200";
}

TEST(Panels, TheAgentReplyPanelComesUpWithoutTakingTheKeyboard) {
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
  wl::Target target = wl::start_target(wl::Kind::Gtk, "reply");
  ASSERT_TRUE(target.ready);
  const char* dir = std::getenv("TMPDIR");
  ASSERT_NE(dir, nullptr);
  test::AgentSessionProducer producer(handle(), std::filesystem::path(dir) / "vantor-agent-companion");
  ASSERT_TRUE(wait_for_page("agent-reply"));
  producer.publish({.session_id = "s-1", .context_label = "wayland", .summary = "Shown without the keys?"});
  ASSERT_TRUE(desktop::wait_until([] { return window_visible("agent-reply"); }, 20s));
  ASSERT_TRUE(drawn("agent-reply"));
  // What the user types still goes to their window.
  sh("wtype typed");
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "typed"; }, 10s)) << "got: " << target.contents();
  EXPECT_EQ(invoke_from("agent-reply", "dismiss_agent_reply", {{"sessionId", "s-1"}})["ok"], true);
}

TEST(Shortcuts, TheTabSaysWhatToBindSinceTheCompositorsBindingsBringTheKeys) {
  ASSERT_TRUE(wait_for_rendered("main"));
  Json settings = invoke_from("main", "get_settings");
  ASSERT_EQ(settings["ok"], Json(true)) << settings;
  EXPECT_EQ(settings["value"]["hotkeySource"], "compositor_bindings");
  // The real page: a pointer of the test would need a seat with one, so the
  // tab is chosen from the page.
  page("main", "location.hash = 'settings'; return true;");
  ASSERT_TRUE(desktop::wait_until(
      [] {
        return page_true("main", "(document.querySelector(\"button.rail-item[data-page='shortcuts']\")?.click(), "
                                 "document.querySelector('[data-setting-id=\"desktop-bindings\"]'))");
      },
      20s));
  const Json text = page("main", "return document.querySelector('.settings-content').innerText;");
  ASSERT_TRUE(text.is_string()) << text;
  for (const char* line : {"vantor-vuzoz --hotkey press", "vantor-vuzoz --hotkey release",
                           "vantor-vuzoz --transform-hotkey press", "vantor-vuzoz --transform-hotkey release"})
    EXPECT_NE(text.get<std::string>().find(line), std::string::npos) << line;
  EXPECT_FALSE(page_true("main", "[...document.querySelectorAll('button')].some((b) => /^Change /.test(b.getAttribute('aria-label') ?? ''))"))
      << "a key capture is offered";
  page("main", "location.hash = ''; return true;");
}

class Transform : public Dictation {
 protected:
  void SetUp() override {
    Dictation::SetUp();
    state->post_process.cloud_consent.set(true);
    state->transform.builtin_review.set({});
    peer().config({{"refined", kRefined}});
    watch_events({"overlay-error"});
    clear_events();
  }
  void TearDown() override {
    EXPECT_TRUE(desktop::wait_until([&] { return !state->transform.running.load(); }, 30s));
    peer().config({{"refined", nullptr}});
    state->transform.builtin_review.set({});
  }
};

TEST_F(Transform, TheBoundKeyRewritesTheSelectionOfAGtkEntryAndKeepsTheClipboard) {
  wl::Target target = wl::start_target(wl::Kind::Gtk, "rewrite", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_TRUE(target.ready);
  desktop::Child owner = wl::wl_copy(tmp("user-clip"), "text/plain;charset=utf-8");
  sh("wtype -P F10 -s 200 -p F10");
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == kRefined; }, 30s))
      << "got: " << target.contents() << ", focused: " << wl::focused_title().value_or("nothing") << "\n"
      << log_text();
  EXPECT_TRUE(desktop::wait_until([] { return wl::wl_paste("text/plain;charset=utf-8") == kUserClip; }, 10s))
      << wl::wl_paste("text/plain;charset=utf-8");
  EXPECT_TRUE(seen("overlay-error", "").empty()) << seen_events().dump();
}

TEST_F(Transform, WithReviewThePanelComesUpWithoutTakingTheFocusAndAcceptPastes) {
  state->transform.builtin_review.set({{"refine", true}});
  wl::Target target = wl::start_target(wl::Kind::Gtk, "review", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_TRUE(target.ready);
  sh("wtype -P F10 -s 200 -p F10");
  ASSERT_TRUE(desktop::wait_until([] { return window_visible("transform-preview"); }, 30s)) << log_text();
  ASSERT_TRUE(drawn("transform-preview"));
  EXPECT_EQ(wl::focused_title(), target.title) << "the panel took the focus";
  EXPECT_EQ(target.contents(), kSelected) << "nothing is pasted before the review";
  Json accepted = invoke_from("transform-preview", "accept_transform_preview");
  ASSERT_EQ(accepted["ok"], Json(true)) << accepted;
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == kRefined; }, 30s)) << "got: " << target.contents();
  EXPECT_TRUE(desktop::wait_until([] { return !window_visible("transform-preview"); }, 10s));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {"--wayland", "--pulse", "--keyring"};
  options.settings_json = quor::kSettings;
  options.before_start = [] {
    // The companion's second base folder lies in this session, away from
    // the machine's shared /tmp/vantor-agent-companion.
    const std::string tmp = quor::desktop::session_dir() + "/tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    quor::bind_keys();
  };
  return quor::desktop::app::run_tests(argc, argv, std::move(options));
}
