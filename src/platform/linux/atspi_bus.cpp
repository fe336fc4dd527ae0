/*
 * Opens and caches the one connection to the accessibility bus that requests run on. The address
 * comes from the environment or, failing that, from a question to the session bus. A failure on
 * the way returns nullptr and caches nothing, so the next call starts afresh.
 */
#include "platform/linux/atspi_bus.h"

#include <cstdlib>

namespace quor::platform::atspi {

BusConnection::~BusConnection() {
  if (conn_) g_object_unref(conn_);
}

// The caller borrows the result: it stays valid until a later call finds it closed or this object
// dies. Nothing here locks, so callers must take turns.
GDBusConnection* BusConnection::get(int timeout_ms) {
  if (conn_ && g_dbus_connection_is_closed(conn_)) {
    g_object_unref(conn_);
    conn_ = nullptr;
  }
  if (conn_) return conn_;
  GError* error = nullptr;
  std::string address;
  // A variable that is set but empty counts as unset.
  if (const char* fixed = std::getenv("AT_SPI_BUS_ADDRESS"); fixed && *fixed) {
    address = fixed;
  } else {
    // Without a session bus GLib would launch one of its own through X11
    // that outlives us; no bus means no accessibility.
    const char* session_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string runtime_bus = runtime ? std::string(runtime) + "/bus" : "";
    if (!(session_address && *session_address) &&
        (runtime_bus.empty() || !g_file_test(runtime_bus.c_str(), G_FILE_TEST_EXISTS))) {
      return nullptr;
    }
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
      if (error) g_error_free(error);
      return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              timeout_ms, nullptr, &error);
    g_object_unref(session);
    if (!r) {
      if (error) g_error_free(error);
      return nullptr;
    }
    const char* a = nullptr;
    g_variant_get(r, "(&s)", &a);
    // "&s" borrows from r, so the text is copied before r is released.
    address = a ? a : "";
    g_variant_unref(r);
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    if (error) g_error_free(error);
    return nullptr;
  }
  // Losing this bus must not end the whole process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  conn_ = conn;
  return conn_;
}

}  // namespace quor::platform::atspi
