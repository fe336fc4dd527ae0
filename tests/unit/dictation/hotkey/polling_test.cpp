// The hotkey polling loop, one poll at a time, against a key monitor fed by
// the test and a machine whose steps are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/app_state.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "support/test_shell.h"

namespace quor::hotkey {
namespace {

using namespace std::chrono_literals;

std::uint16_t code(const char* token) { return find_key(token)->key_code; }

class Polling : public ::testing::Test {
 public:
  void SetUp() override {
    state->hotkey.key_monitor = monitor;
    monitor->set_active(true);
    polling_hooks().run_effects = [this](shell::AppHandle&, AppState&, dictation::Step s) {
      for (const auto& e : s.effects) effects.emplace_back(dictation::effect_name(e));
    };
    polling_hooks().end_background = [this](shell::AppHandle&, std::uint64_t g, dictation::BackgroundEndReason r) {
      ended.emplace_back(g, r);
    };
    (void)dictation::step(*state, dictation::event::ModelState::ready());
  }
  void TearDown() override { polling_hooks() = {}; }
  std::optional<std::chrono::milliseconds> poll(std::chrono::milliseconds at) {
    return poll_once(app, *state, ps, Clock::TimePoint{} + 10s + at);
  }
  void down(const char* token, bool d = true) {
    monitor->set_key_down(code(token), d);
    monitor->wake();
  }
  // A key the listener saw move at that time (on the polls' time line).
  void moved(const char* token, bool d, std::chrono::milliseconds at) {
    monitor->set_key_down(code(token), d, Clock::TimePoint{} + 10s + at);
    monitor->wake();
  }

  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<KeyMonitor> monitor = std::make_shared<KeyMonitor>();
  test::TestApp app{state};
  PollState ps;
  std::vector<std::string> effects;
  std::vector<std::pair<std::uint64_t, dictation::BackgroundEndReason>> ended;
};

TEST(KeyMonitorState, PhysicalStateWithAndWithoutTheListener) {
  KeyMonitor m;
  const std::vector<std::uint16_t> alt{code("AltRight")};
  const std::vector<std::uint16_t> chord{code("ControlLeft"), code("KeyD")};
  std::set<std::uint16_t> down;
  m.set_key_state_query([&](std::uint16_t c) { return down.count(c) > 0; });
  struct Row {
    std::vector<const char*> pressed;
    std::uint8_t alt_active, chord_active, alt_query, chord_query;
  };
  const Row rows[] = {
      {{}, 0, 0, 0, 0},
      {{"AltRight"}, 3, 0, 3, 0},
      {{"AltRight", "ShiftLeft"}, 2, 0, 3, 0},  // extra keys are seen only by the listener
      {{"ControlLeft"}, 0, 1, 0, 1},
      {{"ControlLeft", "KeyD"}, 0, 3, 0, 3},
  };
  for (const Row& r : rows) {
    down.clear();
    for (const char* t : r.pressed) down.insert(code(t));
    m.clear_pressed();
    for (auto c : down) m.set_key_down(c, true);
    m.set_active(true);
    EXPECT_EQ(m.physical_state(alt), r.alt_active);
    EXPECT_EQ(m.physical_state(chord), r.chord_active);
    m.set_active(false);
    EXPECT_EQ(m.physical_state(alt), r.alt_query);
    EXPECT_EQ(m.physical_state(chord), r.chord_query);
  }
  EXPECT_EQ(m.physical_state({}), 0);
}

TEST_F(Polling, HoldingASingleModifierStartsOnlyAfterTheHoldTime) {
  down("AltRight");
  poll(0ms);
  poll(200ms);
  EXPECT_TRUE(effects.empty());
  poll(300ms);
  EXPECT_EQ(effects, std::vector<std::string>{"begin_capture"});

  // With another key it is a shortcut, not the hotkey.
  effects.clear();
  state = std::make_shared<AppState>();
  app.set_state(state);
  SetUp();
  monitor->clear_pressed();
  state->hotkey.recording_mode_enabled = false;
  down("AltRight");
  down("KeyQ");
  for (auto at : {0ms, 300ms, 600ms}) poll(at);
  EXPECT_TRUE(effects.empty());
}

TEST_F(Polling, TriggerSamples) {
  // A double tap of the default trigger locks a recording.
  for (auto [at, d] : {std::pair{0ms, true}, {40ms, false}, {100ms, true}}) {
    down("AltRight", d);
    poll(at);
  }
  EXPECT_EQ(effects, std::vector<std::string>{"begin_capture"});
  auto machine = state->machine.lock_take_over();
  auto* st = std::get_if<dictation::phase::Starting>(&machine->phase());
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->locked);
}

TEST_F(Polling, SwitchedOffTheTriggerForgetsAHalfTap) {
  down("AltRight");
  poll(0ms);
  down("AltRight", false);
  poll(40ms);
  EXPECT_TRUE(state->machine.lock_take_over()->last_tap().has_value());
  state->hotkey.recording_mode_enabled = false;
  poll(60ms);
  EXPECT_FALSE(state->machine.lock_take_over()->last_tap().has_value());
}

// A poller that got to run late: every key change since its last poll is
// a sample at the change's own time, so holds and tap gaps are measured by
// when the keys moved, and a press that is over by the poll still counts.
TEST_F(Polling, KeyChangesBetweenTwoPollsAreSampledAtTheirOwnTimes) {
  using Moves = std::vector<std::pair<std::chrono::milliseconds, bool>>;
  struct Row {
    const char* what;
    Moves right_alt;
    std::vector<std::string> want;
    bool locked;
  };
  const Row rows[] = {
      {"a double tap", {{10ms, true}, {90ms, false}, {190ms, true}, {270ms, false}}, {"begin_capture"}, true},
      {"a hold that began long before the poll", {{10ms, true}}, {"begin_capture"}, false},
      {"a 190 ms tap", {{10ms, true}, {200ms, false}}, {}, false},
      {"two taps 500 ms apart", {{10ms, true}, {90ms, false}, {590ms, true}, {670ms, false}}, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    state = std::make_shared<AppState>();
    app.set_state(state);
    SetUp();
    monitor->clear_pressed();
    ps = PollState{};
    effects.clear();
    poll(0ms);
    for (auto [at, d] : r.right_alt) moved("AltRight", d, at);
    poll(1000ms);
    EXPECT_EQ(effects, r.want);
    auto machine = state->machine.lock_take_over();
    if (auto* st = std::get_if<dictation::phase::Starting>(&machine->phase())) EXPECT_EQ(st->locked, r.locked);
  }
}

// The compositor's bindings: each edge comes late, by its own amount, with
// the time its binding fired. Holds and tap gaps are those of the stamps.
TEST_F(Polling, BoundEdgesCountAtTheirStampsHoweverLateTheyCome) {
  struct Edge {
    bool pressed;
    std::chrono::milliseconds stamp, arrival;
  };
  struct Row {
    const char* what;
    std::vector<Edge> edges;
    std::vector<std::string> want;
    bool locked;
    std::optional<dictation::TeardownMode> stop;
  };
  const Row rows[] = {
      {"a double tap whose second press came 360 ms late, after its release",
       {{true, 0ms, 100ms}, {false, 80ms, 250ms}, {true, 200ms, 560ms}, {false, 280ms, 520ms}},
       {"begin_capture"},
       true,
       std::nullopt},
      {"an 80 ms tap, its press 300 ms late and its release 540 ms",
       {{true, 0ms, 300ms}, {false, 80ms, 620ms}},
       {},
       false,
       std::nullopt},
      {"a hold, its release late",
       {{true, 0ms, 250ms}, {false, 2000ms, 2600ms}},
       {"begin_capture"},
       false,
       dictation::TeardownMode::Stop},
      // Read as a hold once the hold-back had passed the hold time: the
      // release, when it comes, says it was a tap.
      {"a 50 ms tap whose release came 4.8 s late, beyond the hold-back",
       {{true, 0ms, 300ms}, {false, 50ms, 4850ms}},
       {"begin_capture"},
       false,
       dictation::TeardownMode::Cancel},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    state = std::make_shared<AppState>();
    app.set_state(state);
    monitor = std::make_shared<KeyMonitor>();
    SetUp();
    ps = PollState{};
    effects.clear();
    std::size_t next = 0;
    std::vector<Edge> edges = r.edges;
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.arrival < b.arrival; });
    for (auto now = 0ms; now <= 6000ms; now += 20ms) {
      for (; next < edges.size() && edges[next].arrival <= now; ++next)
        feed_bound_edge(*state, BoundKey::Dictation, edges[next].pressed, Clock::TimePoint{} + 10s + edges[next].stamp,
                        Clock::TimePoint{} + 10s + edges[next].arrival);
      poll(now);
    }
    EXPECT_EQ(effects, r.want);
    auto machine = state->machine.lock_take_over();
    if (auto* st = std::get_if<dictation::phase::Starting>(&machine->phase())) {
      EXPECT_EQ(st->locked, r.locked);
      EXPECT_EQ(st->pending_stop, r.stop);
    }
  }
}

TEST_F(Polling, AShortcutPressedAndReleasedBetweenTwoPollsRunsOnce) {
  std::vector<std::string> ran;
  polling_hooks().transform_custom = [&](shell::AppHandle&, const std::string& id) { ran.push_back(id); };
  state->transform.custom_bindings.set({{"ct-k", *HotkeyBinding::from_tokens({"AltLeft", "KeyK"})}});
  poll(0ms);
  moved("AltLeft", true, 10ms);
  moved("KeyK", true, 12ms);
  moved("KeyK", false, 15ms);
  moved("AltLeft", false, 17ms);
  poll(200ms);
  poll(220ms);
  EXPECT_EQ(ran, std::vector<std::string>{"ct-k"});
}

// Every key change wakes the loop: it parks without a time-out unless a rule
// of time needs a poll (a single modifier's hold, a recording's watchdog)
// or no listener reports the keys.
TEST_F(Polling, ParksWithoutATimeOutUnlessARuleOfTimeNeedsAPoll) {
  EXPECT_EQ(poll(0ms), std::nullopt);
  moved("KeyQ", true, 10ms);
  EXPECT_EQ(poll(20ms), std::nullopt) << "a key of no binding";
  moved("KeyQ", false, 30ms);
  // The hotkey alone: woken when its hold time is up, not before.
  moved("AltRight", true, 100ms);
  EXPECT_EQ(poll(150ms), 230ms);
  EXPECT_EQ(poll(379ms), 1ms);
  EXPECT_EQ(poll(380ms), std::nullopt) << "started: its release is a key event";
  EXPECT_EQ(effects, std::vector<std::string>{"begin_capture"});
  (void)dictation::step(*state, dictation::event::CaptureReady<dictation::Capture>{
                                    dictation::Capture{}, Clock::TimePoint{} + 10s + 400ms, 1});
  EXPECT_EQ(poll(500ms), kRecordingPoll) << "the recording's watchdog";
  monitor->set_active(false);
  EXPECT_EQ(poll(600ms), kBusyPoll) << "without the listener the keys are polled";
}

TEST_F(Polling, ARecordingAtItsCapEnds) {
  dictation::Capture capture;
  (void)dictation::step(*state, dictation::event::OverlayToggle{});
  (void)dictation::step(*state, dictation::event::CaptureReady<dictation::Capture>{
                                    std::move(capture), Clock::TimePoint{} + 10s, 1});
  poll(kLocalDurationCap - 1s);
  EXPECT_TRUE(ended.empty());
  poll(kLocalDurationCap);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, 1u);
  EXPECT_EQ(ended[0].second, dictation::BackgroundEndReason::DurationCap);
}

TEST(PollingThread, AKeyEventWakesTheIdleLoopAtOnce) {
  auto state = std::make_shared<AppState>();
  state->hotkey.key_monitor = std::make_shared<KeyMonitor>();
  state->hotkey.key_monitor->set_active(true);
  test::TestApp app{state};
  std::atomic<int> steps{0};
  polling_hooks().run_effects = [&](shell::AppHandle&, AppState&, dictation::Step) { ++steps; };
  (void)dictation::step(*state, dictation::event::ModelState::ready());
  {
    PollingThread t(app, state);
    std::this_thread::sleep_for(300ms);  // parked by now, without a time-out
    const auto pressed = std::chrono::steady_clock::now();
    state->hotkey.key_monitor->set_key_down(find_key("F5")->key_code, true);
    state->hotkey.dictation.set(*HotkeyBinding::from_tokens({"F5"}));
    state->hotkey.key_monitor->wake();
    while (steps == 0 && std::chrono::steady_clock::now() - pressed < 20s) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(steps.load(), 1);
  }
  polling_hooks() = {};
  // What makes it "at once": a park ends on a wake, also one without a
  // time-out, and a wake that came before the park is not lost.
  KeyMonitor monitor;
  std::atomic<bool> returned{false};
  std::thread parked([&] {
    monitor.park(monitor.wakeups());
    returned = true;
  });
  while (!returned) {
    monitor.wake();
    std::this_thread::sleep_for(1ms);
  }
  parked.join();
  const auto seen = monitor.wakeups();
  monitor.wake();
  monitor.park(seen, std::chrono::hours(1));
}

}  // namespace
}  // namespace quor::hotkey

namespace quor::hotkey {
namespace {

using namespace std::chrono_literals;

// The Transform shortcuts' edges and the chords kept from the focused
// application, against a key monitor fed by the test.
class Edges : public ::testing::Test {
 public:
  void SetUp() override {
    state->hotkey.key_monitor = monitor;
    monitor->set_active(true);
    polling_hooks().transform_with_sticky_role = [this](shell::AppHandle&, AppState&) { fired.push_back("transform"); };
    polling_hooks().transform_custom = [this](shell::AppHandle&, const std::string& id) { fired.push_back(id); };
    polling_hooks().accept_preview = [this](shell::AppHandle&) { fired.push_back("accept"); };
    polling_hooks().discard_preview = [this](shell::AppHandle&) { fired.push_back("discard"); };
    state->transform.custom_bindings.set({{"ct-a", *HotkeyBinding::from_tokens({"AltLeft", "Digit1"})},
                                           {"ct-b", *HotkeyBinding::from_tokens({"AltLeft", "ShiftLeft", "Digit1"})}});
  }
  void TearDown() override { polling_hooks() = {}; }
  void press(std::initializer_list<const char*> tokens) {
    monitor->clear_pressed();
    for (const char* t : tokens) monitor->set_key_down(find_key(t)->key_code, true);
  }
  void press_codes(std::initializer_list<std::uint16_t> codes) {
    monitor->clear_pressed();
    for (auto c : codes) monitor->set_key_down(c, true);
  }
  void poll(bool no_synthetic = true) { edges.poll(app, *state, no_synthetic); }

  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<KeyMonitor> monitor = std::make_shared<KeyMonitor>();
  test::TestApp app{state};
  ShortcutEdges edges;
  std::vector<std::string> fired;
};

TEST_F(Edges, AShortcutFiresOnceWhenItBecomesExactlyPressed) {
  press({"ControlLeft", "ShiftLeft"});
  poll();
  press({"ControlLeft", "ShiftLeft", "F12"});
  poll();
  poll();  // held: no second start
  press({"ControlLeft", "ShiftLeft", "F12", "KeyA"});  // an extra key: not exact
  poll();
  press({"ControlLeft", "ShiftLeft", "F12"});
  poll();
  EXPECT_EQ(fired, (std::vector<std::string>{"transform", "transform"}));
}

TEST_F(Edges, WhileTheSystemTypesEdgesAreTakenInButNotActedOn) {
  press({"ControlLeft", "ShiftLeft", "F12"});
  poll(false);
  poll(true);  // still held after the paste: not a new press
  EXPECT_TRUE(fired.empty());
  press({});
  poll();
  press({"ControlLeft", "ShiftLeft", "F12"});
  poll();
  EXPECT_EQ(fired, std::vector<std::string>{"transform"});
}

TEST_F(Edges, WithoutTheListenerOnlyTheFirstOfTwoCompletedShortcutsActs) {
  // The key-state query cannot see extra keys: both custom shortcuts read as
  // exactly pressed at once.
  monitor->set_active(false);
  std::set<std::uint16_t> down;
  monitor->set_key_state_query([&](std::uint16_t c) { return down.count(c) > 0; });
  for (const char* t : {"AltLeft", "ShiftLeft", "Digit1"}) down.insert(find_key(t)->key_code);
  poll();
  EXPECT_EQ(fired, std::vector<std::string>{"ct-a"});
  // A removed Transform's edge is forgotten.
  state->transform.custom_bindings.set({state->transform.custom_bindings.get()[1]});
  poll();
  EXPECT_EQ(edges.pressed_by_owner.size(), 1u);
  EXPECT_EQ(edges.pressed_by_owner.count("ct-b"), 1u);
}

TEST_F(Edges, PreviewChordsAndTheSwallowList) {
  const auto transform = state->hotkey.transform.get().key_codes();
  const auto custom_a = find_key("AltLeft")->key_code;
  poll();
  const std::vector<std::vector<std::uint16_t>> shortcuts{
      transform, {custom_a, find_key("Digit1")->key_code},
      state->transform.custom_bindings.get()[1].binding.key_codes()};
  EXPECT_EQ(monitor->swallow_bindings(), shortcuts);
  // Without a preview the chords do nothing.
  press_codes({58, kReturnCode});
  poll();
  EXPECT_TRUE(fired.empty());

  state->transform.pending_preview.set(transform::PendingPreview{"text", "result", "id", "en"});
  press({});
  poll();
  auto with_chords = shortcuts;
  with_chords.insert(with_chords.end(), {{58, 36}, {61, 36}, {58, 53}, {61, 53}});
  EXPECT_EQ(monitor->swallow_bindings(), with_chords);
  press_codes({61, kReturnCode});
  poll();
  poll();  // held: accepted once
  press_codes({58, find_key("ShiftLeft")->key_code, kReturnCode});  // Option+Shift+Return: nothing
  poll();
  press_codes({58, kEscapeCode});
  poll();
  EXPECT_EQ(fired, (std::vector<std::string>{"accept", "discard"}));

  // While a preview action runs, the chords are swallowed but not acted on.
  state->transform.preview_action_running = true;
  press({});
  poll();
  press_codes({58, kReturnCode});
  poll();
  EXPECT_EQ(fired.size(), 2u);

  // While the system types its own keys nothing is swallowed...
  poll(false);
  EXPECT_TRUE(monitor->swallow_bindings().empty());
  // ...unless a Transform runs: then its shortcuts, but not the chords.
  state->transform.running = true;
  poll(false);
  EXPECT_EQ(monitor->swallow_bindings(), shortcuts);
}

TEST(KeyMonitorSwallow, AKeyUpIsSwallowedExactlyWhenItsKeyDownWas) {
  KeyMonitor m;
  std::atomic<int> changes{0};
  m.set_swallow_listener([&] { ++changes; });
  m.set_swallow_bindings({{58, kReturnCode}});
  m.set_swallow_bindings({{58, kReturnCode}});  // unchanged: not reported again
  EXPECT_EQ(changes.load(), 1);
  const std::uint16_t shift = find_key("ShiftLeft")->key_code;

  m.set_key_down(58, true);
  EXPECT_TRUE(m.key_down(kReturnCode));
  EXPECT_TRUE(m.key_down(kReturnCode));  // auto-repeat judged the same way
  m.set_swallow_bindings({});            // the list changes while Return is held
  EXPECT_TRUE(m.key_up(kReturnCode));

  m.set_swallow_bindings({{58, kReturnCode}});
  m.set_key_down(shift, true);  // three keys down: not the chord
  EXPECT_FALSE(m.key_down(kReturnCode));
  EXPECT_FALSE(m.key_up(kReturnCode));
  m.set_key_down(shift, false);

  // Return held first, then Option: Return's key-down was judged alone.
  m.set_key_down(58, false);
  EXPECT_FALSE(m.key_down(kReturnCode));
  m.set_key_down(58, true);
  EXPECT_FALSE(m.key_up(kReturnCode));

  // After the listener lost track, a held key counts as up.
  EXPECT_TRUE(m.key_down(kReturnCode));
  m.clear_pressed();
  EXPECT_FALSE(m.key_up(kReturnCode));
  EXPECT_EQ(m.physical_state({58}), 0);
}

}  // namespace
}  // namespace quor::hotkey
