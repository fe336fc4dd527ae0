/*
 * Talks to the desktop portal over a private session bus connection to offer global shortcuts,
 * keyboard input and the clipboard. Callers block in Connection::call or Connection::request,
 * while one portal thread receives the signals, completes waiting requests and runs the shortcut
 * handlers. DesktopPortal::connect comes first; the shortcuts and the remote keyboard each open a
 * session on its connection, and the clipboard borrows the remote keyboard's session. State that
 * both callers and the portal thread touch lives in State structs behind a mutex, and signal
 * handlers hold these only weakly.
 */
#include "platform/linux/desktop_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"

namespace quor::platform::portal {

namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRemote = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Takes ownership of the error and frees it, so e must not be used afterwards. The fallback serves
// when there is no error or it has no message.
std::string take_error(GError* e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

// Owns one reference of a GVariant.
struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  // Adopts the reference it is given without adding one, which suits the results of GLib calls
  // that hand over ownership.
  explicit Variant(GVariant* x) : v(x) {}
  Variant(Variant&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      if (v) g_variant_unref(v);
      v = std::exchange(o.v, nullptr);
    }
    return *this;
  }
  Variant(const Variant&) = delete;
  ~Variant() {
    if (v) g_variant_unref(v);
  }
};

// A handle may come as a plain string or as an object path, so both types are tried. A null
// dictionary, a missing key or a value of another type gives nullopt.
std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict && g_variant_lookup(dict, key, "&s", &s) && s) return std::string(s);
  if (dict && g_variant_lookup(dict, key, "&o", &s) && s) return std::string(s);
  return std::nullopt;
}

std::vector<BoundShortcut> read_shortcuts(GVariant* array) {
  std::vector<BoundShortcut> out;
  // A null or differently typed value gives an empty list, so callers may pass a failed lookup
  // straight in.
  if (!array || !g_variant_is_of_type(array, G_VARIANT_TYPE("a(sa{sv})"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  // The id is borrowed from the array and copied. The properties come with a reference of their
  // own, released at the end of each round.
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    BoundShortcut b;
    b.id = id;
    b.trigger_description = lookup_string(props, "trigger_description").value_or("");
    out.push_back(std::move(b));
    g_variant_unref(props);
  }
  return out;
}

// CreateSession's arguments: the request and the session named by one token.
GVariant* create_session_args(const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // One token can name both objects because requests and sessions have separate path prefixes.
  g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(token.c_str()));
  return g_variant_new("(a{sv})", &b);
}

}  // namespace

// One private bus connection and the thread that handles its signals.
class Connection {
 public:
  using SignalHandler = std::function<void(GVariant* parameters)>;

  // The connection is private rather than GLib's shared one, so the destructor may close it
  // without cutting off other users of the session bus in this process.
  static std::shared_ptr<Connection> open(std::chrono::milliseconds timeout) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!address) {
      spdlog::info("[portal] no session bus: {}", take_error(e, "no address"));
      return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (!bus) {
      spdlog::info("[portal] cannot connect to the session bus: {}", take_error(e, "connect failed"));
      return nullptr;
    }
    // The loss of the session bus then shows as failing calls rather than as the end of the
    // process.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return std::shared_ptr<Connection>(new Connection(bus, timeout));
  }

  ~Connection() {
    // The loop has to stop before the join, which would otherwise wait forever. Only after the
    // join can no handler run any more, so the connection, the loop and the context are released
    // last.
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  GDBusConnection* bus() const { return bus_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // The unique name in the form request and session paths carry it.
  std::string sender_element() const {
    // For example ":1.42" becomes "1_42", as an object path element allows neither the colon nor
    // the dot.
    std::string s = g_dbus_connection_get_unique_name(bus_);
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (auto& c : s)
      if (c == '.') c = '_';
    return s;
  }

  // The counter is atomic, so requests from several threads get distinct tokens and thus distinct
  // paths: "quor1", "quor2" and so on.
  std::string next_token() { return "quor" + std::to_string(++tokens_); }

  // Signals are delivered on the portal thread (its context is the
  // thread-default one there), so the subscription is made from it.
  guint subscribe(const char* interface, const char* member, const char* path, SignalHandler handler) {
    std::promise<guint> done;
    // The handler lives on the heap and belongs to the subscription; GLib's destroy callback
    // deletes it once the subscription has ended and no delivery needs it.
    auto* h = new SignalHandler(std::move(handler));
    run_on_loop([&] {
      done.set_value(g_dbus_connection_signal_subscribe(
          bus_, kBus, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             gpointer data) { (*static_cast<SignalHandler*>(data))(params); },
          h, [](gpointer data) { delete static_cast<SignalHandler*>(data); }));
    });
    return done.get_future().get();
  }

  void unsubscribe(guint id) {
    // Id 0 means that no subscription was made, so request() may pass its unused second one.
    if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
  }

  // Blocks for at most the connection's time-out and consumes args if they are floating. A null
  // reply_type accepts any reply. A descriptor list returned through fds_out belongs to the
  // caller.
  Result<Variant> call(const char* path, const char* interface, const char* method, GVariant* args,
                       const char* reply_type, GUnixFDList* fds_in = nullptr, GUnixFDList** fds_out = nullptr,
                       const char* destination = kBus) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, destination, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_.count()), fds_in, fds_out, nullptr, &e);
    if (!reply) return err(take_error(e, "the portal call failed"));
    return Variant(reply);
  }

  struct Response {
    // In the portal's answers 0 is success, 1 a cancel by the user and 2 any other end, so an
    // unfilled response does not read as consent.
    std::uint32_t code = 2;
    Variant results;
  };

  // A portal request: subscribes to the request's Response before the call
  // (the answer can come before the call returns), then waits up to `wait`.
  // `make_args` gets the handle token to put into the options.
  Result<Response> request(const char* interface, const char* method,
                           const std::function<GVariant*(const std::string& token)>& make_args,
                           std::chrono::milliseconds wait) {
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Response response;
    };
    // Shared with the handlers, since one may still be running on the portal thread when this
    // method has returned after a time-out.
    auto waiter = std::make_shared<Waiter>();
    const std::string token = next_token();
    // The path is worked out before the call so that it can be subscribed to. Sender ":1.42" and
    // token "quor1" give "/org/freedesktop/portal/desktop/request/1_42/quor1".
    const std::string path = std::string(kPath) + "/request/" + sender_element() + "/" + token;
    auto on_response = [waiter](GVariant* params) {
      std::uint32_t code = 2;
      GVariant* results = nullptr;
      // The results arrive with a reference of their own. It is either released on the late path
      // or handed to the response's Variant.
      g_variant_get(params, "(u@a{sv})", &code, &results);
      std::lock_guard lock(waiter->mu);
      if (waiter->done) {
        g_variant_unref(results);
        return;
      }
      waiter->response.code = code;
      waiter->response.results = Variant(results);
      waiter->done = true;
      waiter->cv.notify_all();
    };
    guint sub = subscribe(kRequest, "Response", path.c_str(), on_response);
    auto reply = call(kPath, interface, method, make_args(token), "(o)");
    if (!reply.ok()) {
      unsubscribe(sub);
      return err(reply.error());
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.value().v, "(&o)", &handle);
    guint other = 0;
    // A portal may choose another path than the predicted one. Both subscriptions then feed the
    // same waiter, and whichever answer comes first counts.
    if (handle && path != handle) other = subscribe(kRequest, "Response", handle, on_response);
    std::unique_lock lock(waiter->mu);
    // The answer is delivered by the portal thread, so this must not run on that thread: it would
    // block the delivery it waits for until the time is up. Shortcut handlers, which run there,
    // must therefore not call bind() or list().
    const bool answered = waiter->cv.wait_for(lock, wait, [&] { return waiter->done; });
    waiter->done = true;  // a late answer is dropped
    // Moved out under the lock, while no handler can be writing to it.
    Response out = std::move(waiter->response);
    lock.unlock();
    unsubscribe(sub);
    unsubscribe(other);
    if (!answered) {
      // Takes the desktop's dialog down with the request.
      (void)call(handle ? handle : path.c_str(), kRequest, "Close", nullptr, nullptr);
      return err(fmt::format("the desktop did not answer {} within {} s", method, wait.count() / 1000));
    }
    return out;
  }

 private:
  Connection(GDBusConnection* bus, std::chrono::milliseconds timeout)
      : bus_(bus), ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)), timeout_(timeout) {
    // The constructor waits until the thread has made ctx_ its default context. The promise is on
    // this stack frame, so the frame must not end before the thread has used it.
    std::promise<void> started;
    thread_ = std::thread([this, &started] {
      set_thread_name("quor-portal");
      g_main_context_push_thread_default(ctx_);
      g_main_context_invoke(ctx_, [](gpointer p) {
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      }, &started);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    started.get_future().wait();
  }

  void run_on_loop(const std::function<void()>& job) {
    // On the portal thread the job runs at once; queueing it and waiting would block the very loop
    // that has to run it.
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return;
    }
    // The job and the promise stay on the caller's stack and are passed by pointer, which holds
    // because the caller waits until the job is done.
    std::promise<void> done;
    struct Job {
      const std::function<void()>* job;
      std::promise<void>* done;
    } j{&job, &done};
    g_main_context_invoke(ctx_, [](gpointer p) {
      auto* j = static_cast<Job*>(p);
      (*j->job)();
      j->done->set_value();
      return G_SOURCE_REMOVE;
    }, &j);
    done.get_future().wait();
  }

  GDBusConnection* bus_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::chrono::milliseconds timeout_;
  std::thread thread_;
  std::atomic<std::uint64_t> tokens_{0};
};

// ---- DesktopPortal ----

std::shared_ptr<DesktopPortal> DesktopPortal::connect(std::chrono::milliseconds call_timeout) {
  auto conn = Connection::open(call_timeout);
  if (!conn) return nullptr;
  // Owned now, or started by the bus on the first call.
  auto owned = conn->call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBus),
                          "(b)", nullptr, nullptr, "org.freedesktop.DBus");
  bool present = false;
  if (owned.ok()) g_variant_get(owned.value().v, "(b)", &present);
  // A failed ownership query is treated like a missing owner. The portal may be installed but not
  // yet running, in which case its name is among those the bus can start.
  if (!present) {
    auto names = conn->call("/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr, "(as)",
                            nullptr, nullptr, "org.freedesktop.DBus");
    if (names.ok()) {
      GVariantIter* it = nullptr;
      g_variant_get(names.value().v, "(as)", &it);
      const gchar* n = nullptr;
      while (g_variant_iter_next(it, "&s", &n))
        if (std::strcmp(n, kBus) == 0) present = true;
      g_variant_iter_free(it);
    }
  }
  // No owner and no way to start one: callers get nullptr instead of a portal whose every request
  // would fail.
  if (!present) return nullptr;
  return std::shared_ptr<DesktopPortal>(new DesktopPortal(std::move(conn)));
}

DesktopPortal::~DesktopPortal() = default;

// Doubles as the test for whether the desktop offers an interface at all, since a missing
// interface makes the property request fail.
std::optional<std::uint32_t> DesktopPortal::version(const std::string& interface) {
  auto reply = conn_->call(kPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), "version"), "(v)");
  if (!reply.ok()) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.value().v, "(v)", &inner);
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return out;
}

// ---- GlobalShortcuts ----

struct GlobalShortcuts::State {
  std::shared_ptr<DesktopPortal> portal;
  std::shared_ptr<Connection> conn;
  EdgeHandler on_edge;
  ChangeHandler on_change;
  std::chrono::milliseconds dialog_timeout{};
  mutable std::mutex mu;
  std::string session;
  bool bound_once = false;
  std::vector<BoundShortcut> bound;
  std::vector<guint> subs;

  // Also used by bind() to replace a session, which is why it resets bound_once. The session is
  // stored only when the desktop answered code 0 and a handle; on an error the old value stays.
  Result<void> create_session() {
    auto r = conn->request(
        kShortcuts, "CreateSession",
        create_session_args,
        conn->timeout());
    if (!r.ok()) return err(r.error());
    if (r.value().code != 0) return err("the desktop refused a global shortcuts session");
    auto handle = lookup_string(r.value().results.v, "session_handle");
    if (!handle) return err("the desktop answered no global shortcuts session");
    std::lock_guard lock(mu);
    session = *handle;
    bound_once = false;
    return {};
  }

  void close_session() {
    std::string s;
    {
      std::lock_guard lock(mu);
      // The handle is taken out under the lock, so a second call finds it empty and does nothing.
      // The D-Bus call follows without the lock, since ours() needs the mutex on the portal thread
      // meanwhile.
      s = std::exchange(session, {});
    }
    if (!s.empty()) (void)conn->call(s.c_str(), kSession, "Close", nullptr, nullptr);
  }

  // The subscriptions cover the portal's whole path, so each signal's first argument is compared
  // with the current session. Signals of a session that bind() has replaced are dropped here too.
  bool ours(GVariant* params) {
    const gchar* s = nullptr;
    g_variant_get_child(params, 0, "&o", &s);
    std::lock_guard lock(mu);
    return s && session == s;
  }
};

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(std::shared_ptr<DesktopPortal> portal,
                                                               EdgeHandler on_edge, ChangeHandler on_change,
                                                               std::chrono::milliseconds dialog_timeout) {
  if (!portal || !portal->version(kShortcuts)) return err("the desktop offers no global shortcuts");
  auto s = std::make_shared<State>();
  s->portal = portal;
  s->conn = portal->connection();
  s->on_edge = std::move(on_edge);
  s->on_change = std::move(on_change);
  s->dialog_timeout = dialog_timeout;
  // The connection owns the handlers and State owns the connection. A strong pointer in a handler
  // would close that circle, and neither would ever be freed.
  std::weak_ptr<State> weak = s;
  auto edge = [weak](bool pressed) {
    return [weak, pressed](GVariant* params) {
      auto st = weak.lock();
      if (!st || !st->ours(params)) return;
      const gchar* id = nullptr;
      g_variant_get_child(params, 1, "&s", &id);
      // Runs on the portal thread without the lock, so on_edge may call bound(), but a slow
      // handler holds up all further signals and answers.
      if (id && st->on_edge) st->on_edge(id, pressed);
    };
  };
  s->subs.push_back(s->conn->subscribe(kShortcuts, "Activated", kPath, edge(true)));
  s->subs.push_back(s->conn->subscribe(kShortcuts, "Deactivated", kPath, edge(false)));
  s->subs.push_back(s->conn->subscribe(kShortcuts, "ShortcutsChanged", kPath, [weak](GVariant* params) {
    auto st = weak.lock();
    if (!st || !st->ours(params)) return;
    GVariant* list = g_variant_get_child_value(params, 1);
    auto bound = read_shortcuts(list);
    g_variant_unref(list);
    {
      std::lock_guard lock(st->mu);
      st->bound = bound;
    }
    // The callback gets its own copy after the lock is released, so calling bound() from it does
    // not deadlock.
    if (st->on_change) st->on_change(bound);
  }));
  // Subscribing comes first so that no signal of the new session is missed. On failure no
  // GlobalShortcuts exists whose destructor would unsubscribe, so it is done here.
  if (auto r = s->create_session(); !r.ok()) {
    for (auto id : s->subs) s->conn->unsubscribe(id);
    return err(r.error());
  }
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(s)));
}

GlobalShortcuts::~GlobalShortcuts() {
  // Unsubscribing first keeps the closing session from producing further events.
  for (auto id : s_->subs) s_->conn->unsubscribe(id);
  s_->close_session();
}

Result<std::vector<BoundShortcut>> GlobalShortcuts::bind(const std::vector<ShortcutRequest>& shortcuts) {
  bool again = false;
  {
    std::lock_guard lock(s_->mu);
    // A session accepts one binding only. The first bind() uses the session from open(); a later
    // one, or one after a failed replacement left no session, needs a new one.
    again = s_->bound_once || s_->session.empty();
  }
  if (again) {
    s_->close_session();
    if (auto r = s_->create_session(); !r.ok()) return err(r.error());
  }
  std::string session;
  {
    std::lock_guard lock(s_->mu);
    session = s_->session;
    // Set before the request, so a binding that fails or is refused also makes the next attempt
    // start with a new session.
    s_->bound_once = true;
  }
  auto r = s_->conn->request(
      kShortcuts, "BindShortcuts",
      [&](const std::string& token) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& sc : shortcuts) {
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(sc.description.c_str()));
          // An empty trigger is left out, which leaves the choice of keys to the desktop.
          if (!sc.preferred_trigger.empty())
            g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                  g_variant_new_string(sc.preferred_trigger.c_str()));
          g_variant_builder_add(&list, "(sa{sv})", sc.id.c_str(), &props);
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // The empty string is the parent window: the dialog is tied to none of ours.
        return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options);
      },
      s_->dialog_timeout);
  if (!r.ok()) return err(r.error());
  if (r.value().code == 1) return err("the shortcuts were not confirmed on the desktop");
  if (r.value().code != 0) return err("the desktop could not bind the shortcuts");
  // Null when the answer has no "shortcuts" entry or one of another type. The pointer is used once
  // more after its release, but only to test for null.
  GVariant* list = g_variant_lookup_value(r.value().results.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  auto bound = read_shortcuts(list);
  if (list) g_variant_unref(list);
  // A desktop that answers the binding without the triggers is asked for them.
  if (!list && !shortcuts.empty()) {
    // The local variable hides the method, hence this->. The mutex must be free here because
    // list() locks it and stores its result itself. If listing fails too, the binding still counts
    // as a success with an empty list.
    if (auto listed = this->list(); listed.ok()) return listed;
  }
  std::lock_guard lock(s_->mu);
  s_->bound = bound;
  return bound;
}

Result<std::vector<BoundShortcut>> GlobalShortcuts::list() {
  std::string session;
  {
    std::lock_guard lock(s_->mu);
    session = s_->session;
  }
  // Happens when bind() closed the old session and could not create a new one.
  if (session.empty()) return err("no global shortcuts session");
  auto r = s_->conn->request(
      kShortcuts, "ListShortcuts",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(oa{sv})", session.c_str(), &options);
      },
      s_->conn->timeout());
  if (!r.ok()) return err(r.error());
  if (r.value().code != 0) return err("the desktop did not list the shortcuts");
  GVariant* list = g_variant_lookup_value(r.value().results.v, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  auto bound = read_shortcuts(list);
  if (list) g_variant_unref(list);
  std::lock_guard lock(s_->mu);
  s_->bound = bound;
  return bound;
}

std::vector<BoundShortcut> GlobalShortcuts::bound() const {
  std::lock_guard lock(s_->mu);
  return s_->bound;
}

// ---- RemoteDesktop ----

namespace {
constexpr std::uint32_t kControlL = 0xffe3;
constexpr std::uint32_t kShiftL = 0xffe1;
constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kTab = 0xff09;
constexpr std::uint32_t kDeviceKeyboard = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
}  // namespace

// Examples: 'v' stays 0x76, U+00E9 stays 0xE9, and U+20AC becomes 0x010020AC. The control
// characters between the two Latin-1 ranges, such as 0x7f, also go to the Unicode range.
std::uint32_t keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return kReturn;
  if (cp == '\t') return kTab;
  // Latin-1's printable characters are their own keysyms; every other code
  // point has the Unicode keysym range.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<std::uint32_t>(cp);
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

struct RemoteDesktop::State {
  std::shared_ptr<DesktopPortal> portal;
  std::shared_ptr<Connection> conn;
  std::string session;
  mutable std::mutex mu;
  // Starts as Pending and is decided by the end of open(). A later Closed signal turns Granted
  // into Closed but leaves Refused alone. Guarded by mu, as are clipboard and terminal.
  Consent consent = Consent::Pending;
  bool clipboard = false;
  guint closed_sub = 0;
  std::function<bool()> terminal;
  std::mutex keys_mu;  // one chord or text at a time

  // Sends one press or release; the caller must hold keys_mu so that key events of two threads do
  // not mix. The null stands for an empty options dictionary.
  Result<void> key(std::uint32_t keysym, bool down) {
    auto r = conn->call(kPath, kRemote, "NotifyKeyboardKeysym",
                        g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(keysym),
                                      down ? 1u : 0u),
                        nullptr);
    if (!r.ok()) return err(r.error());
    return {};
  }

  // Maps each consent other than Granted to a message for the user. It is a check at one moment:
  // the desktop may withdraw control right after it, and then the key calls themselves report the
  // error.
  Result<void> granted() const {
    std::lock_guard lock(mu);
    switch (consent) {
      case Consent::Granted: return {};
      case Consent::Pending: return err("the desktop has not yet allowed keyboard control");
      case Consent::Refused: return err("keyboard control was refused on the desktop");
      case Consent::Closed: return err("keyboard control was withdrawn on the desktop");
    }
    return err("keyboard control is unavailable");
  }
};

Result<std::shared_ptr<RemoteDesktop>> RemoteDesktop::open(std::shared_ptr<DesktopPortal> portal,
                                                           std::filesystem::path token_file, bool want_clipboard,
                                                           std::chrono::milliseconds dialog_timeout) {
  if (!portal) return err("no desktop portal");
  auto version = portal->version(kRemote);
  if (!version) return err("the desktop offers no remote keyboard");
  auto s = std::make_shared<State>();
  s->portal = portal;
  s->conn = portal->connection();
  auto& conn = *s->conn;
  auto created = conn.request(
      kRemote, "CreateSession",
      create_session_args,
      conn.timeout());
  if (!created.ok()) return err(created.error());
  if (created.value().code != 0) return err("the desktop refused a remote keyboard session");
  auto handle = lookup_string(created.value().results.v, "session_handle");
  if (!handle) return err("the desktop answered no remote keyboard session");
  s->session = *handle;
  std::weak_ptr<State> weak = s;
  // Subscribed before the session starts, so a close during the dialog is noticed.
  s->closed_sub = conn.subscribe(kSession, "Closed", s->session.c_str(), [weak](GVariant*) {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      if (st->consent == Consent::Refused) return;  // still the user's refusal
      st->consent = Consent::Closed;
      spdlog::warn("[portal] the desktop closed the remote keyboard session");
    }
  });
  // Built this early so that the error returns below destroy it, and its destructor then
  // unsubscribes and closes the session already created.
  auto self = std::shared_ptr<RemoteDesktop>(new RemoteDesktop(s));

  // The clipboard is asked for before the session starts.
  if (want_clipboard && portal->version(kClipboard)) {
    auto r = conn.call(kPath, kClipboard, "RequestClipboard", g_variant_new("(oa{sv})", s->session.c_str(), nullptr),
                       nullptr);
    // Keyboard input works without the clipboard, so a refusal is only logged; clipboard_enabled()
    // goes by what the answer to Start says.
    if (!r.ok()) spdlog::info("[portal] no clipboard on the remote keyboard session: {}", r.error());
  }

  std::string restore_token;
  // Persistence exists from version 2 of the interface on. A missing or unreadable token file
  // leaves the token empty, and the request then goes out without one.
  if (*version >= 2) {
    if (auto t = fs::read_file(token_file); t.ok() && t.value()) restore_token = std::string(utf8::trim(*t.value()));
  }
  auto selected = conn.request(
      kRemote, "SelectDevices",
      [&](const std::string& token) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kDeviceKeyboard));
        if (*version >= 2) {
          g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
          if (!restore_token.empty())
            g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
        }
        return g_variant_new("(oa{sv})", s->session.c_str(), &b);
      },
      conn.timeout());
  if (!selected.ok()) return err(selected.error());
  if (selected.value().code != 0) return err("the desktop refused a remote keyboard");

  auto started = conn.request(
      kRemote, "Start",
      [&](const std::string& token) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(osa{sv})", s->session.c_str(), "", &b);
      },
      dialog_timeout);
  if (!started.ok()) {
    // An unanswered or failed start is not an error of open(): the caller gets an object whose
    // consent reads Refused and whose key methods say so.
    std::lock_guard lock(s->mu);
    s->consent = Consent::Refused;
    spdlog::warn("[portal] remote keyboard not started: {}", started.error());
    return self;
  }
  GVariant* results = started.value().results.v;
  // Stays 0 when the answer has no such entry, which counts as a refusal. It is a bit set: 3
  // contains the keyboard bit 1 and is a grant, 2 does not and is refused.
  std::uint32_t devices = 0;
  if (results) g_variant_lookup(results, "devices", "u", &devices);
  gboolean clipboard = FALSE;
  if (results) g_variant_lookup(results, "clipboard_enabled", "b", &clipboard);
  {
    std::lock_guard lock(s->mu);
    // The desktop closes a refused session, and its Closed signal may be
    // read before this answer: the answer decides, and a grant whose session
    // is already closed is control taken back.
    if (started.value().code != 0 || !(devices & kDeviceKeyboard)) {
      s->consent = Consent::Refused;
    } else if (s->consent != Consent::Closed) {
      s->consent = Consent::Granted;
      s->clipboard = clipboard;
    }
  }
  // A restore token is good for one use, so the one from this answer replaces the file's content
  // for the next start. If writing fails, the current session still works.
  if (auto t = lookup_string(results, "restore_token"); t && !t->empty()) {
    if (auto w = fs::write_atomic(token_file, *t); !w.ok())
      spdlog::warn("[portal] could not keep the remote keyboard grant: {}", w.error());
  }
  return self;
}

RemoteDesktop::~RemoteDesktop() {
  // Without the subscription, closing the session here is not reported as the desktop withdrawing
  // control.
  s_->conn->unsubscribe(s_->closed_sub);
  (void)s_->conn->call(s_->session.c_str(), kSession, "Close", nullptr, nullptr);
}

Consent RemoteDesktop::consent() const {
  std::lock_guard lock(s_->mu);
  return s_->consent;
}

bool RemoteDesktop::clipboard_enabled() const {
  std::lock_guard lock(s_->mu);
  // Checks the consent too, because the clipboard belongs to the session and goes when the desktop
  // closes it.
  return s_->clipboard && s_->consent == Consent::Granted;
}

void RemoteDesktop::set_terminal_predicate(std::function<bool()> focused_is_terminal) {
  std::lock_guard lock(s_->mu);
  s_->terminal = std::move(focused_is_terminal);
}

std::shared_ptr<Connection> RemoteDesktop::connection() const { return s_->conn; }
std::string RemoteDesktop::session_handle() const { return s_->session; }

Result<void> RemoteDesktop::post_shortcut(Shortcut shortcut) {
  if (auto g = s_->granted(); !g.ok()) return g;
  // paste_source never asks for it here.
  if (shortcut == Shortcut::PastePrimary) return err("The primary selection is not pasted into through the portal");
  std::function<bool()> terminal;
  {
    std::lock_guard lock(s_->mu);
    // Copied under the lock and called outside it, so the predicate may be slow or call back into
    // this object without a deadlock.
    terminal = s_->terminal;
  }
  // Terminals use Ctrl+Shift+V and Ctrl+Shift+C, as plain Ctrl+C would interrupt the running
  // program. No predicate means no Shift.
  const bool shift = terminal && terminal();
  const std::uint32_t key = shortcut == Shortcut::Paste ? 'v' : 'c';
  std::lock_guard keys(s_->keys_mu);
  std::vector<std::uint32_t> down{kControlL};
  if (shift) down.push_back(kShiftL);
  down.push_back(key);
  std::size_t pressed = 0;
  Result<void> failed;
  // After the loop, pressed is the number of keys that went down. With Ctrl, Shift and 'v', a
  // failure on 'v' leaves it at 2, so Shift and then Ctrl are released. The result is that of the
  // presses; errors on release are ignored.
  for (; pressed < down.size(); ++pressed) {
    failed = s_->key(down[pressed], true);
    if (!failed.ok()) break;
  }
  // Whatever went down goes up again, so no key stays held on the desktop.
  for (std::size_t i = pressed; i-- > 0;) (void)s_->key(down[i], false);
  return failed;
}

// Presses and releases one keysym per code point; utf8::next moves i forward. keys_mu is held for
// the whole text, so a shortcut cannot fall into the middle. An error stops the typing, with the
// characters before it already sent.
Result<void> RemoteDesktop::type_text(std::string_view text) {
  if (auto g = s_->granted(); !g.ok()) return g;
  std::lock_guard keys(s_->keys_mu);
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t sym = keysym_for(utf8::next(text, i));
    if (auto r = s_->key(sym, true); !r.ok()) return r;
    if (auto r = s_->key(sym, false); !r.ok()) return r;
  }
  return {};
}

// ---- PortalClipboard ----

namespace {

// Limits each wait for the pipe, not the whole transfer: a large content that keeps flowing may
// take longer in total. write_all uses it as well.
constexpr std::chrono::milliseconds kReadStall{2000};

// Reads a pipe to its end; an error when it stalls.
Result<std::vector<std::uint8_t>> read_all(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kReadStall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return err("the clipboard's owner stopped sending");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("reading the clipboard failed: ") + std::strerror(errno));
    // End of file is the only success; an owner that closes at once gives an empty result, not an
    // error.
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// A pipe may take only part of the data per write, so off advances by what was accepted. Empty
// data succeeds without a write, and the caller's close then tells the reader it has everything.
Result<void> write_all(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kReadStall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return err("the clipboard's reader stopped reading");
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("writing the clipboard failed: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// In order of preference for reading; stage_text() offers all of them so that older X11-style
// readers find a name they know.
const std::vector<std::string> kTextTypes = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                             "TEXT"};

}  // namespace

// The mutex guards the counters, the ownership flag and both content lists, which callers, the
// portal thread and the transfer threads use. Holding the RemoteDesktop keeps the session open for
// as long as this state lives.
struct PortalClipboard::State {
  std::shared_ptr<RemoteDesktop> session;
  std::shared_ptr<Connection> conn;
  std::string handle;
  std::mutex mu;
  std::int64_t changes = 0;
  bool owner = false;                       // our offer is the clipboard's content
  std::vector<std::string> offered_types;   // the foreign owner's types
  std::vector<ClipboardRepresentation> ours;
  std::uint64_t served = 0;
  std::vector<guint> subs;
  std::atomic<int> writers{0};

  Result<void> set_selection(std::vector<ClipboardRepresentation> reps) {
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const auto& r : reps) g_variant_builder_add(&types, "s", r.pasteboard_type.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    {
      // Stored before the call, since a reader may ask for the content before SetSelection has
      // returned.
      std::lock_guard lock(mu);
      ours = std::move(reps);
    }
    auto r = conn->call(kPath, kClipboard, "SetSelection", g_variant_new("(oa{sv})", handle.c_str(), &options),
                        nullptr);
    if (!r.ok()) return err(r.error());
    // Counted here, once, because the owner signal that follows for our own offer is ignored.
    std::lock_guard lock(mu);
    owner = true;
    ++changes;
    return {};
  }

  // Asks the portal for a pipe and reads it to the end. It must not run on the portal thread or
  // with mu held: the wait depends on another application and would hold up the signals.
  Result<std::vector<std::uint8_t>> read(const std::string& type) {
    GUnixFDList* fds = nullptr;
    auto r = conn->call(kPath, kClipboard, "SelectionRead", g_variant_new("(os)", handle.c_str(), type.c_str()), "(h)",
                        nullptr, &fds);
    if (!r.ok()) return err(r.error());
    gint32 index = -1;
    g_variant_get(r.value().v, "(h)", &index);
    GError* e = nullptr;
    // The reply carries only an index into the descriptor list. The get returns a duplicate, so
    // the list can be released at once, but the duplicate has to be closed here.
    const int fd = fds ? g_unix_fd_list_get(fds, index, &e) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return err(take_error(e, "the portal sent no clipboard stream"));
    auto data = read_all(fd);
    ::close(fd);
    return data;
  }

  // Runs on a thread of its own for each request. The data is copied under the lock, so a slow
  // reader neither blocks the clipboard's other methods nor sees the content change halfway.
  void transfer(const std::string& type, std::uint32_t serial) {
    std::vector<std::uint8_t> data;
    bool have = false;
    {
      std::lock_guard lock(mu);
      for (const auto& r : ours)
        if (r.pasteboard_type == type) {
          data = r.data;
          have = true;
          break;
        }
    }
    GUnixFDList* fds = nullptr;
    bool ok = false;
    if (have) {
      auto r = conn->call(kPath, kClipboard, "SelectionWrite", g_variant_new("(ou)", handle.c_str(), serial), "(h)",
                          nullptr, &fds);
      if (r.ok() && fds) {
        gint32 index = -1;
        g_variant_get(r.value().v, "(h)", &index);
        const int fd = g_unix_fd_list_get(fds, index, nullptr);
        if (fd >= 0) {
          // The descriptor is closed before the portal is told that the write is done, so the
          // reader has its end of file by then.
          ok = write_all(fd, data).ok();
          ::close(fd);
        }
      }
      if (fds) g_object_unref(fds);
    }
    (void)conn->call(kPath, kClipboard, "SelectionWriteDone",
                     g_variant_new("(oub)", handle.c_str(), serial, ok ? TRUE : FALSE), nullptr);
    if (ok) {
      std::lock_guard lock(mu);
      // Only complete deliveries count; an unknown type or a stalled reader is reported to the
      // portal as a failure and leaves the count unchanged.
      ++served;
    }
  }
};

std::shared_ptr<PortalClipboard> PortalClipboard::open(std::shared_ptr<RemoteDesktop> session) {
  if (!session || !session->clipboard_enabled()) return nullptr;
  auto s = std::make_shared<State>();
  s->session = session;
  s->conn = session->connection();
  s->handle = session->session_handle();
  std::weak_ptr<State> weak = s;
  s->subs.push_back(s->conn->subscribe(kClipboard, "SelectionOwnerChanged", kPath, [weak](GVariant* params) {
    auto st = weak.lock();
    if (!st) return;
    const gchar* session = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o@a{sv})", &session, &options);
    // The signal is not tied to one session, so those for other sessions are dropped, together
    // with the options reference obtained above.
    if (!session || st->handle != session) {
      g_variant_unref(options);
      return;
    }
    gboolean is_owner = FALSE;
    g_variant_lookup(options, "session_is_owner", "b", &is_owner);
    std::vector<std::string> types;
    GVariantIter* it = nullptr;
    if (g_variant_lookup(options, "mime_types", "as", &it)) {
      const gchar* t = nullptr;
      while (g_variant_iter_next(it, "&s", &t)) types.emplace_back(t);
      g_variant_iter_free(it);
    }
    g_variant_unref(options);
    std::lock_guard lock(st->mu);
    if (is_owner) return;  // the echo of our own SetSelection, counted when it was made
    // Another application took the clipboard. From here on, reads go to the portal for the types
    // listed, instead of to our stored content.
    st->owner = false;
    st->offered_types = std::move(types);
    ++st->changes;
  }));
  s->subs.push_back(s->conn->subscribe(kClipboard, "SelectionTransfer", kPath, [weak](GVariant* params) {
    auto st = weak.lock();
    if (!st) return;
    const gchar* session = nullptr;
    const gchar* type = nullptr;
    std::uint32_t serial = 0;
    g_variant_get(params, "(&o&su)", &session, &type, &serial);
    if (!session || st->handle != session) return;
    // The reader may take its time (or read 20 MB): the portal thread keeps
    // handling signals meanwhile.
    ++st->writers;
    // The type is borrowed from params and is copied for the thread. The captured st keeps the
    // state alive even if the PortalClipboard is destroyed during the transfer.
    std::thread([st, t = std::string(type), serial] {
      set_thread_name("quor-portal-clip");
      st->transfer(t, serial);
      --st->writers;
    }).detach();
  }));
  return std::shared_ptr<PortalClipboard>(new PortalClipboard(std::move(s)));
}

PortalClipboard::~PortalClipboard() {
  for (auto id : s_->subs) s_->conn->unsubscribe(id);
}

Result<ClipboardSnapshot> PortalClipboard::snapshot() {
  std::vector<std::string> types;
  {
    std::lock_guard lock(s_->mu);
    // Our own offer is answered from memory, without asking the portal to fetch it from ourselves.
    if (s_->owner) {
      ClipboardSnapshot snap;
      if (!s_->ours.empty()) snap.items.push_back({s_->ours});
      return snap;
    }
    types = s_->offered_types;
  }
  ClipboardItemSnapshot item;
  for (const auto& t : types) {
    auto data = s_->read(t);
    if (!data.ok()) {
      spdlog::info("[portal] clipboard type {} unreadable: {}", t, data.error());
      // One unreadable type does not spoil the snapshot: of three types with one failing, the
      // other two are kept.
      continue;
    }
    item.representations.push_back({t, std::move(data.value())});
  }
  ClipboardSnapshot snap;
  // An empty clipboard gives an empty snapshot. Types that were offered but could none of them be
  // read are an error, so the caller does not take the clipboard for empty.
  if (!item.representations.empty()) snap.items.push_back(std::move(item));
  else if (!types.empty()) return err(kPasteboardUnavailable);
  return snap;
}

// A portal offer is a flat list of types, so the representations of all items are joined. When two
// share a type, transfer() serves the first. An empty snapshot becomes an offer without types.
Result<void> PortalClipboard::restore(ClipboardSnapshot snapshot) {
  std::vector<ClipboardRepresentation> reps;
  for (auto& item : snapshot.items)
    for (auto& r : item.representations) reps.push_back(std::move(r));
  if (auto r = s_->set_selection(std::move(reps)); !r.ok()) return err(kWriteRefused);
  return {};
}

// Rises by one for each offer of ours that the portal accepted and each change to another owner;
// it starts at 0 and has meaning only in comparison with an earlier value.
Result<std::int64_t> PortalClipboard::change_count() {
  std::lock_guard lock(s_->mu);
  return s_->changes;
}

// Offers the same UTF-8 bytes under each text type; false means the portal did not take the offer.
bool PortalClipboard::stage_text(const std::string& text) {
  std::vector<ClipboardRepresentation> reps;
  for (const auto& t : kTextTypes)
    reps.push_back({t, std::vector<std::uint8_t>(text.begin(), text.end())});
  return s_->set_selection(std::move(reps)).ok();
}

Result<std::string> PortalClipboard::read_text() {
  std::vector<std::string> types;
  {
    std::lock_guard lock(s_->mu);
    if (s_->owner) {
      for (const auto& r : s_->ours)
        if (std::find(kTextTypes.begin(), kTextTypes.end(), r.pasteboard_type) != kTextTypes.end()) {
          std::string text(r.data.begin(), r.data.end());
          if (!utf8::valid(text)) return err(kTextNotUtf8);
          return text;
        }
      return err(kNoPlainText);
    }
    types = s_->offered_types;
  }
  // Goes by our order of preference, not the owner's. The first type on offer decides: if reading
  // it fails or it is not valid UTF-8, no other type is tried.
  for (const auto& t : kTextTypes) {
    if (std::find(types.begin(), types.end(), t) == types.end()) continue;
    auto data = s_->read(t);
    if (!data.ok()) return err(kPasteboardUnavailable);
    std::string text(data.value().begin(), data.value().end());
    if (!utf8::valid(text)) return err(kTextNotUtf8);
    return text;
  }
  return err(kNoPlainText);
}

// The argument is ignored: the count is kept here and is the total of complete deliveries since
// open(), across all offers.
std::optional<std::uint64_t> PortalClipboard::served_requests(std::optional<std::uint64_t>) {
  std::lock_guard lock(s_->mu);
  return s_->served;
}

}  // namespace quor::platform::portal
