/*
 * Runs queued closures on worker threads, which share one deque guarded by mu_ and sleep on cv_
 * until work or a stop arrives.
 */
#include "shell/pool.h"

#include <fmt/format.h>

#include "core/util/panic.h"

namespace quor::shell {

TaskPool::TaskPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.push_back(spawn_named(fmt::format("quor-async-{}", i), [this] { worker(); }));
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void TaskPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means the stop ended the wait, so tasks queued before it still run
      // before the thread leaves.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_thread_entry("quor-async", task);
  }
}

}  // namespace quor::shell
