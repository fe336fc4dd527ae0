#pragma once
// Every wait, poll and time-out goes through a Clock so tests can run time
// forward instead of sleeping.
#include <chrono>
#include <cstdint>
#include <memory>

namespace quor {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() = 0;
  // Wall-clock time in Unix nanoseconds.
  virtual std::int64_t unix_nanos() = 0;
  virtual void sleep_for(Duration d) = 0;

  std::int64_t unix_millis() { return unix_nanos() / 1'000'000; }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_nanos() override;
  void sleep_for(Duration d) override;
};

// The process-wide clock (the system clock unless a test replaced it).
Clock& default_clock();
// Replaces the process-wide clock; pass nullptr to restore the system clock.
void set_default_clock(std::shared_ptr<Clock> clock);

}  // namespace quor
