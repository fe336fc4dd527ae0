/*
 * Runs the overlay's pointer operations against a fake desktop and checks what they leave behind:
 * ending a drag, resizing the frame, capturing the pointer and applying the cursor policy. The
 * tests set up the fake window and the shared state, run an operation, and where it queues
 * main-thread work they flush the desktop before reading the window. A finished drag shows in
 * three places: the settings file, the placement held in state and the window's own position.
 */
#include <cmath>
#include <fstream>

#include "core/store/kv_store.h"
#include "overlay_test_support.h"

namespace quor::overlay::testing {
namespace {

class Pointer : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    std::filesystem::create_directories(home.data_dir());
    store::JsonStore::reset_registry();
  }
  // The registry is reset at both ends of a test, so that a store registered by one test does not
  // carry over into the next; here it happens while the base fixture is still up.
  void TearDown() override {
    store::JsonStore::reset_registry();
    OverlayTest::TearDown();
  }
  // Reads the settings file directly instead of going through the store, so it sees what reached
  // the disk. The key is one flat name containing a dot, not a nested path. A missing file,
  // malformed text or an absent key gives nullopt.
  std::optional<Json> stored_placement() {
    std::ifstream in(home.data_dir() / "settings.json");
    if (!in) return std::nullopt;
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // object, so the next check turns it into nullopt.
    Json j = Json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("overlay.placement")) return std::nullopt;
    return j["overlay.placement"];
  }
  // finish_overlay_drag as the main-thread command runs it.
  Result<void> finish(std::optional<int> x, std::optional<int> y) {
    Result<void> r = ok();
    desk->on_main([&] { r = finish_overlay_drag(*desk, x, y); });
    // The command may queue window moves behind itself; they have to run before a test reads the
    // window.
    desk->flush();
    return r;
  }
};

TEST_F(Pointer, FinishDragSavesTheWindowsOwnPosition) {
  desk->set_monitors({test::FakeMonitor{"DP-1", 0, 0, 1280, 800, 0, 0, 1280, 770},
                      test::FakeMonitor{"HDMI-1", 1280, 0, 1920, 1080, 1280, 0, 1920, 1080}});
  desk->set_window("overlay", test::FakeWindow{true, 1500.4, 300, 150, 42});
  set_overlay_dragging(*desk, true);
  EXPECT_TRUE(state->overlay.dragging->load());
  auto r = finish(1, 2);  // the page's numbers are not what is saved
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(state->overlay.dragging->load());
  // The saved x is relative to HDMI-1's origin, about 220.4. Written as the same subtraction, it
  // compares exactly equal as a double.
  const double x = 1500.4 - 1280;
  EXPECT_EQ(stored_placement(), (Json{{"x", x}, {"y", 300.0},
                                      {"monitor", {{"name", "HDMI-1"}, {"origin", {1280, 0}}}}}));
  // Written in the file as x, y, monitor (name, origin).
  std::ifstream in(home.data_dir() / "settings.json");
  // The comparison above ignores key order, so the file is parsed again into a type that keeps it.
  const auto file = json::OrderedJson::parse(in);
  auto keys = [](const json::OrderedJson& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(file["overlay.placement"]), (std::vector<std::string>{"x", "y", "monitor"}));
  EXPECT_EQ(keys(file["overlay.placement"]["monitor"]), (std::vector<std::string>{"name", "origin"}));
  EXPECT_EQ(state->overlay.placement.get(),
            (window_policy::OverlayOffset{x, 300, window_policy::OverlayMonitor{std::string("HDMI-1"), 1280, 0, {}}}));
  // The drop settles onto whole pixels inside the work area.
  EXPECT_EQ(desk->window("overlay").x, 1500);
}

TEST_F(Pointer, FinishDragRefusalsSnapBack) {
  // Here x and y are what the page passes, dropped is where the window stands when the drag ends,
  // and saved tells whether a placement reaches both the file and the state. Whatever the outcome,
  // the window must end at the default position.
  struct Case {
    const char* name;
    std::optional<int> x, y;
    test::FakeWindow dropped;
    const char* style;
    std::optional<std::string> error;
    bool saved;
  } cases[] = {
      {"x without y", 5, std::nullopt, {true, 600, 100, 150, 42}, "classic",
       "finish_overlay_drag: x and y must be provided together", false},
      {"no position: an unsaved drag", std::nullopt, std::nullopt, {true, 600, 100, 150, 42}, "classic", {}, false},
      {"outside every display", 1, 1, {true, 5000, 5000, 150, 42}, "classic",
       "persist_overlay_offset: could not resolve overlay monitor", false},
      {"minimal: saved, but back to the default place", 1, 1, {true, 600, 100, 150, 42}, "minimal", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File, registry and in-memory placement are all cleared, so that saved reports this case's
    // drop and not the one before it.
    std::filesystem::remove(home.data_dir() / "settings.json");
    store::JsonStore::reset_registry();
    state->overlay.placement.set(std::nullopt);
    set_style(c.style);
    desk->set_window("overlay", c.dropped);
    set_overlay_dragging(*desk, true);
    auto r = finish(c.x, c.y);
    EXPECT_EQ(r.ok(), !c.error);
    if (c.error) EXPECT_EQ(r.error(), *c.error);
    EXPECT_EQ(stored_placement().has_value(), c.saved);
    EXPECT_EQ(state->overlay.placement.get().has_value(), c.saved);
    EXPECT_EQ(desk->window("overlay").x, kDefaultX);
    EXPECT_EQ(desk->window("overlay").y, kDefaultY);
  }
}

TEST_F(Pointer, DragEndLeavesAHiddenOrReDraggedWindowAlone) {
  desk->set_window("overlay", test::FakeWindow{false, 7, 7, 150, 42});
  set_overlay_dragging(*desk, false);
  desk->flush();
  EXPECT_EQ(desk->window("overlay").x, 7);
  desk->set_window("overlay", test::FakeWindow{true, 7, 7, 150, 42});
  std::promise<void> go;
  // The shared future can be copied into the closure, which holds the main thread until set_value.
  // Without it the queued end of the drag could run before dragging is true again, and the window
  // would move away from 7.
  auto gate = go.get_future().share();
  desk->run_on_main([gate] { gate.wait(); });
  end_overlay_drag(*desk);        // queued behind the gate
  state->overlay.dragging->store(true);  // a new drag begins before it runs
  go.set_value();
  desk->flush();
  EXPECT_EQ(desk->window("overlay").x, 7);
}

TEST_F(Pointer, SetOverlayFrameKeepsTheBottomCentre) {
  // The starting frame has its bottom centre at x = 500 + 75 = 575, y = 558 + 42 = 600. Growing to
  // 250 x 142 keeps that point: x = 575 - 125 = 450, y = 600 - 142 = 458. One bad dimension drops
  // the whole request, so a NaN width also leaves the height at 42.
  struct Case {
    const char* name;
    double width, height;
    test::FakeWindow want;
  } cases[] = {
      {"grows upward around its centre", 250, 142, {true, 450, 458, 250, 142}},
      {"within the tolerance: unchanged", 150.4, 42.4, {true, 500, 558, 150, 42}},
      {"NaN ignored", std::nan(""), 100, {true, 500, 558, 150, 42}},
      {"infinity ignored", INFINITY, 100, {true, 500, 558, 150, 42}},
      {"negative ignored", -10, 100, {true, 500, 558, 150, 42}},
      {"zero ignored", 200, 0, {true, 500, 558, 150, 42}},
      {"clamped to the monitor", 5000, 2000, {true, 0, 0, 1280, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk->set_window("overlay", test::FakeWindow{true, 500, 558, 150, 42});
    set_overlay_frame(*desk, c.width, c.height);
    desk->flush();
    auto w = desk->window("overlay");
    EXPECT_EQ(w.x, c.want.x);
    EXPECT_EQ(w.y, c.want.y);
    EXPECT_EQ(w.width, c.want.width);
    EXPECT_EQ(w.height, c.want.height);
  }
}

TEST_F(Pointer, PointerCaptureByStyle) {
  // Classic never records a capture and never ignores the cursor. Minimal ignores it unless
  // captured, so the last row also undoes the capture made by the row before.
  struct Case {
    const char* style;
    bool capture;
    bool ignore;
    bool captured;
  } cases[] = {{"classic", true, false, false},
               {"classic", false, false, false},
               {"minimal", true, false, true},
               {"minimal", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + (c.capture ? " capture" : " release"));
    set_style(c.style);
    Result<void> r = ok();
    desk->on_main([&] { r = set_overlay_pointer_capture(*desk, c.capture); });
    ASSERT_TRUE(r);
    EXPECT_EQ(desk->window("overlay").ignore_cursor, c.ignore);
    EXPECT_EQ(state->overlay.pointer_captured.load(), c.captured);
  }
  set_style("minimal");
  state->overlay.pointer_captured = true;
  desk->fail("overlay:set_ignore_cursor_events");
  Result<void> r = ok();
  desk->on_main([&] { r = set_overlay_pointer_capture(*desk, false); });
  EXPECT_EQ(r.error(), "set_ignore_cursor_events failed");
  EXPECT_TRUE(state->overlay.pointer_captured) << "kept after a failure";
  // The cursor failure is still armed here, yet the error is the one for a missing window: that is
  // found before the cursor call is tried.
  desk->remove_window("overlay");
  desk->on_main([&] { r = set_overlay_pointer_capture(*desk, true); });
  EXPECT_EQ(r.error(), "Overlay window is unavailable.");
}

TEST_F(Pointer, ApplyCursorPolicyFromAnotherThread) {
  set_style("minimal");
  desk->set_window("overlay", test::FakeWindow{true});
  // There is no flush between these calls and the checks, so the policy must have taken effect by
  // the time the call returns, although the window operations run on the main thread.
  ASSERT_TRUE(apply_cursor_policy(*desk, CursorRequest::Capture, CursorAction::RecordOnly));
  EXPECT_TRUE(state->overlay.pointer_captured);
  EXPECT_FALSE(desk->window("overlay").ignore_cursor) << "record only";
  ASSERT_TRUE(apply_cursor_policy(*desk, CursorRequest::Keep, CursorAction::Apply));
  EXPECT_FALSE(desk->window("overlay").ignore_cursor);
  ASSERT_TRUE(apply_cursor_policy(*desk, CursorRequest::Release, CursorAction::Apply));
  EXPECT_TRUE(desk->window("overlay").ignore_cursor);
  ASSERT_TRUE(apply_cursor_policy(*desk, CursorRequest::Capture, CursorAction::StopIgnoring));
  EXPECT_FALSE(desk->window("overlay").ignore_cursor);
  EXPECT_EQ(desk->off_main_calls(), 0);
}

TEST_F(Pointer, PrimaryButtonAndHoverInterval) {
  EXPECT_FALSE(primary_mouse_button_down(*desk));
  desk->set_primary_down(true);
  EXPECT_TRUE(primary_mouse_button_down(*desk));
  using std::chrono::milliseconds;
  // The expected values fit 0.4 times the argument, held between 60 and 400 ms: 500 gives 200,
  // while 150 and 1000 land exactly on the two limits.
  EXPECT_EQ(hover_sample_interval(0), milliseconds(60));
  EXPECT_EQ(hover_sample_interval(150), milliseconds(60));
  EXPECT_EQ(hover_sample_interval(500), milliseconds(200));
  EXPECT_EQ(hover_sample_interval(1000), milliseconds(400));
  EXPECT_EQ(hover_sample_interval(1e9), milliseconds(400));
}

}  // namespace
}  // namespace quor::overlay::testing
