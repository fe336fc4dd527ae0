// Syncs, presentations and cursor-policy changes from many threads at once,
// while main-thread commands do the same: everything must finish (a worker
// waiting for the main thread under an overlay lock would hang here).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "overlay_test_support.h"
#include "support/platform/fake_app_focus.h"
#include "ui/overlay/loops.h"
#include "ui/tray/lifecycle.h"

namespace quor::overlay::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(OverlayTest, ConcurrentSyncsAndCommandsAlwaysFinish) {
  set_style("minimal");
  drive(*state, To::Idle);
  auto focus = std::make_shared<platform::testing::FakeAppFocus>();
  focus->set(55, "Editor");
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    constexpr int kRounds = 300;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < kRounds; ++i) {
          switch (rng() % 6) {
            case 0: sync_overlay_for_state(*desk, static_cast<OverlayState>(rng() % 5)); break;
            case 1: tray::present_lifecycle(*state, *desk); break;
            case 2: sync_overlay_for_settings(*desk); break;
            case 3: (void)apply_cursor_policy(*desk, CursorRequest::Keep, CursorAction::Apply); break;
            case 4: emit_overlay_error(*desk, "x"); break;
            case 5: set_overlay_frame(*desk, 150 + rng() % 100, 42 + rng() % 100); break;
          }
        }
      });
    }
    // The dictation machine moving through its phases meanwhile.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        drive(*state, static_cast<To>(i % 6));
        tray::present_lifecycle(*state, *desk);
      }
    });
    // Main-thread commands that take the same locks.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        desk->on_main([&, i] {
          (void)set_overlay_pointer_capture(*desk, i % 2 == 0);
          sync_overlay_for_state(*desk, OverlayState::Idle);
          (void)get_overlay_state(*state);
          set_overlay_dragging(*desk, i % 3 == 0);
          (void)finish_overlay_drag(*desk, std::nullopt, std::nullopt);
        });
      }
    });
    // Both loops, passing as fast as they can.
    threads.emplace_back([&] {
      ProximityLoop proximity(*desk, state->overlay.running, focus, 1);
      FollowLoop follow(*desk, state->overlay.running);
      for (int i = 0; i < kRounds; ++i) {
        desk->set_cursor(500 + i % 200, 700 + i % 80);
        proximity.pass();
        follow.pass(150ms);
      }
    });
    for (auto& th : threads) th.join();
    desk->flush();
  });
  if (work.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "overlay stress test: threads still blocked after 60 s (deadlock)\n");
    std::_Exit(1);
  }
  work.get();
  EXPECT_EQ(desk->off_main_calls(), 0) << "no thread waited for a window operation of the main thread";

  // Quiet again: one presentation shows exactly the machine's phase.
  state->overlay.dragging->store(false);
  desk->take_events();
  tray::present_lifecycle(*state, *desk);
  desk->flush();
  std::string want(wire_name(get_overlay_state(*state)));
  EXPECT_EQ(desk->window("overlay").visible, want != "hidden");
  EXPECT_EQ(names(desk->take_events()).back(), "overlay-state=\"" + want + "\"");
  // A transcribing presentation animates the tray on a thread of its own,
  // which holds this test's desktop and the process's clock: it ends first.
  state->tray.animating->store(false);
  for (int i = 0; i < 5000 && tray::animation_threads_alive() > 0; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace quor::overlay::testing
