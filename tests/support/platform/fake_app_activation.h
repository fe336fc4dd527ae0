#pragma once
// Which pids run, and what activating one does (by default: nothing).
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/ports/app_activation.h"

namespace quor::platform::testing {

class FakeAppActivation final : public AppActivationPort {
 public:
  void set_running(std::int32_t pid, bool running) {
    std::lock_guard lock(mutex_);
    if (running) running_.insert(pid);
    else running_.erase(pid);
  }
  // Called for an activation of a running pid; answers whether it was sent.
  std::function<bool(std::int32_t)> on_activate;

  bool is_running(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    return running_.count(pid) > 0;
  }
  bool activate(std::int32_t pid) override {
    std::function<bool(std::int32_t)> hook;
    {
      std::lock_guard lock(mutex_);
      activated.push_back(pid);
      if (!running_.count(pid)) return false;
      hook = on_activate;
    }
    return hook ? hook(pid) : false;
  }
  std::vector<std::int32_t> activated;

 private:
  std::mutex mutex_;
  std::set<std::int32_t> running_;
};

}  // namespace quor::platform::testing
