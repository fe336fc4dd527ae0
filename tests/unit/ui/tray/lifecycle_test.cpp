// The lifecycle presentation on the fake tray: what each machine phase
// shows, the transcribing animation on a clock that only moves when the
// test says so, and at most one animation after any run of presentations.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "core/app_state.h"
#include "core/util/clock.h"
#include "dictation/flow/machine.h"
#include "support/fake_desktop.h"
#include "support/fake_tray.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui/tray/entry.h"
#include "ui/tray/lifecycle.h"
#include "ui/tray/menu.h"
#include "ui/tray/tray.h"

namespace quor::tray {
namespace {

using namespace std::chrono_literals;

// Sleepers block until the test moves time past their wake-up.
class ManualClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::int64_t unix_nanos() override { return 0; }
  // The wake-up time is fixed under the lock on entry, so an advance made right afterwards is
  // measured against it and cannot be missed.
  void sleep_for(Duration d) override {
    std::unique_lock lk(mu_);
    const TimePoint until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return now_ >= until; });
    --sleepers_;
    // This count only grows, whereas the number of sleepers drops and rises again when a thread
    // loops back to sleep. That is how tick can tell that a wake-up has really happened.
    ++wakes_;
    cv_.notify_all();
  }
  int sleepers() {
    std::lock_guard lk(mu_);
    return sleepers_;
  }
  long wakes() {
    std::lock_guard lk(mu_);
    return wakes_;
  }
  // Each sleeper checks its own wake-up time again, so one step can release several of them and
  // leave others asleep.
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  int sleepers_ = 0;
  long wakes_ = 0;
};

void feed(AppState& s, dictation::Event e) { (void)dictation::step(s, std::move(e)); }

enum class To { Loading, Error, Idle, Starting, Recording, Finishing };
// Walks the machine through the phases in order and returns at the one asked for; Finishing, for
// example, passes through ready, toggle, capture ready and stop. It expects a machine that can
// take these events from the start, so tests reusing a state reset the machine first. The message
// matters only for Error.
void drive(AppState& s, To to, const std::string& message = "No model") {
  using namespace dictation;
  if (to == To::Loading) return feed(s, event::ModelState::none());
  if (to == To::Error) return feed(s, event::ModelState::unavailable(message));
  feed(s, event::ModelState::ready());
  if (to == To::Idle) return;
  feed(s, event::OverlayToggle{});
  if (to == To::Starting) return;
  // Read after the toggle, so that CaptureReady carries the generation of the start it belongs to.
  std::uint64_t g = s.machine.lock_take_over()->generation();
  feed(s, event::CaptureReady<Capture>{Capture{}, Instant{}, g});
  if (to == To::Recording) return;
  feed(s, event::Stop{});
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    // Installed before the desktop exists, so that the animations started later sleep on this
    // clock and not in real time.
    set_default_clock(clock);
    state = std::make_shared<AppState>();
    state->model.selected_model.set("small");
    desk = std::make_unique<test::FakeDesktop>(state);
    desk->set_tray(&tray);
    // Starts as an error, so the assertion below fails if the closure never ran.
    Result<std::string> r = err("not run");
    desk->on_main([&] { r = install(*desk, *state); });
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void TearDown() override {
    // Every animation ends at its next wake-up once a presentation clears it.
    state->tray.animating->store(false);
    test::wait_until(
        [&] {
          // The condition also drives the clock: an animation asleep on it cannot notice the
          // cleared flag until time passes its wake-up, so each unsuccessful poll moves time one
          // frame on.
          if (animation_threads_alive() == 0) return true;
          clock->advance(300ms);
          return false;
        },
        10s, 2ms);
    EXPECT_EQ(animation_threads_alive(), 0);
    // The clock is taken away only after the animations have ended, because until then a thread
    // may still be asleep on it.
    set_default_clock(nullptr);
    state->overlay.running->store(false);
    desk.reset();
  }
  void present() { present_lifecycle(*state, *desk); }
  std::string status() { return tray.row("status")->text; }
  shell::Image image(const TrayIconImage& icon) { return *decode_png(icon.png); }
  // Moves time one frame on once every live animation sleeps, and lets the
  // frames it posted run.
  void tick() {
    ASSERT_TRUE(settled()) << "animations asleep before the tick";
    const int n = clock->sleepers();
    // After the advance a sleeper that has not run yet still counts as asleep, so settled alone
    // could return too early. Waiting for the wake count to grow by n rules that out: with one
    // animation and 4 wakes so far, it waits for the fifth.
    const long before = clock->wakes();
    clock->advance(300ms);
    for (int i = 0; i < 5000 && clock->wakes() < before + n; ++i) std::this_thread::sleep_for(1ms);
    // By now each animation has either gone back to sleep or ended, so the frames it posted are
    // already queued for the flush.
    ASSERT_TRUE(settled()) << "animations asleep after the tick";
    desk->flush();
  }
  // Every live animation sleeps on the clock (none is between two frames).
  bool settled() {
    for (int i = 0; i < 5000; ++i) {
      if (clock->sleepers() == animation_threads_alive()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  test::TempHome home;
  std::shared_ptr<ManualClock> clock;
  // Declared before the desktop, which is given its address, so the tray is still there when the
  // desktop is destroyed.
  test::FakeTray tray;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::FakeDesktop> desk;
};

TEST_F(Lifecycle, BeforeTheFirstPresentationTheMenuSaysLoading) {
  // This text ends in three full stops and comes from installing the menu; the presentation's own
  // loading text ends in an ellipsis character, which tells the two apart.
  EXPECT_EQ(status(), "Loading model...");
  EXPECT_EQ(tray.icon().image, image(idle_icon_value()));
}

TEST_F(Lifecycle, EachPhaseShowsItsIconStatusTooltipAndOverlay) {
  state->hotkey.dictation.set(*hotkey::HotkeyBinding::from_tokens({"AltRight"}));
  struct Case {
    To to;
    const TrayIconImage* icon;
    bool is_template;
    std::string status;
    std::string tooltip;
    std::string overlay;
  } cases[] = {
      {To::Loading, &idle_icon_value(), true, "Loading model…", "Vantor Vuzoz Beta — small model (loading…)", "hidden"},
      {To::Error, &error_icon_value(), true, "Error: x", "Vantor Vuzoz Beta — small model (error)", "hidden"},
      {To::Idle, &idle_icon_value(), true, "Ready — hold Right Option or click the floating pill",
       "Vantor Vuzoz Beta — small model (ready)", "idle"},
      {To::Starting, &idle_icon_value(), true, "Ready — hold Right Option or click the floating pill",
       "Vantor Vuzoz Beta — small model (ready)", "idle"},
      {To::Recording, &recording_icon_value(), false, "Recording…", "Vantor Vuzoz Beta — small model (recording…)",
       "listening"},
      {To::Finishing, &transcribing_frames()[0], true, "Transcribing…",
       "Vantor Vuzoz Beta — small model (transcribing…)", "transcribing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    *state->machine.lock_take_over() = dictation::Machine{};
    drive(*state, c.to, "x");
    desk->take_events();
    // The fake tray keeps its pictures across the rows, so the count taken here marks where this
    // row's pictures begin.
    const std::size_t shown_before = tray.pictures().size();
    present();
    desk->flush();
    // One change, one picture: never the new image in the old rendering.
    const auto pictures = tray.pictures();
    EXPECT_EQ(std::vector(pictures.begin() + shown_before, pictures.end()),
              (std::vector<std::pair<shell::Image, bool>>{{image(*c.icon), c.is_template}}));
    EXPECT_EQ(tray.icon().image, image(*c.icon));
    EXPECT_EQ(tray.icon().as_template, c.is_template);
    EXPECT_EQ(tray.icon().tooltip, c.tooltip);
    EXPECT_EQ(status(), c.status);
    std::string overlay;
    // The loop keeps the last overlay-state event, which is the state that the presentation ends
    // on.
    for (const auto& e : desk->take_events())
      if (e.event == "overlay-state") overlay = e.payload.get<std::string>();
    EXPECT_EQ(overlay, c.overlay);
  }
}

TEST_F(Lifecycle, ASecondErrorShowsItsOwnMessage) {
  drive(*state, To::Error, "first");
  present();
  // The phase stays the same and only the message differs, so the status must be refreshed even
  // without a phase change.
  feed(*state, dictation::event::ModelState::unavailable("second"));
  present();
  EXPECT_EQ(status(), "Error: second");
}

// The presentation re-reads the phase after updating the tray: a change
// while it ran is shown by the same call.
TEST_F(Lifecycle, APhaseChangeDuringAPresentationIsShownByTheSameCall) {
  drive(*state, To::Recording);
  int changes = 0;
  tray.on_tooltip = [&](const std::string& tooltip) {
    // Only the first tooltip sends Stop, in the middle of the presentation. The second pass then
    // shows the new phase, which makes two tooltips in all.
    if (changes++ == 0) {
      EXPECT_EQ(tooltip, "Vantor Vuzoz Beta — small model (recording…)");
      feed(*state, dictation::event::Stop{});
    }
  };
  present();
  // The callback refers to a local variable of this test, so it is removed before that goes out of
  // scope.
  tray.on_tooltip = nullptr;
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(status(), "Transcribing…");
  EXPECT_EQ(tray.icon().image, image(transcribing_frames()[0]));
}

TEST_F(Lifecycle, TranscribingDotsAdvanceEvery300msUntilTheNextPresentation) {
  drive(*state, To::Finishing);
  present();
  const auto& frames = transcribing_frames();
  EXPECT_EQ(tray.icon().image, image(frames[0]));
  // The presentation itself shows frame 0, so the ticks bring 1 and 2, then wrap round to 0 and go
  // on to 1.
  for (int expected : {1, 2, 0, 1}) {
    tick();
    EXPECT_EQ(tray.icon().image, image(frames[expected])) << "frame " << expected;
    EXPECT_TRUE(tray.icon().as_template);
  }
  EXPECT_EQ(animation_threads_alive(), 1);
  const std::uint64_t generation = state->machine.lock_take_over()->generation();
  feed(*state, dictation::event::Finished{generation});
  present();
  EXPECT_EQ(tray.icon().image, image(idle_icon_value()));
  // The animation was asleep when the idle icon was shown. This tick wakes it, and it must end
  // without posting another frame.
  tick();
  EXPECT_EQ(tray.icon().image, image(idle_icon_value())) << "no frame after the idle icon";
  EXPECT_EQ(animation_threads_alive(), 0) << "the animation ended within one frame";
}

// Any run of presentations, each within a frame of the last: afterwards one
// animation at most, whose frames come one per 300 ms in order.
TEST_F(Lifecycle, AtMostOneAnimationAfterAnySequenceOfPresentations) {
  // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(20261216);
  const auto& frames = transcribing_frames();
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    bool finishing = false;
    int n = 1 + int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      *state->machine.lock_take_over() = dictation::Machine{};
      // True for two of three values. The last presentation of the round decides which of the
      // checks below apply.
      finishing = rng() % 3 != 0;
      drive(*state, finishing ? To::Finishing : (rng() % 2 ? To::Idle : To::Recording));
      if (rng() % 2) {
        present();
      } else {
        // Presents from a second thread but joins it at once, so presentations change threads
        // without overlapping.
        std::thread([this] { present(); }).join();
      }
      if (rng() % 3 == 0) tick();
    }
    desk->flush();
    tray.images_.clear();
    // Superseded animations end at their next wake-up, so one tick has to pass before they are
    // counted.
    tick();
    EXPECT_LE(animation_threads_alive(), 1);
    auto seen = tray.images();
    if (finishing) {
      ASSERT_EQ(animation_threads_alive(), 1);
      // One frame per tick from here on, in order.
      ASSERT_LE(seen.size(), 1u);
      shell::Image last = tray.icon().image;
      // Where the animation stands depends on the ticks so far, so it is read from the icon. The
      // next tick must bring exactly one picture, the following frame: after 2 comes 0.
      int at = last == image(frames[0]) ? 0 : last == image(frames[1]) ? 1 : 2;
      tray.images_.clear();
      tick();
      ASSERT_EQ(tray.images().size(), 1u);
      EXPECT_EQ(tray.images()[0], image(frames[(at + 1) % 3]));
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(animation_threads_alive(), 0);
    }
  }
}

TEST_F(Lifecycle, ReadyHintAndStatusLineLeaveIconAndOverlayAlone) {
  drive(*state, To::Recording);
  present();
  desk->flush();
  desk->take_events();
  update_tray_status(*state, "Downloading small: 40% (~1 min)");
  EXPECT_EQ(status(), "Downloading small: 40% (~1 min)");
  // The hint replaces the status line and the tooltip even though a recording is running; the
  // recording icon must stay, and no overlay event may follow.
  update_ready_hint(*state, *desk);
  EXPECT_EQ(status(), "Ready — hold Right Option or click the floating pill");
  EXPECT_EQ(tray.icon().tooltip, "Vantor Vuzoz Beta — hold Right Option or use the floating pill to dictate");
  EXPECT_EQ(tray.icon().image, image(recording_icon_value()));
  desk->flush();
  EXPECT_TRUE(desk->take_events().empty()) << "no overlay sync";
}

TEST(LifecycleWithoutTray, OnlyTheOverlayIsUpdated) {
  test::TempHome home;
  auto state = std::make_shared<AppState>();
  // No tray is attached and no menu installed, so the status update below has nothing to write to
  // and the menu must still be null at the end.
  test::FakeDesktop desk(state);
  drive(*state, To::Idle);
  present_lifecycle(*state, desk);
  update_tray_status(*state, "ignored");
  desk.flush();
  std::string overlay;
  for (const auto& e : desk.take_events())
    if (e.event == "overlay-state") overlay = e.payload.get<std::string>();
  EXPECT_EQ(overlay, "idle");
  EXPECT_EQ(*state->tray.menu.lock(), nullptr);
  state->overlay.running->store(false);
}

}  // namespace
}  // namespace quor::tray
