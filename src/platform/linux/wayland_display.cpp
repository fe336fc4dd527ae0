/*
 * Opens a connection to the compositor and records the globals it announces. Connection::open
 * attaches the registry listener, waits one roundtrip while the listener fills globals_, then
 * binds the seat. Later bind, has and version calls look names up in that map, so they need open
 * to have finished.
 */
#include "platform/linux/wayland_display.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quor::platform::wayland {

struct RegistryListener {
  static void global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* c = static_cast<Connection*>(data);
    // The first of several globals of one interface (seats, outputs) is kept.
    c->globals_.emplace(interface, Connection::Global{name, version});
  }
  // Needed though empty: libwayland aborts on an event whose listener slot is null.
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
};

namespace {
const wl_registry_listener kRegistryListener{RegistryListener::global, RegistryListener::global_remove};
}

Result<std::unique_ptr<Connection>> Connection::open(const char* display_name) {
  // The constructor is private, so std::make_unique cannot be used. An early return destroys the
  // partly built object, whose destructor skips null members.
  std::unique_ptr<Connection> c(new Connection);
  c->display_ = wl_display_connect(display_name);
  if (!c->display_) return err("Cannot connect to the Wayland compositor");
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
  // The globals arrive during this wait; without it the map would be empty and bind would return
  // nullptr.
  if (wl_display_roundtrip(c->display_) < 0) return err("The Wayland compositor did not answer");
  // A compositor announcing version 7 gives 5 here, one announcing 3 gives 3. A missing seat is no
  // error; callers check seat().
  c->seat_ = static_cast<wl_seat*>(c->bind(&wl_seat_interface, 5));
  return c;
}

// Proxies go before the display they belong to.
Connection::~Connection() {
  if (seat_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
}

std::uint32_t Connection::version(const std::string& interface) const {
  auto it = globals_.find(interface);
  return it == globals_.end() ? 0 : it->second.version;
}

void* Connection::bind(const wl_interface* interface, std::uint32_t max_version) {
  auto it = globals_.find(interface->name);
  if (it == globals_.end()) return nullptr;
  return wl_registry_bind(registry_, it->second.name, interface, std::min(max_version, it->second.version));
}

bool Connection::dead() const { return wl_display_get_error(display_) != 0; }

std::map<std::string, std::uint32_t> announced_globals(const char* display_name) {
  std::map<std::string, std::uint32_t> out;
  auto c = Connection::open(display_name);
  if (!c) return out;
  for (const auto& name : {"zwlr_data_control_manager_v1", "ext_data_control_manager_v1",
                           "zwp_virtual_keyboard_manager_v1", "zwlr_foreign_toplevel_manager_v1",
                           "zwlr_layer_shell_v1", "wl_seat", "wl_output", "zxdg_output_manager_v1"})
    if (c.value()->has(name)) out[name] = c.value()->version(name);
  return out;
}

}  // namespace quor::platform::wayland
