#pragma once
// The residency manager gives the speech-engine child and its memory back
// between dictations: once the loaded backend has been idle long enough it
// asks it to release (the backend stays in the model slot and is restored on
// its next use). How long is long enough follows the restore cost, the user's
// recent pauses and the system's memory pressure. One thread,
// "quor-model-residency", started once by setup before the first load.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/clock.h"
#include "platform/ports/memory_pressure.h"

namespace quor {
struct AppState;
}

namespace quor::model_residency {

using Seconds = std::chrono::duration<double>;

inline constexpr std::size_t kHistorySize = 8;
inline constexpr std::chrono::seconds kShortestGap{60};
inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr int kRestoreCostFactor = 120;
inline constexpr std::chrono::seconds kMinTimeout{60};
inline constexpr std::chrono::seconds kMaxTimeout{600};
inline constexpr std::chrono::seconds kLongestGap{1800};
inline constexpr std::size_t kFewestGaps = 3;
inline constexpr std::chrono::seconds kPressureTimeout{5};
inline constexpr std::chrono::seconds kRetryInterval{5};

struct UsageHistory {
  std::deque<Clock::Duration> gaps;
  std::optional<Clock::TimePoint> last_use;
  // Records one use at `now`.
  void record(Clock::TimePoint now);
};

// The base time-out from the restore cost: 120 x cost within 60-600 s, or
// 120 s without a cost (also when the backend is busy).
Clock::Duration base_timeout(std::optional<std::chrono::nanoseconds> restore_cost);
// The idle time-out: 5 s under pressure; otherwise the base, lengthened by
// the 75th percentile of the recent gaps (x 1.25, at most 600 s).
Clock::Duration idle_timeout(bool memory_pressure, Clock::Duration base, const std::deque<Clock::Duration>& gaps);

// Time is the process clock (default_clock), the one the loaded backend
// stamps its uses with.
struct Options {
  // The memory-pressure source; none means the platform's own.
  std::unique_ptr<platform::MemoryPressureSource> pressure;
};

// Starts the manager once; later calls do nothing.
void start(std::shared_ptr<AppState> state, Options options = {});
// Records one use of the backend and wakes the manager (nothing before start).
void backend_used();

// ---- for tests --------------------------------------------------------------
// Wakes the manager without recording a use (after a test moved its clock).
void wake();
// Ends the manager's thread and forgets it, so another test can start one.
void stop();
// Passes of the loop so far, and the idle time-out the last pass computed.
std::uint64_t passes();
std::optional<Clock::Duration> last_timeout();
bool memory_pressure();
std::deque<Clock::Duration> gaps();

}  // namespace quor::model_residency
