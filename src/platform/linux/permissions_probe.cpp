#include "platform/linux/permissions_probe.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "dictation/hotkey/binding.h"
#include "platform/linux/cancel_after.h"
#include "platform/linux/portal_grants.h"
#include "platform/linux/x11_display.h"

namespace quor::platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each service gets this long per probe, all its calls together; a service
// that has not answered by then is one that is not there.
constexpr milliseconds kPulseWait{1500};
constexpr milliseconds kBusWait{1500};

// What is left of a wait, for a D-Bus call's own time limit; 0 once it is up.
int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kBusWait.count()));
}

// One connection to the audio server, kept from one probe to the next and
// made again once it failed. Autospawn is off: a check must not start an
// audio server as a side effect.
class PulseLink {
 public:
  PulseLink() : loop_(pa_mainloop_new()) {}
  ~PulseLink() {
    drop();
    if (loop_) pa_mainloop_free(loop_);
  }
  PulseLink(const PulseLink&) = delete;
  PulseLink& operator=(const PulseLink&) = delete;

  ProbeAnswer probe() {
    if (!loop_) return ProbeAnswer::NotDetermined;
    const auto deadline = Clock::now() + kPulseWait;
    scan_ = Scan{};
    pa_operation* op = nullptr;
    // A kept connection may have broken since the last probe; it is made
    // again once within the same wait.
    int connects = 0;
    while (Clock::now() < deadline && !scan_.done) {
      if (!ctx_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        if (op) {
          pa_operation_unref(op);
          op = nullptr;
        }
        drop();
        if (connects++ == 2 || !connect()) break;
      }
      if (pa_context_get_state(ctx_) == PA_CONTEXT_READY && !op) {
        op = pa_context_get_source_info_list(ctx_, &PulseLink::on_source, &scan_);
        if (!op) break;
      }
      // Sleeps in poll until the server answers; bounded by the deadline.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<long long>(left, 0))) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        break;
    }
    if (op) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!scan_.done || scan_.failed) return ProbeAnswer::NotDetermined;
    return scan_.input ? ProbeAnswer::Granted : ProbeAnswer::Denied;
  }

 private:
  struct Scan {
    bool done = false;
    bool failed = false;
    bool input = false;
  };

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* p) {
    auto* s = static_cast<Scan*>(p);
    if (eol) {
      s->done = true;
      s->failed = eol < 0;
      return;
    }
    // A monitor replays what an output plays; it is no microphone.
    if (info && info->monitor_of_sink == PA_INVALID_INDEX) s->input = true;
  }

  bool connect() {
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "quor-permission-check");
    if (!ctx_) return false;
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop();
      return false;
    }
    return true;
  }

  void drop() {
    if (!ctx_) return;
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  pa_mainloop* loop_;
  pa_context* ctx_ = nullptr;
  Scan scan_;
};

GDBusConnection* session_bus(std::string* error) {
  GError* e = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!conn && error) *error = e ? e->message : "no session bus";
  g_clear_error(&e);
  return conn;
}

// The launcher's org.a11y.Status property IsEnabled, read or written.
GVariant* status_call(GDBusConnection* conn, const char* method, GVariant* params, int timeout_ms,
                      std::string* error) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &e);
  if (!r && error) *error = e ? e->message : "no answer";
  g_clear_error(&e);
  return r;
}

// Toolkit accessibility switched on, and the accessibility bus itself
// joined (not only its launcher answering). The connection to that bus is
// kept; while the launcher names the same bus and that bus still answers,
// it is not made again.
class A11yLink {
 public:
  A11yLink() = default;
  ~A11yLink() { drop(); }
  A11yLink(const A11yLink&) = delete;
  A11yLink& operator=(const A11yLink&) = delete;

  ProbeAnswer probe() {
    const auto deadline = Clock::now() + kBusWait;
    GDBusConnection* bus = session_bus(nullptr);
    if (!bus) return ProbeAnswer::Denied;
    bool enabled = is_enabled(bus, deadline);
    std::string address = enabled ? bus_address(bus, deadline) : std::string();
    g_object_unref(bus);
    if (address.empty()) return ProbeAnswer::Denied;
    if (conn_ && address == address_ && answers(deadline)) return ProbeAnswer::Granted;
    drop();
    return join(address, deadline) ? ProbeAnswer::Granted : ProbeAnswer::Denied;
  }

 private:
  static bool is_enabled(GDBusConnection* bus, Clock::time_point deadline) {
    const int wait = left_ms(deadline);
    if (wait == 0) return false;
    GVariant* r = status_call(bus, "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), wait, nullptr);
    if (!r) return false;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    bool enabled = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(r);
    return enabled;
  }

  static std::string bus_address(GDBusConnection* bus, Clock::time_point deadline) {
    const int wait = left_ms(deadline);
    if (wait == 0) return {};
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, wait, nullptr,
                                              &e);
    g_clear_error(&e);
    if (!r) return {};
    const gchar* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    std::string out = address ? address : "";
    g_variant_unref(r);
    return out;
  }

  // The kept connection is open and its bus daemon answers.
  bool answers(Clock::time_point deadline) {
    if (g_dbus_connection_is_closed(conn_)) return false;
    const int wait = left_ms(deadline);
    if (wait == 0) return false;
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, wait, nullptr, &e);
    g_clear_error(&e);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  // Joining a bus has no time limit of its own: a bus that accepts the
  // connection and never answers would hold it for good.
  bool join(const std::string& address, Clock::time_point deadline) {
    const int wait = left_ms(deadline);
    if (wait == 0) return false;
    CancelAfter limit{milliseconds(wait)};
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, limit.get(), &e);
    g_clear_error(&e);
    if (!conn_) return false;
    // A bus that goes away must not end the process with it.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    address_ = address;
    return true;
  }

  void drop() {
    if (!conn_) return;
    // Not waited for: the bus being left may be the one that stopped answering.
    g_dbus_connection_close(conn_, nullptr, nullptr, nullptr);
    g_object_unref(conn_);
    conn_ = nullptr;
    address_.clear();
  }

  GDBusConnection* conn_ = nullptr;
  std::string address_;
};

// An X display that can observe and inject keys: what it offers is fixed
// for as long as the connection lives, so it is asked once per connection.
class DisplayLink {
 public:
  DisplayLink() = default;
  ~DisplayLink() {
    if (dpy_) x11::close_display(dpy_);
  }
  DisplayLink(const DisplayLink&) = delete;
  DisplayLink& operator=(const DisplayLink&) = delete;

  ProbeAnswer probe() {
    if (dpy_ && x11::display_dead(dpy_)) {
      x11::close_display(dpy_);
      dpy_ = nullptr;
    }
    if (!dpy_) {
      const char* display = std::getenv("DISPLAY");
      if (!display || !*display) return ProbeAnswer::Denied;
      dpy_ = x11::open_display(display);
      if (!dpy_) return ProbeAnswer::Denied;
      int opcode = 0, event = 0, error = 0;
      bool xi2 = false;
      if (XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 0;
        xi2 = XIQueryVersion(dpy_, &major, &minor) == Success && major >= 2;
      }
      int ev = 0, er = 0, maj = 0, min = 0;
      bool xtest = XTestQueryExtension(dpy_, &ev, &er, &maj, &min);
      answer_ = xi2 && xtest ? ProbeAnswer::Granted : ProbeAnswer::Denied;
    }
    return answer_;
  }

 private:
  Display* dpy_ = nullptr;
  ProbeAnswer answer_ = ProbeAnswer::Denied;
};

// The three probes keep their connections between calls, so they are made
// from one thread at a time; switching accessibility on may come from any.
class LinuxPermissions final : public PermissionsPort {
 public:
  ProbeAnswer microphone() override { return pulse_.probe(); }
  ProbeAnswer accessibility() override {
    const ProbeAnswer a11y = a11y_.probe();
    switch (keyboard_grant()) {
      case PortalGrant::NotUsed: return a11y;
      case PortalGrant::Granted: return a11y;
      case PortalGrant::Pending:
      case PortalGrant::Refused: break;
    }
    return ProbeAnswer::Denied;
  }
  ProbeAnswer input_monitoring() override {
    switch (shortcuts_grant()) {
      case PortalGrant::NotUsed: return display_.probe();
      case PortalGrant::Granted: return ProbeAnswer::Granted;
      case PortalGrant::Pending: return ProbeAnswer::NotDetermined;
      case PortalGrant::Refused: break;
    }
    return ProbeAnswer::Denied;
  }
  bool desktop_asks() override {
    return keyboard_grant() != PortalGrant::NotUsed || shortcuts_grant() != PortalGrant::NotUsed;
  }
  bool ask_desktop_again(const std::string& permission) override {
    if (permission == "accessibility" && keyboard_grant() == PortalGrant::Refused) {
      ask_keyboard_again();
      return true;
    }
    if (permission == "input_monitoring" && shortcuts_grant() == PortalGrant::Refused) {
      // Binding again brings the desktop's dialog back.
      hotkey::announce_bindings_changed();
      return true;
    }
    return false;
  }
  bool enable_accessibility(std::string* error) override {
    GDBusConnection* bus = session_bus(error);
    if (!bus) return false;
    GVariant* r = status_call(bus, "Set",
                              g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                              static_cast<int>(kBusWait.count()), error);
    g_object_unref(bus);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

 private:
  PulseLink pulse_;
  A11yLink a11y_;
  DisplayLink display_;
};

}  // namespace

std::shared_ptr<PermissionsPort> make_permissions_probe() { return std::make_shared<LinuxPermissions>(); }

}  // namespace quor::platform::linux_desktop
