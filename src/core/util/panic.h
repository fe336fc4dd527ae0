#pragma once
// Panics end the thread that raised them. Every thread entry goes through
// run_thread_entry, which logs one line and lets the thread end; nothing
// escapes into std::terminate.
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quor {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void panic(const std::string& message);

// Told of every fatal error before it ends its thread or the process: kind is
// "panic" (a thread ended by an exception) or "fatal_exit". Crash reporting
// installs one; it must not throw.
using FatalObserver = void (*)(std::string_view kind, std::string_view thread, std::string_view message);
void set_fatal_observer(FatalObserver observer);

// The return addresses captured where the last panic on this thread was
// raised (the stack is gone once the exception reached its thread's entry).
std::span<void* const> last_panic_frames();

// Writes the message to standard error and ends the process with the status.
[[noreturn]] void fatal_exit(const std::string& message, int status = 1);

// Sets the kernel-visible thread name (truncated to 15 bytes, as Linux keeps it).
void set_thread_name(std::string_view name);

// Runs body, catching anything it throws: a Panic or any other exception is
// logged with the thread's name. Returns false when the body failed.
bool run_thread_entry(std::string_view name, const std::function<void()>& body);

// Runs one job of a loop that goes on after it (the GTK main loop): an
// exception ends the job, not the thread, so it is no fatal error. It is
// logged as an error (crash reporting keeps the record as a breadcrumb for
// the next report) and the fatal observer is not told. Returns false when
// the job failed.
bool run_loop_job(std::string_view name, const std::function<void()>& job);

// Starts a named thread running body through run_thread_entry. Errors from the
// operating system are reported as std::system_error, as std::thread does.
std::thread spawn_named(std::string name, std::function<void()> body);

// Starts a thread with a chosen stack size; returns false and fills error when
// the thread cannot be created. The thread is joined by the caller via join().
class StackThread {
 public:
  StackThread() = default;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();
  bool start(std::size_t stack_bytes, std::function<void()> body, std::string* error);
  // True when the body ended normally (no exception).
  bool join();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace quor
