#pragma once
// The hotkey polling thread "quor-hotkey": samples the physical state of the
// dictation hotkey and the recording-mode trigger, 50 times a second while
// anything may happen and once a second when all is quiet (woken at once by
// the key monitor), turns the samples into the dictation machine's events,
// and ends a recording that reached its duration cap.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "dictation/machine.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::hotkey {

inline constexpr std::chrono::milliseconds kBusyPoll{20};
inline constexpr std::chrono::milliseconds kIdlePoll{1000};
// Quiet this long (no key event) before the loop may idle.
inline constexpr std::chrono::seconds kIdleAfter{2};
inline constexpr std::chrono::seconds kLocalDurationCap{1800};
inline constexpr std::chrono::seconds kCloudDurationCap{300};

// What the loop asks of the dictation flow; until it is installed the
// machine's answers are dropped.
struct PollingHooks {
  // Carries out the effects of one step (the dictation flow's effect runner).
  std::function<void(shell::AppHandle&, AppState&, dictation::Step)> run_effects;
  // Ends the recording of that generation from the background.
  std::function<void(shell::AppHandle&, std::uint64_t generation, dictation::BackgroundEndReason)> end_background;
};
PollingHooks& polling_hooks();

// The loop's own state between polls.
struct PollState {
  Clock::TimePoint last_activity{};
  std::uint64_t seen_events = 0;
};

// One poll at `now`; answers whether the loop may sleep the idle interval.
bool poll_once(shell::AppHandle& app, AppState& state, PollState& ps, Clock::TimePoint now);

class PollingThread {
 public:
  // Starts "quor-hotkey"; the state's key monitor must be set.
  PollingThread(shell::AppHandle& app, std::shared_ptr<AppState> state, Clock& clock = default_clock());
  // Stops the loop (at exit) and waits for it.
  ~PollingThread();

 private:
  std::shared_ptr<AppState> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quor::hotkey
