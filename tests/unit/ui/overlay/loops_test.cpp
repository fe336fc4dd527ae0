#include "ui/overlay/loops.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "overlay_test_support.h"
#include "platform/ports/desktop_reader.h"
#include "support/platform/fake_app_focus.h"

namespace quor::overlay::testing {
namespace {

using std::chrono::milliseconds;

class Follow : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    desk->set_monitors({test::FakeMonitor{"DP-1", 0, 0, 1280, 800, 0, 0, 1280, 770},
                        test::FakeMonitor{"HDMI-1", 1280, 0, 1920, 1080, 1280, 0, 1920, 1080}});
    desk->set_window("overlay", test::FakeWindow{true, 0, 0, 150, 42});
    desk->set_cursor(100, 100);
    loop = std::make_unique<FollowLoop>(*desk, state->overlay.running);
  }
  milliseconds pass(milliseconds pause) {
    auto next = loop->pass(pause);
    desk->flush();  // the follow task runs on the main thread
    return next;
  }
  std::unique_ptr<FollowLoop> loop;
};

TEST_F(Follow, PlacesOnceThenBacksOffUntilSomethingChanges) {
  EXPECT_EQ(pass(milliseconds(150)), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 565);
  EXPECT_EQ(desk->window("overlay").y, 720);
  desk->take_ops();
  // Nothing changed: no move, the pause grows to 750 ms.
  milliseconds p(150);
  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back((p = pass(p)).count());
  EXPECT_EQ(pauses, (std::vector<long>{300, 450, 600, 750, 750, 750}));
  EXPECT_TRUE(only(desk->take_ops(), "overlay:set_position").empty());
  // The pointer crosses to the other monitor: the default place follows it.
  desk->set_cursor(2000, 500);
  EXPECT_EQ(pass(p), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 1280 + (1920 - 150) / 2.0);
  EXPECT_EQ(desk->window("overlay").y, 1080 - 42 - 8);
  // A display removed is noticed too.
  desk->set_monitors({test::FakeMonitor{"DP-1", 0, 0, 1280, 800, 0, 0, 1280, 770}});
  EXPECT_EQ(pass(milliseconds(750)), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 565);
}

TEST_F(Follow, HiddenForgetsDraggingHolds) {
  pass(milliseconds(150));
  desk->set_window("overlay", test::FakeWindow{false, 9, 9, 150, 42});
  EXPECT_EQ(pass(milliseconds(150)), milliseconds(300));
  desk->set_window("overlay", test::FakeWindow{true, 9, 9, 150, 42});
  EXPECT_EQ(pass(milliseconds(150)), milliseconds(150)) << "placed again after being hidden";
  EXPECT_EQ(desk->window("overlay").x, 565);

  desk->set_window("overlay", test::FakeWindow{true, 9, 9, 150, 42});
  state->overlay.dragging->store(true);
  desk->set_cursor(2000, 500);
  EXPECT_EQ(pass(milliseconds(600)), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 9) << "never moved during a drag";
  desk->remove_window("overlay");
  EXPECT_EQ(pass(milliseconds(600)), milliseconds(750));
}

TEST_F(Follow, TheSavedPositionAndTheStyleArePartOfTheInputs) {
  pass(milliseconds(150));
  state->overlay.placement.set(window_policy::OverlayOffset{
      40, 50, window_policy::OverlayMonitor{std::string("HDMI-1"), 1280, 0, std::nullopt}});
  EXPECT_EQ(pass(milliseconds(450)), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 1320);
  EXPECT_EQ(desk->window("overlay").y, 50);
  set_style("minimal");  // the minimal indicator ignores the saved position
  EXPECT_EQ(pass(milliseconds(450)), milliseconds(150));
  EXPECT_EQ(desk->window("overlay").x, 565);
}

class Proximity : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    set_style("minimal");
    desk->set_window("overlay", test::FakeWindow{true, 565, 720, 150, 42});  // centre 640, bottom 762
    focus->set(4242, "Editor");
    loop = std::make_unique<ProximityLoop>(*desk, state->overlay.running, focus, 777);
  }
  // One pass with the pointer at (x, y); the events it sent.
  std::vector<std::string> at(double x, double y) {
    desk->set_cursor(x, y);
    last_pause = loop->pass();
    desk->flush();
    return names(desk->take_events());
  }
  std::shared_ptr<platform::testing::FakeAppFocus> focus = std::make_shared<platform::testing::FakeAppFocus>();
  std::unique_ptr<ProximityLoop> loop;
  milliseconds last_pause{0};
};

TEST_F(Proximity, HoverZoneEnteredSmallLeftLarge) {
  EXPECT_EQ(at(640, 100), (std::vector<std::string>{"overlay-proximity={\"inside\":false}"}))
      << "the first active pass announces once";
  EXPECT_EQ(last_pause, milliseconds(248)) << "620 points away";
  EXPECT_TRUE(desk->window("overlay").ignore_cursor) << "minimal and not captured: click-through";
  EXPECT_TRUE(at(640, 700).empty()) << "in the large zone only: not entered yet";
  EXPECT_EQ(at(670, 745), (std::vector<std::string>{"overlay-cursor={\"x\":105.0,\"y\":25.0,\"inside\":true}",
                                                    "overlay-proximity={\"inside\":true}"}));
  EXPECT_EQ(at(740, 700), (std::vector<std::string>{"overlay-cursor={\"x\":175.0,\"y\":-20.0,\"inside\":false}"}))
      << "left the window, still in the large zone";
  EXPECT_EQ(at(760, 700), (std::vector<std::string>{"overlay-proximity={\"inside\":false}"}));
}

TEST_F(Proximity, CursorEventsWhileInsideAndOnceOnLeaving) {
  at(640, 100);
  EXPECT_EQ(at(610, 745), (std::vector<std::string>{"overlay-cursor={\"x\":45.0,\"y\":25.0,\"inside\":true}",
                                                    "overlay-proximity={\"inside\":true}"}));
  EXPECT_EQ(last_pause, milliseconds(60));
  EXPECT_EQ(at(611, 746), (std::vector<std::string>{"overlay-cursor={\"x\":46.0,\"y\":26.0,\"inside\":true}"}));
  EXPECT_EQ(at(640, 600), (std::vector<std::string>{"overlay-cursor={\"x\":75.0,\"y\":-120.0,\"inside\":false}",
                                                    "overlay-proximity={\"inside\":false}"}));
  EXPECT_TRUE(at(640, 590).empty());
}

TEST_F(Proximity, PasteDestinationWhileReachingForTheOverlay) {
  auto slot = [&] { return state->paste_destination.last_other_app.get(); };
  at(640, 100);
  EXPECT_FALSE(slot()) << "far away: nothing recorded";
  at(740, 700);  // reach zone, outside the frame
  EXPECT_EQ(slot(), (FrontmostApp{4242, "Editor"}));
  focus->set(4242, "Renamed");
  at(640, 740);
  EXPECT_EQ(slot(), (FrontmostApp{4242, "Editor"})) << "the same process keeps its name";
  focus->set(777, "Vantor Vuzoz Beta");
  at(640, 740);
  focus->set(-1, "unknown");
  at(640, 740);
  EXPECT_EQ(slot(), (FrontmostApp{4242, "Editor"})) << "this process and no process are never recorded";
  focus->set(99, "Terminal");
  at(640, 740);
  EXPECT_EQ(slot(), (FrontmostApp{99, "Terminal"}));
}

TEST_F(Proximity, ClassicHiddenOrMissingIsIdle) {
  at(640, 740);
  desk->take_ops();
  state->paste_destination.last_other_app.set(std::nullopt);
  set_style("classic");
  EXPECT_TRUE(at(640, 740).empty());
  EXPECT_EQ(last_pause, milliseconds(400));
  EXPECT_FALSE(desk->window("overlay").ignore_cursor) << "the applied policy is cleared";
  EXPECT_FALSE(state->paste_destination.last_other_app.get()) << "classic never records";
  set_style("minimal");
  desk->set_window("overlay", test::FakeWindow{false, 565, 720, 150, 42});
  EXPECT_TRUE(at(640, 740).empty());
  desk->remove_window("overlay");
  state->overlay.pointer_captured = true;
  EXPECT_TRUE(at(640, 740).empty());
  EXPECT_FALSE(state->overlay.pointer_captured) << "a missing window records the release";
  EXPECT_EQ(last_pause, milliseconds(400));
}

TEST_F(Proximity, UnreadablePointerKeepsWhatItKnew) {
  at(640, 745);
  desk->fail("*:cursor_position");
  EXPECT_TRUE(at(0, 0).empty());
  EXPECT_EQ(last_pause, milliseconds(400));
  desk->fail("*:cursor_position", false);
  EXPECT_EQ(at(700, 700), (std::vector<std::string>{"overlay-cursor={\"x\":135.0,\"y\":-20.0,\"inside\":false}"}))
      << "still in the hover zone it had entered; the window left once";
}

TEST_F(Proximity, StartedLoopsEndWhenRunningIsCleared) {
  start(*desk, LoopPorts{focus, 777});
  desk->flush();
  std::this_thread::sleep_for(milliseconds(200));
  stop_loops(*state);
  // Each loop notices within one slice of its sleep; nothing is left running
  // that still touches the desktop afterwards.
  std::this_thread::sleep_for(milliseconds(400));
  desk->take_ops();
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_TRUE(desk->take_ops().empty());
}

// The desktop as the loops read it on their own thread.
class FakeReader final : public platform::DesktopReader {
 public:
  std::optional<platform::ScreenPoint> pointer() override {
    ++pointer_reads;
    // A slow X server: the read waits while held.
    while (hold) {
      held = true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return get(&FakeReader::pointer_);
  }
  std::optional<bool> window_visible() override {
    ++visible_reads;
    return get(&FakeReader::visible_);
  }
  std::atomic<int> visible_reads{0};
  std::optional<platform::ScreenRect> window_frame() override { return get(&FakeReader::frame_); }
  std::optional<std::vector<platform::MonitorArea>> monitors() override { return get(&FakeReader::monitors_); }
  void set_pointer(double x, double y) { set(&FakeReader::pointer_, platform::ScreenPoint{x, y}); }
  void set_visible(bool v) { set(&FakeReader::visible_, v); }
  void set_frame(double x, double y, double w, double h) { set(&FakeReader::frame_, platform::ScreenRect{x, y, w, h}); }
  void set_monitors(std::vector<platform::MonitorArea> m) { set(&FakeReader::monitors_, std::move(m)); }
  std::atomic<int> pointer_reads{0};
  std::atomic<bool> hold{false}, held{false};
  // As the X11 reader: its waits end on the display's changes.
  bool reports = false;
  bool reports_changes() const override { return reports; }

 private:
  template <typename T>
  std::optional<T> get(std::optional<T> FakeReader::*field) {
    std::lock_guard lk(mu_);
    return this->*field;
  }
  template <typename T>
  void set(std::optional<T> FakeReader::*field, T value) {
    std::lock_guard lk(mu_);
    this->*field = std::move(value);
  }
  std::mutex mu_;
  std::optional<platform::ScreenPoint> pointer_;
  std::optional<bool> visible_;
  std::optional<platform::ScreenRect> frame_;
  std::optional<std::vector<platform::MonitorArea>> monitors_;
};

platform::MonitorArea area(std::string name, double x, double width, double height, double work_height) {
  return platform::MonitorArea{std::move(name), {x, 0, width, height}, {x, 0, width, work_height}, 1};
}

// With a reader, a pass in which nothing changes stays on the loop's thread;
// the main thread is asked only to move the window or change its cursor
// policy.
class ReaderLoops : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    set_style("minimal");
    desk->set_window("overlay", test::FakeWindow{true, 0, 0, 150, 42});
    reader->set_monitors({area("DP-1", 0, 1280, 800, 770), area("HDMI-1", 1280, 1920, 1080, 1080)});
    reader->set_visible(true);
    reader->set_frame(565, 720, 150, 42);
    reader->set_pointer(640, 100);
  }
  // Jobs the main thread was given by the passes since the last call.
  int jobs() {
    int now = desk->posted_jobs();
    int n = now - jobs_seen;
    desk->flush();
    jobs_seen = desk->posted_jobs();
    return n;
  }
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<platform::testing::FakeAppFocus> focus = std::make_shared<platform::testing::FakeAppFocus>();
  int jobs_seen = 0;
};

TEST_F(ReaderLoops, FollowAsksTheMainThreadOnlyToMove) {
  FollowLoop loop(*desk, state->overlay.running, reader);
  EXPECT_EQ(loop.pass(milliseconds(150)), milliseconds(150));
  EXPECT_EQ(jobs(), 1) << "the first placement";
  EXPECT_EQ(desk->window("overlay").x, 565);
  desk->take_ops();
  milliseconds p(150);
  for (int i = 0; i < 5; ++i) p = loop.pass(p);
  EXPECT_EQ(p, milliseconds(750)) << "what was placed compares equal to what is read: the pause grows";
  EXPECT_EQ(jobs(), 0);
  EXPECT_TRUE(desk->take_ops().empty());
  // The pointer crosses to the other monitor.
  reader->set_pointer(2000, 500);
  EXPECT_EQ(loop.pass(p), milliseconds(150));
  EXPECT_EQ(jobs(), 1);
  EXPECT_EQ(desk->window("overlay").x, 1280 + (1920 - 150) / 2.0);
  // Hidden: forgotten without the main thread, placed again once shown.
  reader->set_visible(false);
  loop.pass(milliseconds(750));
  EXPECT_EQ(jobs(), 0);
  reader->set_visible(true);
  EXPECT_EQ(loop.pass(milliseconds(750)), milliseconds(150));
  EXPECT_EQ(jobs(), 1);
}

TEST_F(ReaderLoops, FollowReadsThePointerOnlyToTellDisplaysApart) {
  reader->set_monitors({area("DP-1", 0, 1280, 800, 770)});
  FollowLoop loop(*desk, state->overlay.running, reader);
  loop.pass(milliseconds(150));
  desk->flush();
  EXPECT_EQ(desk->window("overlay").x, 565);
  reader->pointer_reads = 0;
  milliseconds p(150);
  for (int i = 0; i < 4; ++i) p = loop.pass(p);
  EXPECT_EQ(p, milliseconds(750));
  EXPECT_EQ(reader->pointer_reads, 0) << "one display: it is the pointer's";
  // A second display: the pointer decides again, and it is on the new one.
  reader->set_monitors({area("DP-1", 0, 1280, 800, 770), area("HDMI-1", 1280, 1920, 1080, 1080)});
  reader->set_pointer(2000, 500);
  EXPECT_EQ(loop.pass(p), milliseconds(150));
  desk->flush();
  EXPECT_GT(reader->pointer_reads, 0);
  EXPECT_EQ(desk->window("overlay").x, 1280 + (1920 - 150) / 2.0);
}

// The exit clears `running` and waits for no pass to be under way before the
// shell goes: a pass that had started is counted until it has ended.
// At rest neither loop runs on a timer: with one display and a reader that
// reports changes, the follow loop waits for the next one however long; the
// pointer of more than one display, or a reader that reports nothing, keeps
// it to its pauses. The proximity loop samples only the minimal style on screen.
TEST_F(ReaderLoops, TheLoopsWaitWithoutATimeOutWhereNothingNeedsSampling) {
  struct Case {
    bool reports;
    int displays;
    bool visible;
    bool polls;
  } cases[] = {
      {true, 1, true, false}, {true, 1, false, false}, {true, 2, true, true}, {false, 1, true, true}, {false, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reports " << c.reports << ", displays " << c.displays << ", visible " << c.visible);
    reader->reports = c.reports;
    if (c.displays == 1)
      reader->set_monitors({area("DP-1", 0, 1280, 800, 770)});
    else
      reader->set_monitors({area("DP-1", 0, 1280, 800, 770), area("HDMI-1", 1280, 1920, 1080, 1080)});
    reader->set_visible(c.visible);
    FollowLoop loop(*desk, state->overlay.running, reader);
    loop.pass(milliseconds(150));
    EXPECT_EQ(loop.polls(), c.polls);
  }

  reader->set_visible(true);
  ProximityLoop proximity(*desk, state->overlay.running, focus, 777, reader);
  set_style("classic");
  proximity.pass();
  EXPECT_FALSE(proximity.active()) << "classic: nothing to sample";
  set_style("minimal");
  proximity.pass();
  desk->flush();
  EXPECT_TRUE(proximity.active());
  reader->set_visible(false);
  desk->set_window("overlay", test::FakeWindow{false, 0, 0, 150, 42});
  proximity.pass();
  desk->flush();
  EXPECT_FALSE(proximity.active()) << "hidden: nothing to sample";
}

// A loop asleep without a time-out ends at once when the loops stop, and a
// wait of the follow loop ends on a wake.
TEST_F(ReaderLoops, StoppingWakesTheLoopsFromWaitsWithoutATimeOut) {
  reader->reports = true;
  reader->set_monitors({area("DP-1", 0, 1280, 800, 770)});
  set_style("classic");
  const int before = loop_threads_alive();
  start(*desk, LoopPorts{focus, 777, reader});
  // Both loops have made a pass, after which neither has a time-out left.
  for (int i = 0; i < 6000 && reader->visible_reads < 2; ++i) {
    desk->flush();
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GE(reader->visible_reads, 2);
  stop_loops(*state);
  bool ended = false;
  for (int i = 0; i < 6000 && !ended; ++i) {
    desk->flush();
    ended = loop_threads_alive() == before;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(ended) << "a loop still waits";
  // The same wake ends the reader's own wait.
  std::thread waker([&] { reader->wake(); });
  EXPECT_TRUE(reader->wait_for_change(std::nullopt));
  waker.join();
}

TEST_F(ReaderLoops, APassUnderWayWhenTheLoopsStopIsCountedUntilItEnds) {
  reader->hold = true;
  start(*desk, LoopPorts{focus, 777, reader});
  auto until = [&](auto done) {
    for (int i = 0; i < 600 && !done(); ++i) {
      desk->flush();
      std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return reader->held.load(); }));
  stop_loops(*state);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_GE(passes_in_flight(), 1) << "the held pass still uses the shell";
  reader->hold = false;
  EXPECT_TRUE(until([] { return passes_in_flight() == 0; }));
  const int reads = reader->pointer_reads;
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_EQ(reader->pointer_reads, reads) << "no pass after the flag was cleared";
  EXPECT_EQ(passes_in_flight(), 0);
}

TEST_F(ReaderLoops, ProximityAsksTheMainThreadOnlyForTheCursorPolicy) {
  ProximityLoop loop(*desk, state->overlay.running, focus, 777, reader);
  loop.pass();
  EXPECT_EQ(jobs(), 1) << "the policy is applied once";
  EXPECT_TRUE(desk->window("overlay").ignore_cursor);
  EXPECT_EQ(names(desk->take_events()), (std::vector<std::string>{"overlay-proximity={\"inside\":false}"}));
  desk->take_ops();
  // Quiet passes, then the pointer over the window: events, no main-thread job.
  loop.pass();
  reader->set_pointer(670, 745);
  EXPECT_EQ(loop.pass(), milliseconds(60));
  EXPECT_EQ(names(desk->take_events()), (std::vector<std::string>{"overlay-cursor={\"x\":105.0,\"y\":25.0,\"inside\":true}",
                                                                  "overlay-proximity={\"inside\":true}"}));
  EXPECT_EQ(jobs(), 0);
  EXPECT_TRUE(desk->take_ops().empty());
  // Hidden: the applied policy is cleared on the main thread, once.
  reader->set_visible(false);
  desk->set_window("overlay", test::FakeWindow{false, 565, 720, 150, 42, true});
  EXPECT_EQ(loop.pass(), milliseconds(400));
  EXPECT_EQ(jobs(), 1);
  EXPECT_FALSE(desk->window("overlay").ignore_cursor);
  state->overlay.pointer_captured = true;
  loop.pass();
  EXPECT_EQ(jobs(), 0);
  EXPECT_FALSE(state->overlay.pointer_captured) << "the release is still recorded";
  // What the reader sees is checked again on the main thread: shown there
  // only later, the policy waits for it.
  reader->set_visible(true);
  loop.pass();
  EXPECT_EQ(jobs(), 1);
  EXPECT_FALSE(desk->window("overlay").ignore_cursor);
  desk->set_window("overlay", test::FakeWindow{true, 565, 720, 150, 42});
  loop.pass();
  EXPECT_EQ(jobs(), 1);
  EXPECT_TRUE(desk->window("overlay").ignore_cursor);
}

}  // namespace
}  // namespace quor::overlay::testing
