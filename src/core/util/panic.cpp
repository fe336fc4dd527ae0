/*
 * Records stack frames where a panic is raised, reports fatal errors to an observer, and starts
 * threads. panic() fills thread-local frames and throws; run_thread_entry and run_loop_job catch
 * through run_catching, but only the former tells the observer. The frames must stay in place
 * until the observer has run, so they are cleared after it. StackThread catches on its own and
 * reports failure only through join().
 */
#include "core/util/panic.h"

#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <system_error>

#include <spdlog/spdlog.h>

namespace quor {

namespace {
std::atomic<FatalObserver> g_observer{nullptr};
constexpr int kMaxFrames = 64;
// Kept per thread so that panics on different threads do not overwrite each other; the observer
// runs on the failing thread and can read them there.
thread_local std::array<void*, kMaxFrames> t_frames{};
thread_local int t_frame_count = 0;

void notify(std::string_view kind, std::string_view thread, std::string_view message) {
  if (auto observer = g_observer.load()) observer(kind, thread, message);
}

std::string current_thread_name() {
  // Linux names hold 15 bytes plus the terminator. Zero-filled, so a failed lookup gives an empty
  // name.
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}
}  // namespace

void set_fatal_observer(FatalObserver observer) { g_observer.store(observer); }

// The span views thread-local storage: the next panic on this thread changes it, and it must not
// outlive the thread.
std::span<void* const> last_panic_frames() {
  return {t_frames.data(), static_cast<std::size_t>(t_frame_count)};
}

void panic(const std::string& message) {
  // Taken before the throw, since unwinding discards the stack.
  t_frame_count = ::backtrace(t_frames.data(), kMaxFrames);
  throw Panic(message);
}

void fatal_exit(const std::string& message, int status) {
  t_frame_count = ::backtrace(t_frames.data(), kMaxFrames);
  notify("fatal_exit", current_thread_name(), message);
  std::fprintf(stderr, "%s\n", message.c_str());
  // _Exit skips exit handlers and static destructors and need not flush stdio, so both streams are
  // flushed by hand.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(status);
}

void set_thread_name(std::string_view name) {
  char buf[16];
  // pthread_setname_np rejects longer names instead of cutting them: "settings-watcher" has 16
  // bytes and becomes "settings-watche".
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

namespace {
// What a body threw: its text (none for something that is no exception) and
// whether it was a panic, whose frames were captured where it was raised.
struct Failure {
  std::optional<std::string> text;
  bool panic = false;
};

std::optional<Failure> run_catching(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const Panic& p) {
    // Panic derives from std::exception, so its handler must come first or the panic flag would be
    // lost.
    return Failure{p.what(), true};
  } catch (const std::exception& e) {
    return Failure{e.what(), false};
  } catch (...) {
    return Failure{};
  }
}

void log_failure(std::string_view what, std::string_view name, const Failure& f) {
  const std::string_view who = name.empty() ? "<unnamed>" : name;
  if (f.text) spdlog::error("[thread] {} {}: {}", who, what, *f.text);
  else spdlog::error("[thread] {} {}", who, what);
}
}  // namespace

bool run_thread_entry(std::string_view name, const std::function<void()>& body) {
  auto failed = run_catching(body);
  if (!failed) return true;
  log_failure("ended by a panic", name, *failed);
  // Frames of an earlier panic on this thread say nothing about this one.
  if (!failed->panic) t_frame_count = 0;
  notify("panic", name, failed->text.value_or(""));
  // Cleared because the caller may go on using this thread.
  t_frame_count = 0;
  return false;
}

bool run_loop_job(std::string_view name, const std::function<void()>& job) {
  auto failed = run_catching(job);
  if (!failed) return true;
  log_failure("loop job failed", name, *failed);
  // The frames of this job's panic must not stand for a later fatal error.
  t_frame_count = 0;
  return false;
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  // The closure owns the name and the body, so the new thread does not depend on the caller's
  // copies.
  return std::thread([name = std::move(name), body = std::move(body)] {
    if (!name.empty()) set_thread_name(name);
    run_thread_entry(name, body);
  });
}

// Lives on the heap so its address holds while the thread runs. The thread writes ok, and join()
// reads it only after pthread_join.
struct StackThread::Impl {
  pthread_t thread{};
  std::function<void()> body;
  bool ok = false;
};

StackThread::~StackThread() {
  if (impl_) join();
}

bool StackThread::start(std::size_t stack_bytes, std::function<void()> body, std::string* error) {
  auto* impl = new Impl;
  impl->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A size the system refuses, such as one below its minimum, skips creation and is reported like
  // a failed create.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) {
    rc = pthread_create(
        &impl->thread, &attr,
        [](void* p) -> void* {
          auto* self = static_cast<Impl*>(p);
          // An exception leaving a pthread entry function would end the process.
          try {
            self->body();
            self->ok = true;
          } catch (...) {
            self->ok = false;
          }
          return nullptr;
        },
        impl);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = std::error_code(rc, std::generic_category()).message();
    // No thread was created, so the Impl still belongs to this call.
    delete impl;
    return false;
  }
  // Overwrites any earlier pointer, so a running thread must be joined before start() is called
  // again.
  impl_ = impl;
  return true;
}

bool StackThread::join() {
  // False therefore also means that nothing was started or that it was already joined.
  if (!impl_) return false;
  pthread_join(impl_->thread, nullptr);
  bool ok = impl_->ok;
  delete impl_;
  impl_ = nullptr;
  return ok;
}

}  // namespace quor
