/*
 * Checks how a sync turns the application's state into a shown or hidden window, a cursor policy
 * and a series of announced events. The tests drive the state machine to a phase or set the
 * overlay's flags by hand, ask for a sync, flush the fake desktop, and then read the window and
 * the recorded events and operations. The flush is needed because a sync asked from the test's
 * thread is carried out on the main thread. Order is checked as well: the window is placed before
 * it is shown, and a later sync wins over an earlier one.
 */
#include "overlay_test_support.h"
#include "settings/preferences/hooks.h"
#include "ui/tray/lifecycle.h"

#include <thread>

namespace quor::overlay::testing {
namespace {

using Sync = OverlayTest;

TEST_F(Sync, StateFromPhaseAndTransform) {
  // A running transform overrides the phase, even an unavailable one, but not the lock: a locked
  // recording under a transform reads as "transforming" and is still locked. A locked start counts
  // as idle and unlocked until the capture is ready.
  struct Case {
    To to;
    bool transform;
    const char* state;
    bool locked;
  } cases[] = {
      {To::Unavailable, false, "hidden", false},         {To::UnavailableWithMessage, false, "hidden", false},
      {To::Idle, false, "idle", false},                  {To::StartingLocked, false, "idle", false},
      {To::RecordingLocked, false, "listening", true},   {To::Finishing, false, "transcribing", false},
      {To::Unavailable, true, "transforming", false},    {To::RecordingLocked, true, "transforming", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.transform ? " (transform)" : ""));
    // A new state for each row, so that drive starts from a fresh machine and not from the
    // previous row's phase.
    auto s = std::make_shared<AppState>();
    drive(*s, c.to);
    s->transform.running = c.transform;
    EXPECT_EQ(wire_name(get_overlay_state(*s)), c.state);
    EXPECT_EQ(get_overlay_recording_locked(*s), c.locked);
  }
}

TEST_F(Sync, VisibleSyncPlacesShowsAndAnnounces) {
  drive(*state, To::RecordingLocked);
  sync_overlay_for_state(*desk, OverlayState::Listening);
  desk->flush();
  auto w = desk->window("overlay");
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.sticky);
  EXPECT_FALSE(w.ignore_cursor) << "classic takes mouse events";
  EXPECT_EQ(w.x, kDefaultX);
  EXPECT_EQ(w.y, kDefaultY);
  EXPECT_EQ(names(desk->take_events()),
            (std::vector<std::string>{"overlay-recording-locked=true", "overlay-state=\"listening\""}));
  auto ops = desk->take_ops();
  // If the window was never placed, the first find gives end(), which comes before nothing, so a
  // missing set_position fails this check too.
  EXPECT_EQ(std::find(ops.begin(), ops.end(), "overlay:set_position") <
                std::find(ops.begin(), ops.end(), "overlay:show"),
            true)
      << "placed before it is shown";
  EXPECT_EQ(desk->off_main_calls(), 0) << "every window operation ran on the main thread";
}

TEST_F(Sync, IdleWhileATransformRunsAnnouncesTransforming) {
  drive(*state, To::Idle);
  state->transform.running = true;
  // Idle is what the caller asks for; the running transform replaces it in the announcement. The
  // last event is the one compared, since other events may come before the state.
  sync_overlay_for_state(*desk, OverlayState::Idle);
  desk->flush();
  EXPECT_TRUE(desk->window("overlay").visible);
  EXPECT_EQ(names(desk->take_events()).back(), "overlay-state=\"transforming\"");
}

TEST_F(Sync, ADragKeepsTheWindowWhereTheUserHasIt) {
  // The window starts hidden at a place that is not the default. The sync must still show and
  // announce it, and skip only the placement.
  desk->set_window("overlay", test::FakeWindow{false, 33, 44, 150, 42});
  state->overlay.dragging->store(true);
  sync_overlay_for_state(*desk, OverlayState::Idle);
  desk->flush();
  auto w = desk->window("overlay");
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.x, 33);
  EXPECT_EQ(w.y, 44);
  EXPECT_EQ(names(desk->take_events()).back(), "overlay-state=\"idle\"");
}

TEST_F(Sync, CursorPolicyByStyleAndCapture) {
  // A capture outlives a sync only when the style is minimal and the window was already visible.
  // The style is matched with its case, so "Minimal" falls back to classic.
  struct Case {
    const char* name;
    const char* style;
    bool was_visible;
    bool captured;
    bool ignore_after;
    bool captured_after;
  } cases[] = {
      {"classic always takes the mouse", "classic", true, true, false, false},
      {"minimal, hidden before: click-through, capture dropped", "minimal", false, true, true, false},
      {"minimal, visible and captured: the capture stays", "minimal", true, true, false, true},
      {"minimal, visible, not captured: click-through", "minimal", true, false, true, false},
      {"'Minimal' is classic", "Minimal", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_style(c.style);
    // Visibility has to be set before the sync, because the sync shows the window itself and the
    // policy depends on how it was before.
    desk->set_window("overlay", test::FakeWindow{c.was_visible});
    state->overlay.pointer_captured = c.captured;
    sync_overlay_for_state(*desk, OverlayState::Idle);
    desk->flush();
    EXPECT_EQ(desk->window("overlay").ignore_cursor, c.ignore_after);
    EXPECT_EQ(state->overlay.pointer_captured.load(), c.captured_after);
  }
}

TEST_F(Sync, HiddenClearsTheCaptureAnnouncesThenHides) {
  set_style("minimal");
  desk->set_window("overlay", test::FakeWindow{true, 0, 0, 150, 42, true});
  state->overlay.pointer_captured = true;
  sync_overlay_for_state(*desk, OverlayState::Hidden);
  desk->flush();
  EXPECT_FALSE(desk->window("overlay").visible);
  EXPECT_FALSE(desk->window("overlay").ignore_cursor);
  EXPECT_FALSE(state->overlay.pointer_captured);
  // Hiding announces the state alone, without the recording-locked event that comes with a visible
  // sync.
  EXPECT_EQ(names(desk->take_events()), (std::vector<std::string>{"overlay-state=\"hidden\""}));
  EXPECT_EQ(only(desk->take_ops(), "overlay:"),
            (std::vector<std::string>{"overlay:set_ignore_cursor_events", "overlay:hide"}));
}

TEST_F(Sync, FailedCursorPolicyKeepsTheCaptureAndTheSyncGoesOn) {
  set_style("minimal");
  desk->set_window("overlay", test::FakeWindow{true});
  state->overlay.pointer_captured = true;
  // The cursor call fails, so the capture flag must stay as it was, while the hide that follows
  // still goes through.
  desk->fail("overlay:set_ignore_cursor_events");
  desk->fail("overlay:is_visible");  // counts as visible
  sync_overlay_for_state(*desk, OverlayState::Hidden);
  desk->flush();
  EXPECT_TRUE(state->overlay.pointer_captured);
  EXPECT_FALSE(desk->window("overlay").visible);
  // Only the cursor failure is lifted; the visibility query keeps failing. The window is really
  // hidden by now, and a window known to be hidden would lose its capture, so a capture that
  // survives this sync shows that the failed query was taken as visible.
  desk->fail("overlay:set_ignore_cursor_events", false);
  sync_overlay_for_state(*desk, OverlayState::Idle);
  desk->flush();
  EXPECT_TRUE(state->overlay.pointer_captured) << "a failed visibility query counts as visible";
}

TEST_F(Sync, LockedRecordingInstanceActsOnlyWhenLocked) {
  drive(*state, To::StartingLocked);
  sync_overlay_for_locked_recording(*desk);
  desk->flush();
  // Taking the operations and events also empties the records, so the check at the end sees only
  // what the second sync did.
  EXPECT_TRUE(desk->take_ops().empty());
  EXPECT_TRUE(desk->take_events().empty());
  // CaptureReady carries the machine's current generation. The lock is held by a temporary that
  // ends with this statement, before feed steps the machine.
  std::uint64_t g = state->machine.lock_take_over()->generation();
  feed(*state, dictation::event::CaptureReady<dictation::Capture>{dictation::Capture{}, dictation::Instant{}, g});
  sync_overlay_for_locked_recording(*desk);
  desk->flush();
  EXPECT_EQ(names(desk->take_events()),
            (std::vector<std::string>{"overlay-recording-locked=true", "overlay-state=\"listening\""}));
}

TEST_F(Sync, NoOverlayWindowNothingHappens) {
  desk->remove_window("overlay");
  sync_overlay_for_state(*desk, OverlayState::Idle);
  emit_overlay_error(*desk, "Could not start Live dictation");
  emit_overlay_notice(*desk, "Select some text first");
  desk->flush();
  EXPECT_TRUE(desk->take_events().empty());
  EXPECT_TRUE(desk->take_ops().empty());
}

TEST_F(Sync, ErrorComesAfterTheIdleSync) {
  drive(*state, To::Idle);
  // Reporting an error syncs the overlay to idle first and sends the message last, so the idle
  // announcement cannot come after the error.
  emit_overlay_error(*desk, "Could not paste text");
  desk->flush();
  EXPECT_EQ(names(desk->take_events()),
            (std::vector<std::string>{"overlay-recording-locked=false", "overlay-state=\"idle\"",
                                      "overlay-error=\"Could not paste text\""}));
}

// A main-thread caller does not overtake syncs that other threads asked for first.
TEST_F(Sync, SyncsTakeEffectInTheOrderAsked) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  desk->run_on_main([gate] { gate.wait(); });  // holds the main thread
  sync_overlay_for_state(*desk, OverlayState::Listening);  // from this thread: queued
  // When this closure runs on the main thread, the Listening sync asked for above may still be
  // waiting. The Hidden sync has to take its turn behind it, otherwise Listening would have the
  // last word and the window would stay visible.
  desk->run_on_main([this] { sync_overlay_for_state(*desk, OverlayState::Hidden); });
  release.set_value();
  desk->flush();
  // The closure can itself queue work behind the first flush, so a second one waits for that.
  desk->flush();
  auto events = names(desk->take_events());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "overlay-state=\"hidden\"");
  EXPECT_FALSE(desk->window("overlay").visible);
}

TEST_F(Sync, SettingsHooksSyncTheMachineStateAndTheStyle) {
  // The hooks are shared by the whole process, so they are reset before the test installs its own
  // and again at the end.
  settings::reset_hooks();
  install_settings_hooks();
  drive(*state, To::UnavailableWithMessage);
  desk->set_window("overlay", test::FakeWindow{true});
  settings::hooks().sync_overlay(*desk);
  settings::hooks().apply_overlay_shadow(*desk);
  desk->flush();
  EXPECT_FALSE(desk->window("overlay").visible);
  drive(*state, To::Idle);
  set_style("minimal");
  settings::hooks().sync_overlay(*desk);
  desk->flush();
  EXPECT_TRUE(desk->window("overlay").visible);
  EXPECT_TRUE(desk->window("overlay").ignore_cursor);
  auto ops = desk->take_ops();
  // The single call belongs to apply_overlay_shadow; neither of the two syncs adds one.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "overlay:set_clear_background"), 1);
  settings::reset_hooks();
}

TEST_F(Sync, PresentLifecycleShowsThePhaseItEndsOn) {
  struct Case {
    To to;
    bool visible;
    const char* state;
  } cases[] = {{To::Unavailable, false, "hidden"},
               {To::UnavailableWithMessage, false, "hidden"},
               {To::StartingLocked, true, "idle"},
               {To::RecordingLocked, true, "listening"},
               {To::Finishing, true, "transcribing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto s = std::make_shared<AppState>();
    // State and desktop are made anew for each row, so the last event can only come from this
    // row's presentation.
    test::FakeDesktop d(s);
    drive(*s, c.to);
    tray::present_lifecycle(*s, d);
    d.flush();
    EXPECT_EQ(d.window("overlay").visible, c.visible);
    EXPECT_EQ(names(d.take_events()).back(), std::string("overlay-state=\"") + c.state + "\"");
    stop_loops(*s);
    // A transcribing presentation animates the tray on a thread of its own,
    // which holds this iteration's desktop: it ends before the desktop does.
    s->tray.animating->store(false);
    // Polls for at least five seconds before giving up, because the thread notices the cleared
    // flag only when it next wakes.
    for (int i = 0; i < 5000 && tray::animation_threads_alive() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(Sync, ClosingTheOverlayEndsTheLoops) {
  // Neither another window's close request nor a focus event on the overlay may stop the loops;
  // the overlay's destruction does.
  on_window_event(*desk, {"main", shell::WindowEventKind::CloseRequested});
  on_window_event(*desk, {"overlay", shell::WindowEventKind::Focused});
  EXPECT_TRUE(state->overlay.running->load());
  on_window_event(*desk, {"overlay", shell::WindowEventKind::Destroyed});
  EXPECT_FALSE(state->overlay.running->load());
}

}  // namespace
}  // namespace quor::overlay::testing
