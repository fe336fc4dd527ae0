#pragma once
// Shared plumbing of the Wayland ports: a connection of our own to the
// compositor with the globals its registry announces. Only included inside
// platform/linux.
#include <cstdint>
#include <map>
#include <string>

#include "core/util/result.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace quor::platform::wayland {

// One connection with the registry read once: every global's interface
// name with its numeric name and version. The first seat is bound.
class Connection {
 public:
  // nullptr: $WAYLAND_DISPLAY.
  static Result<std::unique_ptr<Connection>> open(const char* display_name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  bool has(const std::string& interface) const { return globals_.count(interface) > 0; }
  std::uint32_t version(const std::string& interface) const;
  // Binds the announced global at the lower of our version and the
  // compositor's; nullptr when it is not announced.
  void* bind(const wl_interface* interface, std::uint32_t max_version);
  // True once the connection to the compositor broke.
  bool dead() const;

  struct Global {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
  };

 private:
  Connection() = default;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::map<std::string, Global> globals_;
  friend struct RegistryListener;
};

// The interface names the compositor announces, read on a short-lived
// connection; empty without a compositor.
std::map<std::string, std::uint32_t> announced_globals(const char* display_name = nullptr);

}  // namespace quor::platform::wayland
