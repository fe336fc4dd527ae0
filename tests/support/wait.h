#pragma once
// Bounded waits for tests: polls until a condition holds. `timeout` is what a
// quiet machine needs with room to spare; the wait allows several times that
// (at least 20 s, at most a minute unless the bound itself is longer), since
// a crowded machine may take that long and only a real hang should end a
// wait. A wait that holds returns at once, so the room costs a passing test
// nothing. Header-only, for every kind of test.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace quor::test {

inline constexpr int kCrowdedFactor = 4;
inline constexpr std::chrono::milliseconds kCrowdedFloor{20'000};
// The room stops growing at a minute, so that a stated bound never runs past
// its test's own time-out and the failure still names its wait.
inline constexpr std::chrono::milliseconds kCrowdedCap{60'000};

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto room = std::max(std::min(std::max(timeout * kCrowdedFactor, kCrowdedFloor), kCrowdedCap), timeout);
  const auto end = std::chrono::steady_clock::now() + room;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace quor::test
