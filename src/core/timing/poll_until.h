#pragma once
// Calls a probe until it yields a value or the deadline passes, sleeping the
// shorter of the interval and the time left. The probe runs once before any
// sleep and once more after the last sleep; a zero timeout still probes once.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/util/clock.h"

namespace quor::timing {

template <typename Probe>
auto poll_until(Clock& clock, Clock::Duration timeout, Clock::Duration interval, Probe&& probe)
    -> decltype(probe()) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    if (auto v = probe()) return v;
    auto now = clock.now();
    if (now >= deadline) return std::nullopt;
    clock.sleep_for(std::min<Clock::Duration>(deadline - now, interval));
  }
}

template <typename Probe>
auto poll_until(Clock::Duration timeout, Clock::Duration interval, Probe&& probe) {
  return poll_until(default_clock(), timeout, interval, std::forward<Probe>(probe));
}

}  // namespace quor::timing
