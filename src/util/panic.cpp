/*
 * Failures surface either as a thrown Panic or as an immediate process exit with the message on
 * stderr. Threads started here catch what their body throws, because an exception leaving a
 * thread's function would terminate the process. spawn_named logs it, while StackThread keeps only
 * a success flag that join() returns. Its Impl is shared with the running thread and is freed
 * after the join.
 */
#include "util/panic.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

namespace quor {

void panic(const std::string& message) { throw Panic(message); }

void fatal_exit(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // _Exit skips atexit handlers and static destructors and may leave stdio buffers unwritten,
  // hence the flushes first.
  std::_Exit(status);
}

void set_thread_name(std::string_view name) {
  char buf[16];
  // Linux limits a thread name to 16 bytes including the terminator, so a 20-byte name keeps its
  // first 15.
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

bool run_thread_entry(std::string_view name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("[thread] {} ended by a panic: {}", name.empty() ? "<unnamed>" : name, e.what());
  } catch (...) {
    spdlog::error("[thread] {} ended by a panic", name.empty() ? "<unnamed>" : name);
  }
  return false;
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    if (!name.empty()) set_thread_name(name);
    run_thread_entry(name, body);
  });
}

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
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) {
    rc = pthread_create(
        &impl->thread, &attr,
        [](void* p) -> void* {
          auto* self = static_cast<Impl*>(p);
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
    // No thread was created on this path, so nothing else uses impl.
    delete impl;
    return false;
  }
  impl_ = impl;
  return true;
}

bool StackThread::join() {
  if (!impl_) return false;
  pthread_join(impl_->thread, nullptr);
  // Read after pthread_join, which makes the thread's write to ok visible here, and before the
  // delete.
  bool ok = impl_->ok;
  delete impl_;
  impl_ = nullptr;
  return ok;
}

}  // namespace quor
