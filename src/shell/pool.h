#pragma once
// The shell's async runtime: a small fixed pool of named threads taking tasks
// in submission order. Tasks that throw end only themselves.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::shell {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = 4);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);
  // Lets queued tasks finish, then joins the threads; later spawns are dropped.
  void shutdown();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace quor::shell
