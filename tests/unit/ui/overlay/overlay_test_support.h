/*
 * Shared ground for the overlay tests: a fixture with fresh app state and a fake desktop, plus
 * helpers that drive the dictation machine and flatten recorded events and operations into strings
 * that compare easily. Derived fixtures call the base `SetUp` first, then change monitors, windows
 * or style.
 */
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "dictation/flow/machine.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"
#include "ui/overlay/overlay.h"

namespace quor::overlay::testing {

using json::Json;
using test::FakeDesktop;
using test::FakeEvent;

inline void feed(AppState& s, dictation::Event e) { (void)dictation::step(s, std::move(e)); }

// Drives the machine to a phase by its public events.
enum class To { Unavailable, UnavailableWithMessage, Idle, StartingLocked, RecordingLocked, Finishing };
// Phases build on each other, each returning early once reached: `RecordingLocked` takes ready,
// toggle, then capture ready.
inline void drive(AppState& s, To to) {
  using namespace dictation;
  if (to == To::Unavailable) return feed(s, event::ModelState::none());
  if (to == To::UnavailableWithMessage) return feed(s, event::ModelState::unavailable("No model"));
  feed(s, event::ModelState::ready());
  if (to == To::Idle) return;
  feed(s, event::OverlayToggle{});
  if (to == To::StartingLocked) return;
  // Read only after the toggle, because the take-over it dereferences must exist; the capture
  // event then carries that same generation.
  std::uint64_t g = s.machine.lock_take_over()->generation();
  feed(s, event::CaptureReady<Capture>{Capture{}, Instant{}, g});
  if (to == To::RecordingLocked) return;
  feed(s, event::Stop{});
}

inline std::vector<std::string> names(const std::vector<FakeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event + "=" + e.text);
  return out;
}

inline std::vector<std::string> only(const std::vector<std::string>& ops, const std::string& prefix) {
  std::vector<std::string> out;
  std::copy_if(ops.begin(), ops.end(), std::back_inserter(out),
               [&](const std::string& o) { return o.rfind(prefix, 0) == 0; });
  return out;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    desk = std::make_unique<FakeDesktop>(state);
    // A 1280 x 800 monitor with a 30-point panel at the bottom.
    desk->set_monitors({test::FakeMonitor{"DP-1", 0, 0, 1280, 800, 0, 0, 1280, 770, 1}});
  }
  void TearDown() override {
    // The loops hold a reference to the desktop, so they are told to stop before it is destroyed.
    stop_loops(*state);
    desk.reset();
  }
  void set_style(const std::string& style) { state->overlay.style.set(style); }
  // The default overlay place on the monitor above.
  static constexpr double kDefaultX = (1280 - 150) / 2.0, kDefaultY = 770 - 42 - 8;

  test::TempHome home;
  std::shared_ptr<AppState> state;
  std::unique_ptr<FakeDesktop> desk;
};

}  // namespace quor::overlay::testing
