#include "platform/linux/atspi_context.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "text/text.h"

namespace quor::platform::x11 {

namespace {

struct Ref {  // a GVariant reference owned here
  GVariant* v = nullptr;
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

}  // namespace

// Cut with the same grapheme rules the spacing stage uses.
std::string last_graphemes(std::string_view text, std::size_t n) { return text::trim_left_context(text, n); }

std::string first_graphemes(std::string_view text, std::size_t n) { return text::trim_right_context(text, n); }

struct AtspiInsertionContextProvider::Bus {
  GDBusConnection* conn = nullptr;
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
};

AtspiInsertionContextProvider::AtspiInsertionContextProvider(Clock& clock, std::chrono::milliseconds request_timeout)
    : clock_(clock), timeout_(request_timeout) {}

AtspiInsertionContextProvider::~AtspiInsertionContextProvider() { delete bus_; }

namespace {

class Session {
 public:
  Session(GDBusConnection* conn, int timeout_ms, Clock& clock, Clock::TimePoint deadline)
      : conn_(conn), timeout_ms_(timeout_ms), clock_(clock), deadline_(deadline) {}

  bool out_of_time() const { return clock_.now() >= deadline_; }

  // One request, never longer than the request time-out; nullptr on any error.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) {
    if (out_of_time()) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms_, nullptr, &error);
    if (error) g_error_free(error);
    return r;
  }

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

  std::optional<std::uint64_t> states(const Node& n) {
    Ref r(call(n.name, n.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"));
    if (!r) return std::nullopt;
    GVariantIter* iter = nullptr;
    g_variant_get(r.v, "(au)", &iter);
    std::uint64_t bits = 0;
    guint32 word;
    int i = 0;
    while (g_variant_iter_next(iter, "u", &word)) {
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

  std::optional<gint32> int_property(const Node& n, const char* iface, const char* prop) {
    Ref r(call(n.name, n.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop), "(v)"));
    if (!r) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(r.v, "(v)", &inner);
    Ref hold(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(inner);
  }

  std::optional<std::string> text(const Node& n, gint32 start, gint32 end) {
    Ref r(call(n.name, n.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", start, end), "(s)"));
    if (!r) return std::nullopt;
    const char* s = nullptr;
    g_variant_get(r.v, "(&s)", &s);
    return std::string(s ? s : "");
  }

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
    return std::pair<gint32, gint32>{std::min(a, b), std::max(a, b)};
  }

  // The application's own search for the focused element below a node (the
  // Collection interface): one request however large the tree. Outer
  // nullopt when the node offers no such search.
  std::optional<std::optional<Node>> focused_below(const Node& n) {
    GVariantBuilder states, roles, attrs, ifaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("as"));
    const gint32 all = ATSPI_Collection_MATCH_ALL;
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
    if (g_variant_iter_next(iter, "(&s&o)", &name, &path)) found = Node{name, path};
    g_variant_iter_free(iter);
    return found;
  }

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

constexpr std::uint64_t bit(AtspiStateType s) { return std::uint64_t{1} << static_cast<int>(s); }

// Depth-first search for the focused element below a node. Only showing
// parts of the tree are visited; containers that manage their descendants
// (huge tables, documents) are not enumerated.
std::optional<Node> find_focused(Session& s, const Node& start, int& budget) {
  std::vector<Node> stack{start};
  while (!stack.empty() && budget-- > 0 && !s.out_of_time()) {
    Node n = stack.back();
    stack.pop_back();
    auto st = s.states(n);
    if (!st) continue;
    if (*st & bit(ATSPI_STATE_FOCUSED)) return n;
    if (!(*st & bit(ATSPI_STATE_SHOWING)) || (*st & bit(ATSPI_STATE_MANAGES_DESCENDANTS))) continue;
    auto kids = s.children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

}  // namespace

std::optional<InsertionContext> AtspiInsertionContextProvider::capture(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  const int timeout_ms = static_cast<int>(timeout_.count());
  // The whole capture stays within a handful of request time-outs.
  const auto deadline = clock_.now() + timeout_ * 6;

  if (bus_ && (!bus_->conn || g_dbus_connection_is_closed(bus_->conn))) {
    delete bus_;
    bus_ = nullptr;
  }
  if (!bus_) {
    GError* error = nullptr;
    std::string address;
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
        return std::nullopt;
      }
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!session) {
        if (error) g_error_free(error);
        return std::nullopt;
      }
      GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &error);
      g_object_unref(session);
      if (!r) {
        if (error) g_error_free(error);
        return std::nullopt;
      }
      const char* a = nullptr;
      g_variant_get(r, "(&s)", &a);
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
      return std::nullopt;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    bus_ = new Bus{conn};
  }

  Session s(bus_->conn, timeout_ms, clock_, deadline);
  std::optional<Node> app;
  for (const auto& candidate : s.children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    if (s.out_of_time()) return std::nullopt;
    if (auto p = s.pid_of(candidate.name); p && static_cast<std::int32_t>(*p) == pid) {
      app = candidate;
      break;
    }
  }
  if (!app) return std::nullopt;

  // Look into the active window first.
  auto windows = s.children(*app);
  std::stable_partition(windows.begin(), windows.end(), [&](const Node& w) {
    auto st = s.states(w);
    return st && (*st & bit(ATSPI_STATE_ACTIVE));
  });
  // Each window answers for its own subtree in one request; only a window
  // that cannot search itself is walked, within a bounded budget.
  int budget = 400;
  std::optional<Node> focused;
  for (const auto& w : windows) {
    if (s.out_of_time()) return std::nullopt;
    if (auto searched = s.focused_below(w)) {
      if ((focused = *searched)) break;
      continue;
    }
    if ((focused = find_focused(s, w, budget))) break;
  }
  if (!focused) return std::nullopt;

  // The text around a password is never read.
  auto role = s.role(*focused);
  if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return std::nullopt;

  auto caret = s.int_property(*focused, "org.a11y.atspi.Text", "CaretOffset");
  auto length = s.int_property(*focused, "org.a11y.atspi.Text", "CharacterCount");
  if (!caret || !length || *caret < 0 || *length < 0) return std::nullopt;
  auto sel = s.selection(*focused);
  if (!sel) return std::nullopt;
  gint32 start = *caret, end = *caret;
  if (sel->first >= 0 && sel->second >= sel->first) {
    start = sel->first;
    end = sel->second;
  }
  if (start > *length || end > *length) return std::nullopt;

  auto before = s.text(*focused, start - std::min(start, 257), start);
  if (!before) return std::nullopt;
  std::string after;
  for (gint32 units : {65, 32, 16, 8, 4, 2, 1}) {
    if (auto t = s.text(*focused, end, std::min<gint32>(end + units, *length))) {
      after = std::move(*t);
      break;
    }
  }
  return InsertionContext{last_graphemes(*before, kContextBeforeGraphemes),
                          first_graphemes(after, kContextAfterGraphemes)};
}

}  // namespace quor::platform::x11
