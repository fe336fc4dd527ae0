/*
 * Keeps one speech backend usable from several threads and fit to be unloaded when idle. A
 * decode() that reaches the backend ends in stamp_use(), which writes the time and then calls the
 * process-wide hook; try_release_if_idle() later compares that time with the idle limit.
 * Quarantine is one-way: nothing clears the flag, so recovery takes a new LoadedBackend.
 */
#include "speech/transcriber/loaded_backend.h"

#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/util/panic.h"

namespace quor::transcriber {

namespace {
std::mutex g_hook_mu;
std::shared_ptr<const std::function<void()>> g_hook;

void notify_backend_used() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    // The hook runs on this copy, outside the lock, so it may itself call set_backend_used_hook(),
    // and replacing it meanwhile cannot destroy the function being run.
    hook = g_hook;
  }
  if (hook && *hook) (*hook)();
}
}  // namespace

void set_backend_used_hook(std::function<void()> hook) {
  auto p = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook = std::move(p);
}

std::shared_ptr<LoadedBackend> LoadedBackend::create(std::unique_ptr<TranscriberBackend> backend, Clock& clock) {
  return std::shared_ptr<LoadedBackend>(new LoadedBackend(std::move(backend), clock));
}

LoadedBackend::LoadedBackend(std::unique_ptr<TranscriberBackend> backend, Clock& clock)
    : model_id_(backend->model_id()), clock_(clock), backend_(std::move(backend)), last_use_(clock.now()) {}

void LoadedBackend::quarantine() {
  spdlog::error("[transcriber] backend quarantined; reload required (model={})", model_id_);
  quarantined_.store(true, std::memory_order_release);
}

void LoadedBackend::stamp_use() {
  *last_use_.lock_take_over() = clock_.now();
  try {
    notify_backend_used();
  } catch (const std::exception& e) {
    spdlog::warn("[transcriber] backend use report failed: {}", e.what());
  }
}

bool LoadedBackend::backend_reports_broken() const {
  try {
    return backend_->is_broken();
  } catch (...) {
    // A backend that cannot even answer counts as broken, so decode() quarantines it.
    return true;
  }
}

Clock::TimePoint LoadedBackend::last_use() { return *last_use_.lock_take_over(); }

bool LoadedBackend::try_release_if_idle(std::chrono::nanoseconds idle_limit) {
  std::unique_lock<std::mutex> lk(backend_mu_, std::try_to_lock);
  if (!lk.owns_lock() || damaged_) return false;
  Hold hold(*this, std::move(lk));
  // decode() quarantines while it holds this lock, so the look here is final;
  // a look at the flag before taking the lock is not.
  if (is_quarantined()) return false;
  Clock::TimePoint last = last_use();
  // With a limit of 300 s, a backend last used 299 s ago stays, and one at exactly 300 s is asked
  // to release.
  if (clock_.now() - last < idle_limit) return false;
  return backend_->release();
}

void LoadedBackend::prepare_in_background() {
  // The detached thread's copy of self keeps this object alive until the restore ends.
  auto self = shared_from_this();
  try {
    std::thread t = spawn_named("quor-model-restore", [self] {
      auto r = self->decode([](const TranscriberBackend& b) { return b.prepare(); });
      if (!r.ok()) spdlog::warn("[transcriber] model restore failed (reason={})", r.error());
    });
    t.detach();
  } catch (const std::system_error& e) {
    spdlog::warn("[transcriber] could not start model restore (error={})", e.what());
  }
}

}  // namespace quor::transcriber
