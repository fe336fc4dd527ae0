/*
 * Drives the dictation state machine through tables of events and compares the effects, the
 * handled flag and the phase after each step. The event tables use integer captures and a
 * caller-supplied time in each key sample, so the press and tap limits are tested to the
 * millisecond without waiting. A machine starts unavailable and needs a model state before it can
 * begin, and a dictation then passes through starting, recording and finishing, with reports
 * matched by generation. The last tests run the real capture type through the locked step
 * function, once after a holder failed and once with senders on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "dictation/flow/machine.h"
#include "machine_test_support.h"

using namespace quor;
using namespace quor::dictation;
using namespace quor::dictation::test_support;
using hotkey::RecordingModeGesture;

namespace {

// Captures are plain ids here so that tables of events can be copied.
using M = BasicMachine<int>;

// One row: the event, the effects it yields, its handled flag and, when
// given, the phase afterwards.
struct S {
  // Effects are compared as text, with an empty string for none. An empty phase is not compared,
  // so a row that leaves it out says nothing about where the machine ended up.
  M::Event ev;
  std::string effects;
  bool handled = true;
  std::string phase;
};

// Works on the caller's machine and leaves it in its last state, so a scenario can be split around
// checks of press() or synthetic(). Mismatches do not stop the run; once one step is off, later
// rows may fail as a consequence.
void run(M& m, const std::vector<S>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    M::Step s = m.handle(steps[i].ev);
    EXPECT_EQ(describe<int>(s.effects), steps[i].effects);
    EXPECT_EQ(s.handled, steps[i].handled);
    if (!steps[i].phase.empty()) EXPECT_EQ(describe_phase(m), steps[i].phase);
  }
}

// A single-modifier hotkey sample, a chord hotkey sample, a trigger sample.
M::Event hk(long ms, std::uint8_t physical) { return event::Hotkey{at_ms(ms), true, physical}; }
// A chord acts on its press edge, with no hold time. In all these helpers physical is 3 with
// exactly the keys down, 2 when another key is down as well, 1 when partly released and 0 when
// fully released.
M::Event chord(long ms, std::uint8_t physical) { return event::Hotkey{at_ms(ms), false, physical}; }
// The last flag marks a trigger that contains C or V, whose edges are ignored while synthetic
// input runs.
M::Event tap(long ms, std::uint8_t physical, bool has_c_or_v = false) {
  return event::Trigger{at_ms(ms), RecordingModeGesture::DoubleTap, has_c_or_v, physical};
}
M::Event combo(long ms, std::uint8_t physical) {
  return event::Trigger{at_ms(ms), RecordingModeGesture::Combo, false, physical};
}
// A sample taken while no trigger is configured, which also clears any gesture in progress.
M::Event no_trigger(long ms, std::uint8_t physical) { return event::Trigger{at_ms(ms), std::nullopt, false, physical}; }
M::Event ready(std::uint64_t g, int capture) { return event::CaptureReady<int>{capture, at_ms(0), g}; }
M::Event model_ready() { return event::ModelState::ready(); }

// The model report takes the machine out of its initial Unavailable phase. It uses up no
// generation, so the first dictation in each scenario is g1.
M idle_machine() {
  M m;
  m.handle(model_ready());
  return m;
}

TEST(DictationMachine, StartsUnavailableWithoutGenerations) {
  M m;
  EXPECT_EQ(describe_phase(m), "Unavailable");
  EXPECT_EQ(m.generation(), 0u);
}

// The limit is inclusive: samples at 0 and 280 ms begin a dictation, 0 and 279 ms do not. Time
// alone starts nothing; the machine acts when a sample arrives.
TEST(DictationMachine, SingleModifierMustBeHeld280ms) {
  struct Case {
    const char* name;
    std::vector<S> steps;
  };
  // In the third case the key joining at 100 ms cancels the wait, and the sample at 150 ms counts
  // as a new press. 400 - 150 = 250 ms is too short, 430 - 150 = 280 ms begins. In the fourth, a
  // partial release is enough to stop.
  const std::vector<Case> cases = {
      {"released after 279 ms",
       {{hk(0, 3), ""}, {hk(279, 3), "", true, "Idle"}, {hk(290, 0), ""}, {hk(600, 0), "", true, "Idle"}}},
      {"held 280 ms, push to talk",
       {{hk(0, 3), ""},
        {hk(280, 3), "begin g1", true, "Starting g1"},
        {hk(400, 3), ""},
        {ready(1, 7), "admitted g1", true, "Recording #7 g1"},
        {hk(500, 2), "", true, "Recording #7 g1"},  // another key joining does not stop
        {hk(900, 0), "teardown #7 g1 stop", true, "Finishing g1"},
        {event::Finished{1}, "released g1", true, "Idle"},
        {event::Finished{1}, "", false}}},
      {"another key during the wait cancels",
       {{hk(0, 3), ""}, {hk(100, 2), ""}, {hk(150, 3), ""}, {hk(400, 3), "", true, "Idle"}, {hk(430, 3), "begin g1"}}},
      {"released while starting stops the pending start",
       {{hk(0, 3), ""},
        {hk(300, 3), "begin g1"},
        {hk(320, 1), "", true, "Starting g1 pending=stop"},
        {ready(1, 2), "teardown #2 g1 stop", true, "Finishing g1"}}},
      {"a chord starts on its press edge", {{chord(0, 3), "begin g1"}, {chord(5, 0), "", true, "Starting g1 pending=stop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m = idle_machine();
    run(m, c.steps);
  }
}

TEST(DictationMachine, RefusalsWhileUnavailable) {
  // One refusal for a whole held single-modifier press; the start follows as
  // soon as the model becomes ready while the key is still held.
  M m;
  // The refusal at 280 ms is not repeated at 600 or 700 ms. The model report itself begins
  // nothing, but the hold has long passed its limit, so the next sample at 720 ms does.
  run(m, {{hk(0, 3), ""},
          {hk(280, 3), "start_refused"},
          {hk(600, 3), ""},
          {event::ModelState::unavailable("No model"), "", true, "Unavailable(No model)"},
          {hk(700, 3), ""},
          {model_ready(), "", true, "Idle"},
          {hk(720, 3), "begin g1"}});

  // A chord refuses once per press edge.
  M c;
  // A new refusal needs a release in between. The overlay toggle gives no refusal at all; it is
  // simply not handled.
  run(c, {{chord(0, 3), "start_refused"},
          {chord(10, 3), ""},
          {chord(20, 0), ""},
          {chord(30, 3), "start_refused"},
          {event::OverlayToggle{}, "", false, "Unavailable"}});
}

// The window runs from the first press to the second press, wherever the release between them
// falls.
TEST(DictationMachine, DoubleTapWindowIsInclusive) {
  struct Case {
    long second;
    std::string fires;
  };
  for (const Case& c : {Case{350, "begin g1 locked"}, Case{351, ""}}) {
    SCOPED_TRACE(c.second);
    M m = idle_machine();
    run(m, {{tap(0, 3), ""}, {tap(100, 0), ""}, {tap(c.second, 3), c.fires}});
  }
  // A late second tap becomes the first of a new gesture.
  M m = idle_machine();
  // The press at 351 ms misses the window of the one at 0 and opens its own: 700 - 351 = 349 ms is
  // within 350, so it fires.
  run(m, {{tap(0, 3), ""},
          {tap(100, 0), ""},
          {tap(351, 3), ""},
          {tap(400, 2), ""},  // still down (with another key): no new edge
          {tap(450, 0), ""},
          {tap(700, 3), "begin g1 locked", true, "Starting g1 locked"}});

  // Without a configured trigger the first tap is forgotten.
  M n = idle_machine();
  // The sample without a trigger at 60 ms clears the tap, so the press at 100 ms is a first tap
  // again.
  run(n, {{tap(0, 3), ""}, {tap(50, 0), ""}, {no_trigger(60, 3), ""}, {tap(100, 3), "", true, "Idle"}});

  // A combo fires on its press edge and not again while held.
  M k = idle_machine();
  // The press at 30 ms does fire again after the release, but the dictation is locked and still
  // starting, so it yields no effect.
  run(k, {{combo(0, 3), "begin g1 locked"}, {combo(10, 3), ""}, {combo(20, 0), ""}, {combo(30, 3), ""}});
}

TEST(DictationMachine, TriggerLocksPushToTalk) {
  M m = idle_machine();
  // The chord starts an ordinary push to talk. The taps at 100 and 200 ms then form a double tap
  // while the chord is still held, which locks the recording instead of stopping it.
  run(m, {{chord(0, 3), "begin g1"},
          {ready(1, 5), "admitted g1"},
          {tap(100, 3), ""},
          {tap(150, 0), ""},
          {tap(200, 3), "show_locked", true, "Recording #5 g1 locked"},
      });
  // The press that started it no longer counts as the starting press.
  ASSERT_TRUE(std::holds_alternative<press::Held>(m.press()));
  // With started cleared, the release at 300 ms below is no longer taken for the end of push to
  // talk.
  EXPECT_FALSE(std::get<press::Held>(m.press()).started);
  // Once locked, only the trigger ends it here: the taps at 400 and 500 ms stop the recording,
  // while both the release and the new press of the chord leave it alone.
  run(m, {
          {chord(300, 0), "", true, "Recording #5 g1 locked"},  // the release no longer stops
          {chord(310, 3), "", true},                            // busy: a fresh press cannot stop it
          {chord(320, 0), ""},
          {tap(350, 0), ""},
          {tap(400, 3), ""},
          {tap(450, 0), ""},
          {tap(500, 3), "teardown #5 g1 stop", true, "Finishing g1"}});

  // Locked while still starting: no effect, and the release stops nothing.
  M s = idle_machine();
  // While starting there is no recording to show as locked, so show_locked is left out and the
  // lock is carried over into Recording. The trigger must be released before its next press counts
  // as a stop.
  run(s, {{chord(0, 3), "begin g1"},
          {combo(10, 3), "", true, "Starting g1 locked"},
          {chord(20, 0), "", true, "Starting g1 locked"},
          {ready(1, 3), "admitted g1", true, "Recording #3 g1 locked"},
          {combo(30, 0), ""},
          {combo(40, 3), "teardown #3 g1 stop"}});

  // A second firing while starting locked records the stop.
  M t = idle_machine();
  // With the stop recorded, a cancel comes too late and is not handled, while a further trigger
  // press asks for the same stop again and counts as handled.
  run(t, {{combo(0, 3), "begin g1 locked"},
          {combo(10, 0), ""},
          {combo(20, 3), "", true, "Starting g1 locked pending=stop"},
          {combo(30, 0), ""},
          {event::Cancel{}, "", false},
          {combo(40, 3), "", true}});
}

TEST(DictationMachine, PendingStopsWhileStarting) {
  struct Case {
    const char* name;
    std::vector<S> steps;
  };
  // While a start is pending, whichever of stop and cancel comes first wins and the other is not
  // handled. Shutdown overrides either. The recorded wish is carried out when the capture arrives,
  // or dropped when the start fails.
  const std::vector<Case> cases = {
      {"stop then cancel keeps stop",
       {{event::Stop{}, "", true, "Starting g1 locked pending=stop"},
        {event::Cancel{}, "", false, "Starting g1 locked pending=stop"},
        {ready(1, 9), "teardown #9 g1 stop", true, "Finishing g1"}}},
      {"a later shutdown overrides",
       {{event::Stop{}, ""},
        {event::Cancel{}, "", false},
        {event::Shutdown{}, "", true, "Starting g1 locked pending=shutdown"},
        {ready(1, 9), "teardown #9 g1 shutdown", true, "ShutDown"}}},
      {"cancel first",
       {{event::Cancel{}, "", true, "Starting g1 locked pending=cancel"},
        {event::Stop{}, "", false},
        {ready(1, 4), "teardown #4 g1 cancel", true, "Finishing g1"}}},
      {"failed start with a pending stop",
       {{event::Stop{}, ""}, {event::StartFailed{1}, "start_aborted g1", true, "Idle"}}},
      {"failed start after shutdown", {{event::Shutdown{}, ""}, {event::StartFailed{1}, "", true, "ShutDown"}}},
      {"overlay toggle while starting is ignored", {{event::OverlayToggle{}, "", false, "Starting g1 locked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m = idle_machine();
    // Every case begins from the overlay, so the dictation is locked from the outset and no key
    // release can interfere.
    run(m, {{event::OverlayToggle{}, "begin g1 locked overlay"}});
    run(m, c.steps);
  }
}

TEST(DictationMachine, GenerationsDiscardStaleReports) {
  M m = idle_machine();
  // A report with another generation has no effect, except that a capture must be handed back as a
  // discard even then. The rebase turns g2 into g3, after which reports for g2 are stale although
  // the dictation is the same one.
  run(m, {{event::OverlayToggle{}, "begin g1 locked overlay"},
          {event::StartFailed{2}, "", false},
          {event::StartFailed{1}, "start_aborted g1", true, "Idle"},
          {ready(1, 3), "discard #3", false, "Idle"},
          {event::OverlayToggle{}, "begin g2 locked overlay"},
          {ready(1, 4), "discard #4", false, "Starting g2 locked"},
          {event::Rebase{1}, "", false},
          {event::Rebase{2}, "rebased g3", true, "Starting g3 locked"},
          {ready(2, 5), "discard #5", false},
          {event::EndBackground{2, 0}, "", false},
          {ready(3, 6), "admitted g3", true, "Recording #6 g3 locked"},
          {ready(3, 7), "discard #7", false, "Recording #6 g3 locked"},
          {event::Finished{3}, "", false},
          {event::StartFailed{3}, "", false},
          {event::OverlayToggle{}, "teardown #6 g3 stop", true, "Finishing g3"},
          {event::Finished{2}, "", false},
          {event::Finished{3}, "released g3", true, "Idle"},
          {chord(0, 3), "begin g4"}});
  // Three dictations began, but the rebase used up a number as well.
  EXPECT_EQ(m.generation(), 4u);
}

TEST(DictationMachine, FailedPushToTalkStartNeedsNewPress) {
  M m = idle_machine();
  run(m, {{chord(0, 3), "begin g1"}, {event::StartFailed{1}, "start_aborted g1", true, "Idle"}});
  ASSERT_TRUE(std::holds_alternative<press::Held>(m.press()));
  // The chord still counts as held but no longer as the press that started something. Without
  // this, each further sample of the held chord would try to start again.
  EXPECT_FALSE(std::get<press::Held>(m.press()).started);
  run(m, {{chord(10, 3), "", true, "Idle"},
          {chord(20, 0), ""},
          {chord(30, 3), "begin g2"}});
}

TEST(DictationMachine, BackgroundEnds) {
  struct Case {
    std::uint8_t reason;
    std::string mode;
    bool awaits_release;
  };
  // Reasons 2 and 3 end a dictation on a limit, and afterwards the hotkey must be released before
  // it counts again. An unknown value such as 9 is treated like 3.
  const std::vector<Case> cases = {
      {0, "capture_fault", false}, {1, "worker_failed", false}, {2, "fell_behind", true},
      {3, "duration_cap", true},   {9, "duration_cap", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    M m = idle_machine();
    run(m, {{chord(0, 3), "begin g1"},
            {ready(1, 1), "admitted g1"},
            {combo(5, 3), "show_locked"},  // hands-free, hotkey still held
            {chord(100, 3), ""},
            {event::EndBackground{1, c.reason}, "teardown #1 g1 " + c.mode, true, "Finishing g1"},
            {event::EndBackground{1, c.reason}, "", false},
            {event::Finished{1}, "released g1", true, "Idle"}});
    // Decides whether the chord that is still held may count as a press again.
    EXPECT_EQ(std::holds_alternative<synthetic::AwaitRelease>(m.synthetic()), c.awaits_release);
  }
  // An end that loses to an earlier pending stop changes nothing.
  M m = idle_machine();
  // The pending cancel wins, so the background end is not handled. It must then not leave the
  // hotkey blocked either, which is what the check after it makes sure of.
  run(m, {{chord(0, 3), "begin g1"},
          {event::Cancel{}, ""},
          {event::EndBackground{1, 2}, "", false, "Starting g1 pending=cancel"}});
  EXPECT_TRUE(std::holds_alternative<synthetic::Inactive>(m.synthetic()));
}

TEST(DictationMachine, HeldHotkeyAfterBackgroundEndWaitsForFullRelease) {
  M m = idle_machine();
  // Holding on from 400 to 1300 ms begins nothing, and the partial release at 900 ms does not end
  // the wait. The full release at 1400 ms does, and the hold is then counted afresh: 1500 + 280 =
  // 1780 ms.
  run(m, {{hk(0, 3), ""},
          {hk(280, 3), "begin g1"},
          {ready(1, 1), "admitted g1"},
          {event::EndBackground{1, 2}, "teardown #1 g1 fell_behind"},
          {event::Finished{1}, "released g1", true, "Idle"},
          {hk(400, 3), "", true, "Idle"},
          {hk(800, 3), "", true, "Idle"},
          {hk(900, 1), "", true, "Idle"},  // partly released: still waiting
          {hk(950, 3), "", true, "Idle"},
          {hk(1300, 3), "", true, "Idle"},
          {hk(1400, 0), "", true, "Idle"},
          {hk(1500, 3), ""},
          {hk(1780, 3), "begin g2"}});
  EXPECT_TRUE(std::holds_alternative<synthetic::Inactive>(m.synthetic()));

  // A fully released hotkey at the time of the end leaves presses accepted.
  M r = idle_machine();
  // The release at 10 ms was seen before the end, so there is nothing to wait for.
  run(r, {{combo(0, 3), "begin g1 locked"}, {ready(1, 1), "admitted g1"}, {hk(10, 0), ""},
          {event::EndBackground{1, 3}, "teardown #1 g1 duration_cap"}});
  EXPECT_TRUE(std::holds_alternative<synthetic::Inactive>(r.synthetic()));

  // Ending during synthetic input waits for the release after it.
  M s = idle_machine();
  // The wait asked for by the end of the dictation is kept while synthetic input runs and takes
  // hold once that is over: the chord still down at 10 ms begins nothing, and only the press after
  // the release does.
  run(s, {{chord(0, 3), "begin g1"},
          {ready(1, 1), "admitted g1"},
          {combo(1, 3), "show_locked"},
          {event::SyntheticBegin{}, ""},
          {event::EndBackground{1, 2}, "teardown #1 g1 fell_behind"},
          {event::SyntheticEnd{}, ""},
          {event::Finished{1}, "released g1"},
          {chord(10, 3), "", true, "Idle"},
          {chord(20, 0), ""},
          {chord(30, 3), "begin g2"}});
}

TEST(DictationMachine, SyntheticInputIsIgnored) {
  M m = idle_machine();
  // Begin and end do not nest, so the second begin is not handled and one end is enough. Presses
  // made meanwhile are not saved up: the chord has to be released and pressed again to begin at 60
  // ms.
  run(m, {{event::SyntheticBegin{}, ""},
          {event::SyntheticBegin{}, "", false},
          {chord(0, 3), "", true, "Idle"},
          {hk(10, 3), ""},
          {hk(400, 3), "", true, "Idle"},
          {tap(0, 3, true), ""},  // a C/V trigger has no edge meanwhile
          {tap(10, 0, true), ""},
          {tap(20, 3, true), "", true, "Idle"},
          {combo(30, 3), "", false, "Idle"},  // other triggers fire, but start nothing
          {combo(40, 0), ""},
          {chord(50, 0), ""},
          {event::SyntheticEnd{}, ""},
          {event::SyntheticEnd{}, "", false},
          {chord(60, 3), "begin g1"}});

  // The holder asks for a full release: keys still down after the chord
  // start nothing, even once the synthetic input has ended.
  M w = idle_machine();
  // The true flag makes the end wait for a full release. A partial release at 20 ms is not enough;
  // 0 at 30 ms is.
  run(w, {{event::SyntheticBegin{}, ""},
          {chord(0, 3), "", true, "Idle"},
          {event::SyntheticEnd{true}, ""},
          {chord(10, 3), "", true, "Idle"},
          {chord(20, 1), "", true, "Idle"},
          {chord(30, 0), ""},
          {chord(40, 3), "begin g1"}});

  // Releasing the push-to-talk key during synthetic input still stops.
  M p = idle_machine();
  // Presses are ignored during synthetic input, but this release is not, or the recording would go
  // on after the key was let go.
  run(p, {{chord(0, 3), "begin g1"},
          {ready(1, 2), "admitted g1"},
          {event::SyntheticBegin{}, ""},
          {chord(10, 0), "teardown #2 g1 stop"},
          {event::SyntheticEnd{}, ""}});
}

TEST(DictationMachine, ShutdownFromEveryPhase) {
  struct Case {
    const char* name;
    std::vector<S> setup;
    std::string effects;
    bool handled;
    std::string phase;
  };
  // A start under way cannot shut down at once, since its capture may still arrive and has to be
  // torn down, so the shutdown is recorded as pending. A finishing dictation has already given up
  // its capture and goes straight to ShutDown.
  const std::vector<Case> cases = {
      {"unavailable", {{event::ModelState::unavailable("gone"), ""}}, "", true, "ShutDown"},
      {"idle", {}, "", true, "ShutDown"},
      {"starting", {{chord(0, 3), "begin g1"}}, "", true, "Starting g1 pending=shutdown"},
      {"starting with stop", {{chord(0, 3), "begin g1"}, {event::Stop{}, ""}}, "", true,
       "Starting g1 pending=shutdown"},
      {"recording", {{chord(0, 3), "begin g1"}, {ready(1, 8), "admitted g1"}}, "teardown #8 g1 shutdown", true,
       "ShutDown"},
      {"finishing", {{chord(0, 3), "begin g1"}, {ready(1, 8), "admitted g1"}, {chord(5, 0), "teardown #8 g1 stop"}},
       "", true, "ShutDown"},
      {"shut down", {{event::Shutdown{}, ""}}, "", false, "ShutDown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m = idle_machine();
    run(m, c.setup);
    run(m, {{event::Shutdown{}, c.effects, c.handled, c.phase}});
  }

  // Nothing leaves ShutDown; only a late capture is handed back.
  M m = idle_machine();
  // Hotkey samples still count as handled, though without effect, while the other events are
  // refused. The late capture is the exception that yields an effect, because it must not be kept
  // by the machine.
  run(m, {{event::Shutdown{}, "", true, "ShutDown"},
          {event::Shutdown{}, "", false},
          {model_ready(), "", false},
          {event::OverlayToggle{}, "", false},
          {event::Stop{}, "", false},
          {event::Cancel{}, "", false},
          {event::Finished{0}, "", false},
          {event::StartFailed{0}, "", false},
          {event::Rebase{0}, "", false},
          {event::EndBackground{0, 0}, "", false},
          {chord(0, 3), ""},
          {chord(10, 0), ""},
          {hk(20, 3), ""},
          {hk(400, 3), ""},
          {combo(0, 3), "", false},
          {ready(0, 4), "discard #4", false, "ShutDown"}});
}

TEST(DictationMachine, ModelStateOnlyWhileNoDictation) {
  M m;
  // While a dictation is under way a model report is refused and not remembered: the none sent
  // during the recording does not show after the release, and has to be sent again.
  run(m, {{event::ModelState::unavailable("Model missing"), "", true, "Unavailable(Model missing)"},
          {event::ModelState::not_required(), "", true, "Idle"},
          {event::ModelState::none(), "", true, "Unavailable"},
          {model_ready(), "", true, "Idle"},
          {event::OverlayToggle{}, "begin g1 locked overlay"},
          {event::ModelState::unavailable("x"), "", false, "Starting g1 locked"},
          {ready(1, 1), "admitted g1"},
          {event::ModelState::none(), "", false, "Recording #1 g1 locked"},
          {event::Stop{}, "teardown #1 g1 stop"},
          {event::ModelState::none(), "", false, "Finishing g1"},
          {event::Finished{1}, "released g1"},
          {event::ModelState::none(), "", true, "Unavailable"}});
}

// Rows of the press and trigger rules that the scenarios above do not reach.
TEST(DictationMachine, RemainingPressAndTriggerRows) {
  struct Case {
    const char* name;
    // False starts from a new machine without a model, for the rows about refusals.
    bool from_idle;
    std::vector<S> steps;
  };
  // In the first case the hold began at 0 ms and outlasted the busy machine, so the sample at 400
  // ms begins at once. In the second the hold counts from 10 ms, when exactly the key was down: 10
  // + 280 = 290. In the last, the release at 10 ms falls within synthetic input and does not end
  // the wait, so the one at 30 ms is needed.
  const std::vector<Case> cases = {
      {"a pending press waits out a busy machine and starts once it is idle",
       true,
       {{event::OverlayToggle{}, "begin g1 locked overlay"},
        {ready(1, 1), "admitted g1"},
        {hk(0, 3), ""},
        {hk(300, 3), "", true, "Recording #1 g1 locked"},
        {event::Stop{}, "teardown #1 g1 stop"},
        {hk(350, 3), "", true, "Finishing g1"},
        {event::Finished{1}, "released g1", true, "Idle"},
        {hk(400, 3), "begin g2"}}},
      {"the hold counts from the press with exactly the key",
       true,
       {{hk(0, 2), ""}, {hk(10, 3), ""}, {hk(289, 3), "", true, "Idle"}, {hk(290, 3), "begin g1"}}},
      {"another key on a refused chord makes the next press a new edge",
       false,
       {{chord(0, 3), "start_refused"}, {chord(10, 2), ""}, {chord(20, 3), "start_refused"}}},
      {"a C/V trigger fires while no synthetic input runs",
       true,
       {{tap(0, 3, true), ""}, {tap(50, 0, true), ""}, {tap(100, 3, true), "begin g1 locked"}}},
      {"a trigger edge needs exactly its keys",
       true,
       {{combo(0, 2), "", true, "Idle"}, {combo(10, 0), ""}, {combo(20, 3), "begin g1 locked"}}},
      {"removing the trigger forgets a held trigger key",
       true,
       {{combo(0, 3), "begin g1 locked"},
        {no_trigger(10, 3), ""},
        {combo(20, 3), "", true, "Starting g1 locked pending=stop"}}},
      {"a trigger while unavailable is not handled", false, {{combo(0, 3), "", false, "Unavailable"}}},
      {"a trigger stop that loses to a pending cancel is not handled",
       true,
       {{event::OverlayToggle{}, "begin g1 locked overlay"},
        {event::Cancel{}, ""},
        {combo(0, 3), "", false, "Starting g1 locked pending=cancel"}}},
      {"synthetic input that begins while awaiting release still awaits it",
       true,
       {{chord(0, 3), "begin g1"},
        {ready(1, 1), "admitted g1"},
        {combo(5, 3), "show_locked"},
        {event::EndBackground{1, 2}, "teardown #1 g1 fell_behind"},
        {event::SyntheticBegin{}, ""},
        {chord(10, 0), ""},
        {event::SyntheticEnd{}, ""},
        {event::Finished{1}, "released g1", true, "Idle"},
        {chord(20, 3), "", true, "Idle"},
        {chord(30, 0), ""},
        {chord(40, 3), "begin g2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches give a machine of their own, so no generation or held key carries over from
    // the case before.
    M m = c.from_idle ? idle_machine() : M{};
    run(m, c.steps);
  }

  // A trigger that meets a finishing dictation is not handled and leaves the
  // starting press as it was.
  M f = idle_machine();
  // The chord is held throughout and the stop comes from elsewhere, so the machine is finishing
  // while the press is still down.
  run(f, {{chord(0, 3), "begin g1"},
          {ready(1, 1), "admitted g1"},
          {event::Stop{}, "teardown #1 g1 stop"},
          {combo(10, 3), "", false, "Finishing g1"}});
  ASSERT_TRUE(std::holds_alternative<press::Held>(f.press()));
  // The flag is cleared when the trigger locks a dictation. Here there was nothing left to lock,
  // so it must stay set.
  EXPECT_TRUE(std::get<press::Held>(f.press()).started);
}

// The dictation flow's own instantiation, through the shared state and its
// lock; a holder that failed leaves the lock to be taken over silently.
TEST(DictationStep, TakesOverTheLockAfterAFailedHolder) {
  AppState state;
  Step s = step(state, event::ModelState::ready());
  EXPECT_TRUE(s.handled);
  s = step(state, event::OverlayToggle{});
  ASSERT_EQ(s.effects.size(), 1u);
  EXPECT_EQ(effect_name(s.effects[0]), "begin_capture");
  try {
    // The guard is a local of the try block, so the exception unwinds through it, and that is what
    // marks the lock as poisoned.
    auto g = state.machine.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.machine.is_poisoned());
  Capture capture;
  // A marker: it is checked again on the teardown below to show that the same capture went into
  // the machine and came back out.
  capture.use_cloud = true;
  s = step(state, event::CaptureReady<Capture>{std::move(capture), at_ms(0), 1});
  EXPECT_TRUE(s.handled);
  ASSERT_EQ(s.effects.size(), 1u);
  EXPECT_EQ(effect_name(s.effects[0]), "admitted");
  // Taking over also clears the mark, so later holders find an ordinary lock.
  EXPECT_FALSE(state.machine.is_poisoned());
  s = step(state, event::Cancel{});
  ASSERT_EQ(s.effects.size(), 1u);
  // Points into s, so it is valid only until s is assigned again.
  auto* t = std::get_if<effect::Teardown<Capture>>(&s.effects[0]);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->capture.use_cloud);
  EXPECT_EQ(t->mode, TeardownMode::Cancel);
  EXPECT_EQ(effect_name(s.effects[0]), "teardown");
}

// Senders on many threads: step serialises them, so every dictation that
// began is released once, or is the one still under way.
TEST(DictationStep, SerialisesSendersOnManyThreads) {
  PoisonMutex<Machine> machine;
  (void)step(machine, event::ModelState::ready());
  std::atomic<int> begun{0}, released{0};
  // Takes and drops the lock by itself, so the generation may be out of date by the time it is
  // used. That is harmless here: a stale report is ignored and a stale capture comes back as a
  // discard.
  auto current = [&] { return machine.lock_take_over()->generation(); };
  // Runs on the sending threads after step has returned and so outside its lock, which is why the
  // counters are atomic.
  auto count = [&](const Step& s) {
    for (const auto& e : s.effects) {
      if (std::holds_alternative<effect::BeginCapture>(e)) ++begun;
      if (std::holds_alternative<effect::Released>(e)) ++released;
    }
  };
  std::vector<std::thread> senders;
  senders.emplace_back([&] {
    // The toggle both begins and stops dictations, depending on the phase it meets.
    for (int i = 0; i < 2000; ++i) count(step(machine, event::OverlayToggle{}));
  });
  senders.emplace_back([&] {
    // current() is evaluated as an argument, so its lock is free again before step takes the same
    // one.
    for (int i = 0; i < 2000; ++i) count(step(machine, event::CaptureReady<Capture>{Capture{}, at_ms(i), current()}));
  });
  senders.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) count(step(machine, event::Stop{}));
  });
  senders.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) count(step(machine, event::Finished{current()}));
  });
  // All senders must be done before the totals are compared, or a counted begin could still lack
  // its release.
  for (auto& t : senders) t.join();
  auto m = machine.lock();
  const bool under_way = !std::holds_alternative<phase::Idle>(m->phase());
  // No sender reports a failed start, so a dictation that began can end only through Released. At
  // most one can still be open, because a new one needs an idle machine.
  EXPECT_EQ(begun.load(), released.load() + (under_way ? 1 : 0));
  // Without any rebase, each generation stands for exactly one begin.
  EXPECT_EQ(static_cast<std::uint64_t>(begun.load()), m->generation());
  EXPECT_GT(begun.load(), 0);
}

}  // namespace
