/*
 * Runs one thread per object that waits for either the deadline or the destructor, and cancels in
 * the first case only.
 */
#include "platform/linux/cancel_after.h"

#include "core/util/panic.h"

namespace quor::platform::linux_desktop {

CancelAfter::CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    timer_ = std::thread([this, deadline] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, deadline, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  } catch (const std::system_error&) {
    // The destructor does not run when a constructor throws.
    g_object_unref(cancellable_);
    throw Panic("failed to spawn thread");
  }
}

CancelAfter::~CancelAfter() {
  {
    // Setting the flag under the lock keeps the timer from missing it between its check and its
    // wait.
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  timer_.join();
  g_object_unref(cancellable_);
}

}  // namespace quor::platform::linux_desktop
