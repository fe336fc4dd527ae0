/*
 * Turns the kernel's pressure stall trigger into Warning and Normal levels. start installs the
 * trigger on an open file and spawns a thread that polls it together with an eventfd; the
 * destructor signals that eventfd to end the thread. The handler runs on that thread, so it must
 * not destroy the source, which would make the thread join itself.
 */
#include "platform/psi/psi_memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/util/panic.h"

namespace quor::platform::psi {

namespace {

class PsiSource final : public MemoryPressureSource {
 public:
  explicit PsiSource(PsiOptions o) : options_(std::move(o)) {}
  ~PsiSource() override {
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    // Joined before the descriptors are closed, because loop() polls both until it returns.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Result<void> start(std::function<void(Level)> handler) override {
    // A thread that has ended by itself still counts as joinable, so a source starts its thread
    // only once.
    if (thread_.joinable()) return err("already started");
    fd_ = ::open(options_.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return errf("cannot open {}: {}", options_.path, std::strerror(errno));
    // The kernel takes the trigger with its terminating NUL.
    if (::write(fd_, options_.trigger.c_str(), options_.trigger.size() + 1) < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      return errf("cannot install the pressure trigger: {}", std::strerror(e));
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return errf("eventfd: {}", std::strerror(errno));
    // Set before the thread exists, so loop() can read it without a lock.
    handler_ = std::move(handler);
    try {
      thread_ = spawn_named("quor-memory-pressure", [this] { loop(); });
    } catch (const std::exception& e) {
      return errf("cannot start the pressure thread: {}", e.what());
    }
    return ok();
  }

 private:
  void loop() {
    bool pressured = false;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLPRI, 0}, {stop_fd_, POLLIN, 0}};
      // Without pressure the wait has no limit; under pressure it ends after the quiet period.
      int timeout = pressured ? static_cast<int>(options_.quiet_period.count()) : -1;
      int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        spdlog::warn("[residency] memory pressure polling failed: {}", std::strerror(errno));
        return;
      }
      // Checked before the trigger, so a stop seen together with an event makes no further handler
      // call.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLERR) {
        spdlog::warn("[residency] memory pressure trigger was removed by the kernel");
        return;
      }
      if (fds[0].revents & POLLPRI) {
        if (!pressured) {
          pressured = true;
          handler_(Level::Warning);
        }
        // Each event restarts the quiet period: with 10 seconds, events at 0 and 6 give one
        // Warning at 0 and Normal at about 16.
        continue;
      }
      if (r == 0 && pressured) {
        pressured = false;
        handler_(Level::Normal);
      }
    }
  }

  PsiOptions options_;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::function<void(Level)> handler_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<MemoryPressureSource> make_memory_pressure_source(PsiOptions options) {
  return std::make_unique<PsiSource>(std::move(options));
}

}  // namespace quor::platform::psi
