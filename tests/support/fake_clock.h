#pragma once
// A clock that only moves when told to, or when someone sleeps on it: a
// sleep advances time at once and is recorded, so retry and poll loops run
// without real waiting.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/util/clock.h"

namespace quor::test {

class FakeClock : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  std::int64_t unix_nanos() override {
    std::lock_guard<std::mutex> lk(mu_);
    return unix_ns_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - TimePoint{}).count();
  }
  void sleep_for(Duration d) override {
    std::lock_guard<std::mutex> lk(mu_);
    sleeps_.push_back(d);
    if (d > Duration::zero()) now_ += d;
  }
  void advance(Duration d) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ += d;
  }
  void set_unix_nanos(std::int64_t ns) {
    std::lock_guard<std::mutex> lk(mu_);
    unix_ns_ = ns - std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - TimePoint{}).count();
  }
  std::vector<Duration> sleeps() {
    std::lock_guard<std::mutex> lk(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::int64_t unix_ns_ = 1'700'000'000'000'000'000;
  std::vector<Duration> sleeps_;
};

}  // namespace quor::test
