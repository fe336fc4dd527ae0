#pragma once
// A compositor that lacks some protocols, for the Wayland desktop tests: a
// socket in front of the session's compositor whose clients never hear of
// the hidden globals (their announcements in every registry are dropped);
// everything else passes both ways unchanged, file descriptors included.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quor::desktop::wl {

class RegistryFilter {
 public:
  // Listens at $XDG_RUNTIME_DIR/<name>; each client gets a connection of its
  // own to $WAYLAND_DISPLAY.
  RegistryFilter(std::string name, std::vector<std::string> hidden);
  ~RegistryFilter();
  RegistryFilter(const RegistryFilter&) = delete;
  RegistryFilter& operator=(const RegistryFilter&) = delete;
  // The display name to connect to (what WAYLAND_DISPLAY would hold).
  const std::string& name() const { return name_; }
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void run();
  std::string name_, path_;
  std::vector<std::string> hidden_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace quor::desktop::wl
