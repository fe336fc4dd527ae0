/*
 * Turns the accessibility protocol's D-Bus calls into plain C++ values, so that a reader can go
 * from the registry root to applications, windows and elements by Node. The requests of a Session
 * all pass through call(), which checks the deadline first; Ref then releases each reply when the
 * method returns. A Session only borrows the connection that BusConnection::get gave, so it should
 * live no longer than one pass of a reader.
 */
#pragma once
// The session's accessibility bus (AT-SPI) and the requests our readers make
// on it, each bounded by a time-out: an application that hangs must not
// hang the reader. Only included inside platform/linux.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/clock.h"

namespace quor::platform::atspi {

struct Ref {  // a GVariant reference owned here
  GVariant* v = nullptr;
  // Takes over the caller's reference without adding one; passing a borrowed pointer would release
  // it twice.
  explicit Ref(GVariant* p = nullptr) : v(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

struct Node {
  std::string name;
  std::string path;
};

// The registry's root, whose children are the applications on the bus.
inline const Node kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

// The state's number must be from 0 to 63. ATSPI_STATE_ACTIVE is 1, so its mask is 2; the masks
// fit the word that states() assembles.
constexpr std::uint64_t bit(AtspiStateType s) { return std::uint64_t{1} << static_cast<int>(s); }

class Session {
 public:
  Session(GDBusConnection* conn, int timeout_ms, Clock& clock, Clock::TimePoint deadline)
      : conn_(conn), timeout_ms_(timeout_ms), clock_(clock), deadline_(deadline) {}

  // Checked before a request, not during one. With a time-out of 250 ms and a deadline 2000 ms
  // away, a request begun at 1999 ms may still run to about 2249 ms.
  bool out_of_time() const { return clock_.now() >= deadline_; }

  // One request, never longer than the request time-out; nullptr on any error.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) {
    if (out_of_time()) {
      // The arguments arrive as a floating reference that the D-Bus call would have consumed. As
      // no call is made, they are sunk and released here.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    // A reply of another type than reply_type counts as an error, so callers can unpack with a
    // fixed format. NO_AUTO_START keeps a mere question from launching a service.
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms_, nullptr, &error);
    if (error) g_error_free(error);
    return r;
  }

  // An empty result means either no children or a failed request; callers cannot tell the two
  // apart. The names and paths are borrowed from the reply and copied into the nodes, which
  // therefore outlive it.
  std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    Ref r(call(n.name, n.path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))"));
    if (!r) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(r.v, "(a(so))", &iter);
    const char* name;
    const char* path;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
    g_variant_iter_free(iter);
    return out;
  }

  // A failed request gives nullopt, which differs from 0, an element with no state set.
  std::optional<std::uint64_t> states(const Node& n) {
    Ref r(call(n.name, n.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"));
    if (!r) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(r.v, "(au)", &iter);
    std::uint64_t bits = 0;
    guint32 word;
    int i = 0;
    while (g_variant_iter_next(iter, "u", &word)) {
      // The state set comes as 32-bit words, lowest first: bit 3 of the second word becomes bit
      // 35. Further words are skipped, because a shift by 64 or more is undefined.
      if (i < 2) bits |= static_cast<std::uint64_t>(word) << (32 * i);
      ++i;
    }
    g_variant_iter_free(iter);
    return bits;
  }

  std::optional<guint32> role(const Node& n) {
    Ref r(call(n.name, n.path, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)"));
    if (!r) return std::nullopt;
    guint32 v;
    g_variant_get(r.v, "(u)", &v);
    return v;
  }

  // A property's value when it is of that type; nullptr otherwise.
  GVariant* property(const Node& n, const char* iface, const char* prop, const GVariantType* type) {
    Ref r(call(n.name, n.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)"));
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    // Unpacking "v" gave a reference of its own. It passes to the caller on a match, which is why
    // the callers wrap the result in a Ref, and is dropped otherwise.
    if (g_variant_is_of_type(inner, type)) return inner;
    g_variant_unref(inner);
    return nullptr;
  }

  std::optional<gint32> int_property(const Node& n, const char* iface, const char* prop) {
    Ref v(property(n, iface, prop, G_VARIANT_TYPE_INT32));
    if (!v) return std::nullopt;
    return g_variant_get_int32(v.v);
  }

  std::optional<std::string> string_property(const Node& n, const char* iface, const char* prop) {
    Ref v(property(n, iface, prop, G_VARIANT_TYPE_STRING));
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.v, nullptr));
  }

  std::optional<std::string> text(const Node& n, gint32 start, gint32 end) {
    Ref r(call(n.name, n.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", start, end), "(s)"));
    if (!r) return std::nullopt;
    const char* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }

  // Three outcomes: nullopt when a request failed, {-1, -1} when nothing is selected, and
  // otherwise the first selection's offsets. Further selections are ignored.
  std::optional<std::pair<gint32, gint32>> selection(const Node& n) {
    Ref count(call(n.name, n.path, "org.a11y.atspi.Text", "GetNSelections", nullptr, "(i)"));
    if (!count) return std::nullopt;
    gint32 k;
    g_variant_get(count.v, "(i)", &k);
    if (k <= 0) return std::pair<gint32, gint32>{-1, -1};
    Ref r(call(n.name, n.path, "org.a11y.atspi.Text", "GetSelection", g_variant_new("(i)", 0), "(ii)"));
    if (!r) return std::nullopt;
    gint32 a, b;
    g_variant_get(r.v, "(ii)", &a, &b);
    // An application may report the ends in either order; {9, 4} becomes {4, 9}, so callers can
    // rely on first <= second.
    return std::pair<gint32, gint32>{std::min(a, b), std::max(a, b)};
  }

  // The application's own search for the focused element below a node (the
  // Collection interface): one request however large the tree. Outer
  // nullopt when the node offers no such search.
  std::optional<std::optional<Node>> focused_below(const Node& n) {
    GVariantBuilder states, roles, attrs, ifaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    // The state set is sent as two 32-bit words, the layout states() reads. FOCUSED is number 12,
    // so it goes into the first word as 4096 and the second stays 0.
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("as"));
    // Matching all of an empty set holds for any element, so the empty attributes, roles and
    // interfaces put no limit on the search; only the state counts.
    const gint32 all = ATSPI_Collection_MATCH_ALL;
    // g_variant_new consumes the four builders, so they need no clearing afterwards.
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, all, &attrs, all, &roles, all, &ifaces, all, FALSE);
    Ref r(call(n.name, n.path, "org.a11y.atspi.Collection", "GetMatches",
               g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL),
                             1, TRUE),
               "(a(so))"));
    if (!r) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(r.v, "(a(so))", &iter);
    const char* name;
    const char* path;
    std::optional<Node> found;
    // At most one match was asked for. No match leaves the inner optional empty: the search worked
    // and found no focus, so the caller need not walk this subtree.
    if (g_variant_iter_next(iter, "(&s&o)", &name, &path)) found = Node{name, path};
    g_variant_iter_free(iter);
    return found;
  }

  // The bus itself answers this, not the application, so a hung application still gets its process
  // id reported.
  std::optional<std::uint32_t> pid_of(const std::string& bus_name) {
    Ref r(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
               g_variant_new("(s)", bus_name.c_str()), "(u)"));
    if (!r) return std::nullopt;
    guint32 v;
    g_variant_get(r.v, "(u)", &v);
    return v;
  }

 private:
  GDBusConnection* conn_;
  int timeout_ms_;
  Clock& clock_;
  Clock::TimePoint deadline_;
};

// One connection to the accessibility bus, opened on first use and again
// once it closed.
class BusConnection {
 public:
  BusConnection() = default;
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;
  ~BusConnection();
  // nullptr when the session has no accessibility bus.
  GDBusConnection* get(int timeout_ms);

 private:
  GDBusConnection* conn_ = nullptr;
};

}  // namespace quor::platform::atspi
