/*
 * Setters and getters share one mutex, so a test can switch the application while other threads
 * ask for it.
 */
#pragma once
// A frontmost application set by the test.
#include <mutex>

#include "platform/ports/app_focus.h"

namespace quor::platform::testing {

class FakeAppFocus final : public AppFocusPort {
 public:
  void set(std::int32_t pid, std::string name) {
    std::lock_guard lock(mutex_);
    app_ = FrontmostApp{pid, std::move(name)};
  }
  // Takes no lock itself because set does, and std::mutex must not be locked twice by one thread.
  // The window is kept separately and is not cleared here.
  void clear() { set(-1, "unknown"); }
  std::int32_t frontmost_pid() override { return frontmost_app().pid; }
  FrontmostApp frontmost_app() override {
    std::lock_guard lock(mutex_);
    return app_;
  }
  void set_window(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex_);
    window_ = window;
  }
  std::optional<std::uint64_t> frontmost_window() override {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  std::mutex mutex_;
  FrontmostApp app_;
  std::optional<std::uint64_t> window_;
};

}  // namespace quor::platform::testing
