#include "platform/linux/permissions_probe.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/linux/x11_display.h"

namespace quor::platform::linux_desktop {

namespace {

constexpr auto kPulseTimeout = std::chrono::milliseconds(1500);
constexpr int kDbusTimeoutMs = 1500;

// One short-lived connection to the audio server that lists its sources.
// Autospawn is off: a check must not start an audio server as a side effect.
ProbeAnswer probe_microphone() {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return ProbeAnswer::NotDetermined;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "quor-permission-check");
  if (!ctx) {
    pa_mainloop_free(loop);
    return ProbeAnswer::NotDetermined;
  }
  struct Scan {
    bool listed = false;
    bool input = false;
  } scan;
  ProbeAnswer answer = ProbeAnswer::NotDetermined;
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    auto deadline = std::chrono::steady_clock::now() + kPulseTimeout;
    pa_operation* op = nullptr;
    while (std::chrono::steady_clock::now() < deadline) {
      pa_context_state_t st = pa_context_get_state(ctx);
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      if (st == PA_CONTEXT_READY && !op) {
        op = pa_context_get_source_info_list(
            ctx,
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
              auto* s = static_cast<Scan*>(p);
              if (eol) {
                s->listed = true;
                return;
              }
              // A monitor replays what an output plays; it is no microphone.
              if (info && info->monitor_of_sink == PA_INVALID_INDEX) s->input = true;
            },
            &scan);
        if (!op) break;
      }
      if (scan.listed) break;
      // Sleeps in poll until the server answers; bounded by the deadline.
      if (pa_mainloop_prepare(loop, 50 * 1000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        break;
    }
    if (op) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (scan.listed) answer = scan.input ? ProbeAnswer::Granted : ProbeAnswer::Denied;
    pa_context_disconnect(ctx);
  }
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return answer;
}

struct Bus {
  GDBusConnection* conn = nullptr;
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
};

bool session_bus(Bus& bus, std::string* error) {
  GError* e = nullptr;
  bus.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus.conn) {
    if (error) *error = e ? e->message : "no session bus";
    g_clear_error(&e);
    return false;
  }
  return true;
}

// The launcher's org.a11y.Status property IsEnabled, read or written.
GVariant* status_call(GDBusConnection* conn, const char* method, GVariant* params, std::string* error) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr,
                                            &e);
  if (!r && error) *error = e ? e->message : "no answer";
  g_clear_error(&e);
  return r;
}

// The accessibility bus itself answers (its address connects), not only the launcher.
bool a11y_bus_reachable(GDBusConnection* conn) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(conn, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs,
                                            nullptr, &e);
  g_clear_error(&e);
  if (!r) return false;
  const gchar* address = nullptr;
  g_variant_get(r, "(&s)", &address);
  GDBusConnection* a11y = address && *address
                              ? g_dbus_connection_new_for_address_sync(
                                    address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, &e)
                              : nullptr;
  g_clear_error(&e);
  g_variant_unref(r);
  if (!a11y) return false;
  g_dbus_connection_close_sync(a11y, nullptr, nullptr);
  g_object_unref(a11y);
  return true;
}

ProbeAnswer probe_accessibility() {
  Bus bus;
  if (!session_bus(bus, nullptr)) return ProbeAnswer::Denied;
  GVariant* r = status_call(bus.conn, "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), nullptr);
  if (!r) return ProbeAnswer::Denied;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  bool enabled = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(r);
  if (!enabled) return ProbeAnswer::Denied;
  return a11y_bus_reachable(bus.conn) ? ProbeAnswer::Granted : ProbeAnswer::Denied;
}

ProbeAnswer probe_input_monitoring() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return ProbeAnswer::Denied;
  Display* dpy = x11::open_display(display);
  if (!dpy) return ProbeAnswer::Denied;
  int opcode = 0, event = 0, error = 0;
  bool xi2 = false;
  if (XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
    int major = 2, minor = 0;
    xi2 = XIQueryVersion(dpy, &major, &minor) == Success && major >= 2;
  }
  int ev = 0, er = 0, maj = 0, min = 0;
  bool xtest = XTestQueryExtension(dpy, &ev, &er, &maj, &min);
  x11::close_display(dpy);
  return xi2 && xtest ? ProbeAnswer::Granted : ProbeAnswer::Denied;
}

class LinuxPermissions final : public PermissionsPort {
 public:
  ProbeAnswer microphone() override { return probe_microphone(); }
  ProbeAnswer accessibility() override { return probe_accessibility(); }
  ProbeAnswer input_monitoring() override { return probe_input_monitoring(); }
  bool enable_accessibility(std::string* error) override {
    Bus bus;
    if (!session_bus(bus, error)) return false;
    GVariant* r = status_call(bus.conn, "Set",
                              g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                              error);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
};

}  // namespace

std::shared_ptr<PermissionsPort> make_permissions_probe() { return std::make_shared<LinuxPermissions>(); }

}  // namespace quor::platform::linux_desktop
