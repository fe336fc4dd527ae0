#pragma once
// A GCancellable that cancels itself once its time is up. GLib's blocking
// calls given it (D-Bus proxies, connections to a bus address, the Secret
// Service library's calls) then return by that time, whatever their peer
// does; on their own some wait as long as D-Bus's default of 25 s, some for
// as long as the peer takes.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quor::platform::linux_desktop {

class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit);
  ~CancelAfter();
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  GCancellable* get() const { return cancellable_; }
  // Whether the time ran out (and the cancellable was cancelled).
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

}  // namespace quor::platform::linux_desktop
