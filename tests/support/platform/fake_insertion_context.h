/*
 * The test stores a context for a pid, and capture returns a copy of it or nullopt when there is
 * none, noting the request either way.
 */
#pragma once
// Caret contexts per pid, set by the test.
#include <map>
#include <mutex>
#include <vector>

#include "platform/ports/insertion_context.h"

namespace quor::platform::testing {

class FakeInsertionContextProvider final : public InsertionContextProvider {
 public:
  void set(std::int32_t pid, InsertionContext ctx) {
    std::lock_guard lock(mutex_);
    contexts_[pid] = std::move(ctx);
  }
  void remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    contexts_.erase(pid);
  }
  std::optional<InsertionContext> capture(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so pids without a context appear too.
    captured.push_back(pid);
    auto it = contexts_.find(pid);
    if (it == contexts_.end()) return std::nullopt;
    return it->second;
  }
  // Public and read without the mutex, so look at it once no other thread is capturing.
  std::vector<std::int32_t> captured;  // every pid asked for, in order

 private:
  std::mutex mutex_;
  std::map<std::int32_t, InsertionContext> contexts_;
};

}  // namespace quor::platform::testing
