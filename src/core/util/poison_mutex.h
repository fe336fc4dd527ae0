#pragma once
// A mutex that owns its value and remembers when a holder failed while holding
// it (the guard was released during stack unwinding). The next lock() then
// raises a Panic, so later code never sees half-updated data, unless the
// owner chose to take the value over (lock_take_over).
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/util/panic.h"

namespace quor {

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex* m, std::unique_lock<std::mutex> lk)
        : m_(m), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(o.m_), lk_(std::move(o.lk_)), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }
    T& get() { return m_->value_; }
    void unlock() { lk_.unlock(); }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Raises Panic(poison_text) when a previous holder failed.
  Guard lock(const char* poison_text = "lock poisoned") {
    std::unique_lock<std::mutex> lk(mu_);
    if (poisoned_) {
      lk.unlock();
      throw Panic(poison_text);
    }
    return Guard(this, std::move(lk));
  }

  // Takes the lock even after a failed holder and clears the mark; for owners
  // whose data stays consistent between steps.
  Guard lock_take_over(bool* was_poisoned = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (was_poisoned) *was_poisoned = poisoned_;
    poisoned_ = false;
    return Guard(this, std::move(lk));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lk(mu_);
    return poisoned_;
  }

  // Copy of the value under the lock.
  T get(const char* poison_text = "lock poisoned") {
    auto g = lock(poison_text);
    return *g;
  }
  void set(T v, const char* poison_text = "lock poisoned") {
    auto g = lock(poison_text);
    *g = std::move(v);
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

// A lock that guards no data but orders writers (save locks).
struct Unit {};
using PoisonLock = PoisonMutex<Unit>;

}  // namespace quor
