// Global keys on a virtual desktop: xdotool presses keys while another
// application has the focus; the X11 listener, the polling thread and the
// dictation machine turn them into dictation starts and stops, and keep the
// Transform shortcuts from the focused window (an xterm that records every
// byte it receives).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "platform/linux/x11_key_monitor.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/targets.h"
#include "support/test_shell.h"

namespace quor::hotkey {
namespace {

using namespace std::chrono_literals;

// The dictation flow's stand-in: a capture that is ready at once and a
// finisher that ends at once, so only the keys decide the phases.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    state->hotkey.key_monitor = monitor;
    monitor->set_key_state_query(platform::x11::x11_key_state_query());
    auto l = platform::x11::X11KeyListener::start(monitor);
    ASSERT_TRUE(l.ok()) << l.error();
    listener = std::move(l.value());
    ASSERT_TRUE(monitor->active());
    polling_hooks().run_effects = [this](shell::AppHandle&, AppState& st, dictation::Step step) {
      for (auto& e : step.effects) {
        std::lock_guard lk(mu);
        if (auto* b = std::get_if<dictation::effect::BeginCapture>(&e)) {
          seen.push_back(b->locked ? "start-locked" : "start");
          (void)dictation::step(st, dictation::event::CaptureReady<dictation::Capture>{
                                        dictation::Capture{}, Clock::TimePoint(Clock::Duration(0)) + 1h, b->generation});
        } else if (auto* t = std::get_if<dictation::effect::Teardown<dictation::Capture>>(&e)) {
          seen.push_back("stop");
          (void)dictation::step(st, dictation::event::Finished{t->generation});
        }
      }
    };
    polling_hooks().transform_with_sticky_role = [this](shell::AppHandle&, AppState&) {
      std::lock_guard lk(mu);
      seen.push_back("transform");
    };
    polling_hooks().transform_custom = [this](shell::AppHandle&, const std::string& id) {
      std::lock_guard lk(mu);
      seen.push_back(id);
    };
    (void)dictation::step(*state, dictation::event::ModelState::ready());
    polling = std::make_unique<PollingThread>(app, state);
  }
  void TearDown() override {
    polling.reset();
    listener.reset();
    polling_hooks() = {};
  }
  std::vector<std::string> effects() {
    std::lock_guard lk(mu);
    return seen;
  }
  void clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }
  bool wait_for(const std::vector<std::string>& want, std::chrono::milliseconds limit = 30s) {
    return desktop::wait_until([&] { return effects() == want; }, limit);
  }
  // Lets the machine forget the last tap before the next case.
  void settle() { std::this_thread::sleep_for(600ms); }
  void xdotool(const std::string& args) {
    int status = 0;
    desktop::sh("xdotool " + args, &status);
    ASSERT_EQ(status, 0) << args;
  }
  // The physical right Alt key by its keycode: xdotool given the keysym
  // Alt_R also presses the left Alt key to make the modifier state it wants.
  static std::string ralt() {
    return std::to_string(*platform::x11::KeyMap().keycode(find_key("AltRight")->key_code));
  }
  // Two taps as long as a person's, played by the server's clock.
  static void double_tap() {
    const auto k = static_cast<unsigned>(std::stoul(ralt()));
    desktop::play_keys({{k, true}, {k, false, 80ms}, {k, true, 100ms}, {k, false, 80ms}});
  }
  bool phase_is_idle() {
    auto m = state->machine.lock_take_over();
    return std::holds_alternative<dictation::phase::Idle>(m->phase());
  }
  // The last tap of the trigger key the machine took in.
  std::optional<Clock::TimePoint> last_tap() { return state->machine.lock_take_over()->last_tap(); }
  // The machine has taken in a press of the trigger key after `before` and
  // its release: every sample with the key down is behind us, so whatever
  // the press was to start has started.
  bool press_taken(const std::optional<Clock::TimePoint>& before) {
    auto m = state->machine.lock_take_over();
    return m->last_tap() && m->last_tap() != before && !m->trigger_down();
  }
  // Right Alt held alone well past the 280 ms the machine asks for (the hold
  // is measured from the first sample, which a loaded machine may take
  // late): a dictation starts, and stops at the release.
  void hold_dictates() {
    xdotool("keydown " + ralt() + " sleep 0.6");
    EXPECT_TRUE(wait_for({"start"})) << testing::PrintToString(effects());
    xdotool("keyup " + ralt());
    EXPECT_TRUE(wait_for({"start", "stop"})) << testing::PrintToString(effects());
    EXPECT_TRUE(desktop::wait_until([&] { return phase_is_idle(); }, 30s));
  }

  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<KeyMonitor> monitor = std::make_shared<KeyMonitor>();
  test::TestApp app{state};
  std::unique_ptr<platform::x11::X11KeyListener> listener;
  std::unique_ptr<PollingThread> polling;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(Keys, RightAltHeldStartsAndItsReleaseStopsOnlyWhenHeldAlone) {
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "hold");
  hold_dictates();
  settle();
  clear();

  // Short presses well under the 280 ms, since a crowded machine may stretch
  // xdotool's own pauses: a brief hold, and Right Alt as part of a shortcut
  // with the other key pressed at once.
  auto before = last_tap();
  desktop::play_keys({{static_cast<unsigned>(std::stoul(ralt())), true},
                      {static_cast<unsigned>(std::stoul(ralt())), false, 100ms}});
  ASSERT_TRUE(desktop::wait_until([&] { return press_taken(before); }, 30s));
  settle();
  EXPECT_TRUE(effects().empty()) << testing::PrintToString(effects());

  before = last_tap();
  xdotool("keydown " + ralt() + " keydown 24 sleep 0.4 keyup 24 keyup " + ralt());
  ASSERT_TRUE(desktop::wait_until([&] { return press_taken(before); }, 30s));
  settle();
  EXPECT_TRUE(effects().empty()) << testing::PrintToString(effects());
}

TEST_F(Keys, ADoubleTapLocksAndAnotherDoubleTapStops) {
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "tap");
  // The first synthetic key on a fresh server switches the keyboard device;
  // the taps below are timed, so that happens before them.
  xdotool("key shift");
  settle();
  // Taps as long as a person's: the loop samples the keys, it does not
  // count events. The server stamps each key when it gets to it, so on a
  // crowded machine its own pauses can stretch the two taps past the double
  // tap's bound, and then they were two single taps (which start nothing,
  // or while locked do nothing). A user taps again; so does the test, once
  // those taps are taken in.
  auto tap_until = [&](const std::vector<std::string>& want) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto had = effects();
      const auto before = last_tap();
      double_tap();
      if (wait_for(want, 10s)) return true;
      if (!desktop::wait_until([&] { return press_taken(before); }, 30s)) return false;
      settle();
      // Only taps that did nothing are tapped again.
      if (effects() != had) return effects() == want;
      std::cerr << "double tap " << attempt << " did nothing; tapping again\n";
    }
    return false;
  };
  EXPECT_TRUE(tap_until({"start-locked"})) << testing::PrintToString(effects());
  // Locked: once the second tap's release is taken in, no key is held and
  // it still records.
  EXPECT_TRUE(desktop::wait_until([&] { return !state->machine.lock_take_over()->trigger_down(); }, 30s));
  settle();
  EXPECT_FALSE(phase_is_idle());
  EXPECT_TRUE(tap_until({"start-locked", "stop"})) << testing::PrintToString(effects());
}

// Alt+Escape is the window manager's (openbox lowers the window): the keys
// released while it holds the keyboard, in either order, are up for us too,
// and the next hold of the hotkey dictates.
TEST_F(Keys, AfterAWindowManagerChordTheHotkeyStillDictates) {
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "wm-chord");
  const std::string lalt = std::to_string(*platform::x11::KeyMap().keycode(find_key("AltLeft")->key_code));
  struct Chord {
    const char* name;
    std::string keys;
  } chords[] = {
      {"Left Alt let go before Escape", "keydown " + lalt + " keydown Escape keyup " + lalt + " keyup Escape"},
      {"Right Alt let go before Escape", "keydown " + ralt() + " keydown Escape keyup " + ralt() + " keyup Escape"},
      {"Escape let go first", "keydown " + lalt + " keydown Escape keyup Escape keyup " + lalt},
  };
  for (const auto& c : chords) {
    SCOPED_TRACE(c.name);
    clear();
    xdotool(c.keys);
    settle();
    EXPECT_TRUE(effects().empty()) << testing::PrintToString(effects());
    ASSERT_TRUE(desktop::activate(term.window));
    hold_dictates();
    settle();
  }
}

TEST_F(Keys, WithAGermanLayoutRightAltIsAltGrAndStillTheHotkey) {
  desktop::sh("setxkbmap de");
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "de");
  // The physical right Alt key, which this layout makes AltGr; the layout
  // also puts AltGr on another keycode, which is not that key.
  const std::string kc = ralt();
  ASSERT_TRUE(desktop::wait_until([&] { return desktop::sh("xmodmap -pke").find("= ISO_Level3_Shift") != std::string::npos; }, 30s));
  xdotool("keydown " + kc + " sleep 0.6");
  EXPECT_TRUE(wait_for({"start"})) << testing::PrintToString(effects());
  xdotool("keyup " + kc);
  EXPECT_TRUE(wait_for({"start", "stop"})) << testing::PrintToString(effects());
  settle();
  clear();
  // Typing "@" (AltGr+Q) starts nothing, and the character arrives.
  const auto before = last_tap();
  xdotool("keydown " + kc + " keydown 24 sleep 0.4 keyup 24 keyup " + kc);
  ASSERT_TRUE(desktop::wait_until([&] { return press_taken(before); }, 30s));
  settle();
  EXPECT_TRUE(effects().empty()) << testing::PrintToString(effects());
  EXPECT_TRUE(desktop::wait_until([&] { return term.contents().find('@') != std::string::npos; }, 30s))
      << term.contents();
  desktop::sh("setxkbmap us");
}

TEST_F(Keys, TransformShortcutsAreKeptFromTheFocusedWindowOthersReachIt) {
  state->transform.custom_bindings.set({{"ct-k", *HotkeyBinding::from_tokens({"AltLeft", "KeyK"})}});
  // As a saved shortcut does, the change wakes the poller, which hands the
  // chords over; the listener grabs them.
  monitor->unpark();
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "swallow");
  ASSERT_TRUE(desktop::wait_until([&] { return monitor->swallow_in_force().size() == 2; }, 30s));
  // Pressed as xdotool presses them, down and up again at once.
  xdotool("key alt+k");
  xdotool("key ctrl+shift+F12");
  xdotool("key alt+j");  // not bound: reaches the terminal
  xdotool("key ctrl+F12");
  xdotool("type z");
  ASSERT_TRUE(desktop::wait_until([&] { return term.contents().find('z') != std::string::npos; }, 30s))
      << term.contents();
  const std::string got = term.contents();
  EXPECT_EQ(got.find("\xC3\xAB"), std::string::npos) << testing::PrintToString(got);  // Alt+K: "ë"
  EXPECT_EQ(got.find("24;6~"), std::string::npos) << testing::PrintToString(got);  // Ctrl+Shift+F12
  // Alt+J as the terminal writes it with its eighth bit set: "ê".
  EXPECT_NE(got.find("\xC3\xAA"), std::string::npos) << testing::PrintToString(got);
  EXPECT_NE(got.find("24;5~"), std::string::npos) << testing::PrintToString(got);  // Ctrl+F12
  EXPECT_TRUE(desktop::wait_until([&] { return effects() == std::vector<std::string>{"ct-k", "transform"}; }, 30s))
      << testing::PrintToString(effects());

  // NumLock on does not defeat the grab.
  xdotool("key Num_Lock");
  xdotool("key alt+k type y");
  ASSERT_TRUE(desktop::wait_until([&] { return term.contents().find('y') != std::string::npos; }, 30s));
  EXPECT_EQ(term.contents().find("\xC3\xAB"), std::string::npos) << testing::PrintToString(term.contents());
  xdotool("key Num_Lock");
}

// A poller held up while the keys move (here by the machine's lock, which
// its first step takes) still takes in a chord that is over by then, and a
// double tap by the gap between the presses, not by when it got to run.
TEST_F(Keys, KeysThatMovedWhileThePollerWasHeldUpCountAtTheirOwnTimes) {
  state->transform.custom_bindings.set({{"ct-k", *HotkeyBinding::from_tokens({"AltLeft", "KeyK"})}});
  monitor->unpark();  // as a saved shortcut wakes the poller
  desktop::Target term = desktop::start_target(desktop::TargetKind::Xterm, "late");
  ASSERT_TRUE(desktop::wait_until([&] { return monitor->swallow_in_force().size() == 2; }, 30s));
  xdotool("key shift");  // the server's first synthetic key switches the keyboard
  settle();
  {
    auto held = state->machine.lock_take_over();
    xdotool("key alt+k");
    double_tap();
    xdotool("type z");
    // Every key has been through the server by the time the last one arrives.
    ASSERT_TRUE(desktop::wait_until([&] { return term.contents().find('z') != std::string::npos; }, 30s))
        << term.contents();
    std::this_thread::sleep_for(500ms);  // the poller's hold-up: several polls' worth
  }
  EXPECT_TRUE(wait_for({"ct-k", "start-locked"})) << testing::PrintToString(effects());
  double_tap();
  EXPECT_TRUE(wait_for({"ct-k", "start-locked", "stop"})) << testing::PrintToString(effects());
}

}  // namespace
}  // namespace quor::hotkey

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {});
  return RUN_ALL_TESTS();
}
