/*
 * Reads the permission probe on a thread of its own and keeps the last reading for callers.
 * Callers raise a wish under the mutex and wake the thread, which probes without the lock, stores
 * the result and tells the listener if it changed. One condition variable serves both sides, hence
 * the notify_all calls.
 */
#include "ui/permissions/monitor.h"

#include <system_error>

#include "core/util/panic.h"

namespace quor::permissions {

ProbeMonitor::ProbeMonitor(std::shared_ptr<platform::PermissionsPort> probe) : probe_(std::move(probe)) {
  try {
    thread_ = spawn_named("quor-permissions", [this] { run(); });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

ProbeMonitor::~ProbeMonitor() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex so that the thread cannot miss it between its check and its sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  // Each probe gives up within its own bounded wait.
  thread_.join();
}

platform::ProbeReading ProbeMonitor::answer() {
  std::unique_lock lk(mu_);
  wanted_ = true;
  cv_.notify_all();
  // Only the first question waits for a reading; later ones get the last reading at once while a
  // new one is taken.
  cv_.wait(lk, [this] { return have_ || stopping_; });
  return last_;
}

bool ProbeMonitor::enable_accessibility(std::string* error) {
  bool enabled = probe_->enable_accessibility(error);
  {
    std::lock_guard lk(mu_);
    wanted_ = true;
  }
  cv_.notify_all();
  return enabled;
}

bool ProbeMonitor::ask_desktop_again(const std::string& permission) {
  bool asked = probe_->ask_desktop_again(permission);
  {
    std::lock_guard lk(mu_);
    wanted_ = true;
  }
  cv_.notify_all();
  return asked;
}

void ProbeMonitor::on_change(std::function<void(const platform::ProbeReading&)> listener) {
  std::lock_guard lk(mu_);
  listener_ = std::move(listener);
}

void ProbeMonitor::run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      // Questions asked while this reading runs ask for the next one.
      wanted_ = false;
    }
    platform::ProbeReading now{probe_->microphone(), probe_->accessibility(), probe_->input_monitoring()};
    std::function<void(const platform::ProbeReading&)> announce;
    {
      std::lock_guard lk(mu_);
      // The first reading is not announced, having nothing to differ from. The listener is copied
      // here and called unlocked, so it may call back into the monitor.
      if (have_ && !(now == last_)) announce = listener_;
      last_ = now;
      have_ = true;
    }
    cv_.notify_all();
    if (announce) announce(now);
  }
}

}  // namespace quor::permissions
