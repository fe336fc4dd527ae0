/*
 * Carries a hotkey press or release from the short process a binding runs to the running instance,
 * over the session bus. On the sending side parse_hotkey_command builds an edge stamped by
 * binding_fired_ns, and send_hotkey_edge makes one blocking Edge call with it. On the receiving
 * side HotkeyBus::start launches a thread that registers the object, claims the bus name and runs
 * a GLib loop, in which method_call checks each call and hands it to on_edge. start waits for that
 * thread's first report.
 */
#include "platform/linux/hotkey_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/panic.h"
#include "platform/linux/proc_stat.h"

namespace quor::platform::linux_desktop {

namespace {

constexpr const char* kBusName = "com.vantor_voice.beta.Hotkeys";
constexpr const char* kObjectPath = "/com/vantor_voice/beta/Hotkeys";
constexpr const char* kInterface = "com.vantor_voice.beta.Hotkeys";
// GDBus checks incoming arguments against this XML before method_call runs, so the types here, the
// (sbt) built in send_hotkey_edge and the (&sbt) read in method_call have to change together.
constexpr const char* kIntrospection =
    "<node><interface name='com.vantor_voice.beta.Hotkeys'>"
    "<method name='Edge'><arg type='s' name='key' direction='in'/><arg type='b' name='pressed' direction='in'/>"
    "<arg type='t' name='stamp' direction='in'/>"
    "</method></interface></node>";
// A binding runs the command at each press: it must not hang on a bus
// that does not answer.
constexpr int kCallTimeoutMs = 3000;

const char* key_name(HotkeyKind k) { return k == HotkeyKind::Dictation ? "dictation" : "transform"; }

std::uint64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// The age is taken on the boot-time clock, which counts suspend, and subtracted from the monotonic
// one, which does not. At 100 ticks per second, 5000 ticks is a start at 50 s; with boot time at
// 80 s the age is 30 s, and a monotonic clock at 70 s gives 40 s. A tick rate of zero or less, or
// an age not below monotonic_now, gives monotonic_now.
std::uint64_t started_at_monotonic_ns(unsigned long long start_ticks, long ticks_per_second, std::uint64_t boottime_now,
                                      std::uint64_t monotonic_now) {
  if (ticks_per_second <= 0) return monotonic_now;
  const std::uint64_t started = start_ticks * (1000000000ull / static_cast<std::uint64_t>(ticks_per_second));
  const std::uint64_t age = boottime_now > started ? boottime_now - started : 0;
  return age < monotonic_now ? monotonic_now - age : monotonic_now;
}

// The 0xff delimiter lets getline run past newlines and the NULs that separate arguments in
// cmdline. A file that cannot be opened gives an empty string.
static std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\xff');
  return s;
}

std::uint64_t binding_fired_ns() {
  const std::string stat = read_proc("/proc/self/stat");
  auto ticks = stat_start_ticks(stat);
  // Compositors run the command line through `sh -c`, which may fork the
  // command instead of becoming it: the shell, started while the compositor
  // waited, is what started in the order of the bindings.
  if (auto parent = stat_parent(stat); parent && *parent > 1) {
    const std::string dir = "/proc/" + std::to_string(*parent);
    const std::string cmdline = read_proc(dir + "/cmdline");
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const std::string name = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    const bool shell = name == "sh" || name == "dash" || name == "bash";
    // The four bytes after argv0 must be NUL, -c, NUL; their length is passed because the leading
    // NUL would otherwise end the literal. The shell's start is taken only when it is the earlier
    // one.
    if (shell && cmdline.compare(argv0.size(), 4, std::string("\0-c\0", 4)) == 0)
      if (auto started = stat_start_ticks(read_proc(dir + "/stat")); started && ticks && *started < *ticks)
        ticks = started;
  }
  const std::uint64_t boot = clock_ns(CLOCK_BOOTTIME), mono = clock_ns(CLOCK_MONOTONIC);
  if (!ticks) return mono;
  return started_at_monotonic_ns(*ticks, ::sysconf(_SC_CLK_TCK), boot, mono);
}

std::optional<Result<HotkeyEdge>> parse_hotkey_command(int argc, const char* const* argv) {
  if (argc < 2 || !argv[1]) return std::nullopt;
  const std::string_view flag = argv[1];
  HotkeyKind kind;
  if (flag == "--hotkey")
    kind = HotkeyKind::Dictation;
  else if (flag == "--transform-hotkey")
    kind = HotkeyKind::Transform;
  else
    return std::nullopt;
  const std::string_view edge = argc == 3 && argv[2] ? argv[2] : "";
  if (edge != "press" && edge != "release")
    return Result<HotkeyEdge>(errf("usage: vantor-vuzoz {} press|release", flag));
  return Result<HotkeyEdge>(HotkeyEdge{kind, edge == "press", binding_fired_ns()});
}

Result<void> send_hotkey_edge(const HotkeyEdge& edge) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return errf("no session bus: {}", why);
  }
  // NO_AUTO_START makes a name without an owner fail rather than have the bus start a service for
  // it. The call consumes the floating argument tuple, so it is not freed here.
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "Edge",
                                                g_variant_new("(sbt)", key_name(edge.key), edge.pressed, static_cast<guint64>(edge.stamp_ns)), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    const bool absent = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (absent) return err("Vantor Vuzoz is not running");
    return errf("the running instance did not take the key: {}", why);
  }
  g_variant_unref(reply);
  return ok();
}

struct HotkeyBus::Impl {
  std::function<void(const HotkeyEdge&)> on_edge;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<void>> started;

  // Only the first result counts: a name lost after it was acquired, or a thread failure after run
  // has reported, changes nothing.
  void report(Result<void> r) {
    std::lock_guard lk(mutex);
    if (!started) started = std::move(r);
    cv.notify_all();
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(method, "Edge") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "unknown method");
      return;
    }
    const gchar* key = nullptr;
    gboolean pressed = FALSE;
    guint64 stamp = 0;
    g_variant_get(params, "(&sbt)", &key, &pressed, &stamp);
    const std::string_view k = key ? key : "";
    if (k != "dictation" && k != "transform") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                 "the key is dictation or transform");
      return;
    }
    const HotkeyKind kind = k == "dictation" ? HotkeyKind::Dictation : HotkeyKind::Transform;
    // Runs on the bus thread before the reply goes out, so a slow on_edge holds up the edges
    // behind it and the sender, which gives up after kCallTimeoutMs.
    self->on_edge(HotkeyEdge{kind, pressed != FALSE, stamp});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    // GDBus delivers method calls and name callbacks to the context that is the thread default
    // when they are registered, so this comes first; otherwise they would go to the global default
    // context, which this loop does not run.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      report(errf("no session bus: {}", error ? error->message : "unknown error"));
      g_clear_error(&error);
      g_main_context_pop_thread_default(context);
      return;
    }
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{method_call, nullptr, nullptr, {}};
    object_id = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, this, nullptr,
                                                  &error);
    if (!object_id) {
      report(errf("the key entry point could not be registered: {}", error ? error->message : "unknown error"));
      g_clear_error(&error);
      g_main_context_pop_thread_default(context);
      return;
    }
    // The object is registered before the name is claimed, so a sender that finds the name finds
    // the object too. DO_NOT_QUEUE reports a taken name as lost instead of waiting for its owner
    // to leave.
    owner_id = g_bus_own_name_on_connection(
        bus, kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Impl*>(d)->report(ok()); },
        [](GDBusConnection*, const gchar*, gpointer d) {
          static_cast<Impl*>(d)->report(err("another instance takes the keys of this session"));
        },
        this, nullptr);
    g_main_loop_run(loop);
    g_bus_unown_name(owner_id);
    g_dbus_connection_unregister_object(bus, object_id);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
  }

  ~Impl() {
    if (loop) {
      // The quit is queued on the context, not called directly: g_main_loop_run marks the loop as
      // running when it begins, so a direct quit that came earlier would be lost.
      g_main_context_invoke(
          context, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
          loop);
    }
    // The thread uses context, loop and bus until run returns, so they are released only after the
    // join. A HotkeyBus must not be destroyed from within on_edge, where the thread would be
    // joining itself.
    if (thread.joinable()) thread.join();
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

HotkeyBus::HotkeyBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HotkeyBus::~HotkeyBus() = default;

Result<std::unique_ptr<HotkeyBus>> HotkeyBus::start(std::function<void(const HotkeyEdge&)> on_edge) {
  auto impl = std::make_unique<Impl>();
  impl->on_edge = std::move(on_edge);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    if (!run_thread_entry("quor-hotkey-bus", [raw] { raw->run(); })) raw->report(err("the key entry point failed"));
  });
  std::unique_lock lk(raw->mutex);
  raw->cv.wait_for(lk, std::chrono::seconds(10), [raw] { return raw->started.has_value(); });
  Result<void> r = raw->started ? *raw->started : Result<void>(err("the session bus did not answer"));
  // On failure impl is destroyed on return, which joins the thread; the mutex has to be free by
  // then, as the thread may still take it in report.
  lk.unlock();
  if (!r) return std::move(r).take_error();
  return std::unique_ptr<HotkeyBus>(new HotkeyBus(std::move(impl)));
}

}  // namespace quor::platform::linux_desktop
