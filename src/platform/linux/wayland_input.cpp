/*
 * Tells which application has the focus, brings a process's window to the front and types the copy
 * and paste chords. Compositor events fill a table of windows; since they carry no process id,
 * frontmost_app joins the activated window to one through the accessibility bus, a remembered id,
 * our own process, /proc and last the session bus. Activation goes the other way, from a process
 * id to a window. The key injector works on a connection of its own, with its own keymap. Both
 * classes read events on the calling thread through roundtrips and serialize those calls with a
 * mutex.
 */
#include "platform/linux/wayland_input.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gio/gio.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "core/util/utf8.h"
#include "platform/linux/atspi_focus.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/wayland_display.h"
#include "platform/linux/x11_input.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quor::platform::wayland {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "/usr/bin/foot" gives "foot", and a path without a slash comes back whole. The result is an
// owned string because callers pass temporaries.
std::string file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A variable of a process's environment block (/proc/<pid>/environ).
std::optional<std::string> environ_value(const std::string& block, std::string_view key) {
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    std::string_view entry(block.data() + at, end - at);
    // The size test keeps the index of '=' in range. For the key WAYLAND_DISPLAY (15 characters),
    // "WAYLAND_DISPLAY=wayland-1" has '=' at index 15 and yields "wayland-1", while a longer
    // variable name has another character there and is passed over.
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
      return std::string(entry.substr(key.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// Whether a process may be a client of our compositor: one whose environment
// names another display or runtime folder belongs to another session of the
// same user (a second login, a nested compositor), so a program of the same
// name there is not the window we were told of.
bool same_session(const std::string& environ_block, const std::optional<std::string>& display,
                  const std::optional<std::string>& runtime) {
  // A variable missing on either side decides nothing; a value that differs from ours rules the
  // process out. An empty block therefore passes.
  for (const auto& [key, ours] : {std::pair{"WAYLAND_DISPLAY", &display}, std::pair{"XDG_RUNTIME_DIR", &runtime}}) {
    if (!*ours) continue;
    auto theirs = environ_value(environ_block, key);
    if (theirs && *theirs != **ours) return false;
  }
  return true;
}

// A variable set to the empty string counts as unset, so same_session leaves it out of the
// comparison.
std::optional<std::string> env_or_none(const char* key) {
  const char* v = std::getenv(key);
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// Our windows' app id: the application's id when GTK gives its windows
// that, else the program name.
bool is_own_app_id(std::string_view app_id) {
  if (app_id.empty()) return false;
  const std::string want = lower(app_id);
  GApplication* app = g_application_get_default();
  // Null when there is no default application or it has no id; the program name is then the
  // remaining candidate.
  const char* id = app ? g_application_get_application_id(app) : nullptr;
  const char* program = g_get_prgname();
  return (id && lower(id) == want) || (program && lower(program) == want);
}

// The process that owns the app id as a name on the session bus: a
// GApplication claims its application id there, and the bus daemon answers
// for it however busy the program itself is. Only one of our session.
std::int32_t pid_of_bus_name(const std::string& app_id) {
  // A bus name needs at least one dot, so an app id such as "foot" ends here without a call.
  // Unique names (":1.42") are connection addresses, not application ids.
  if (!g_dbus_is_name(app_id.c_str()) || g_dbus_is_unique_name(app_id.c_str())) return -1;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return -1;
  }
  // The call blocks the caller, so it carries the accessibility requests' time limit. It takes
  // over the floating argument variant, which needs no unref here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(atspi::kFocusRequestTimeout.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (pid == 0) return -1;
  std::string environ_block;
  // The block's entries are separated by NULs, so the read uses a delimiter that valid UTF-8 never
  // contains and takes them all in one go. A file that cannot be opened leaves the block empty.
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/environ"), environ_block, '\xff');
  if (!same_session(environ_block, env_or_none("WAYLAND_DISPLAY"), env_or_none("XDG_RUNTIME_DIR"))) return -1;
  return static_cast<std::int32_t>(pid);
}

}  // namespace

// Walks the process folders for one of our user and session whose command name, program file or
// first argument equals the app id or its last dotted part, ignoring case. Of several matches the
// one started last wins; -1 means none. proc_root replaces /proc as the folder searched.
std::int32_t pid_for_app_id(std::string_view app_id, const std::string& proc_root) {
  if (app_id.empty()) return -1;
  const std::string want = lower(app_id);
  const auto dot = want.rfind('.');
  // "org.gnome.TextEditor" becomes "org.gnome.texteditor" with the last part "texteditor"; an id
  // without a dot is its own last part.
  const std::string last_part = dot == std::string::npos ? want : want.substr(dot + 1);
  const uid_t me = ::getuid();
  const auto display = env_or_none("WAYLAND_DISPLAY");
  const auto runtime = env_or_none("XDG_RUNTIME_DIR");
  std::int32_t best = -1;
  unsigned long long best_start = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    struct stat st {};
    // A process may exit during the walk, so a failed stat just skips it. The folder's owner
    // stands for the process's user.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::string comm, cmdline, stat_line;
    // The kernel cuts comm to 15 characters, so longer program names can match through the command
    // line alone.
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    std::getline(std::ifstream(entry.path() / "cmdline"), cmdline, '\xff');
    std::getline(std::ifstream(entry.path() / "stat"), stat_line);
    std::vector<std::string> names{lower(comm)};
    // argv[0] and argv[1] (an interpreter's script).
    std::size_t a0 = cmdline.find('\0');
    // Without a NUL, a0 is npos and the whole line is taken. An empty command line adds an empty
    // name, which the match below ignores.
    names.push_back(lower(file_name(cmdline.substr(0, a0))));
    // "python3", NUL, "/usr/bin/foo", NUL adds "python3" and then "foo", so a script is found by
    // its own name and not just its interpreter's.
    if (a0 != std::string::npos) {
      std::size_t a1 = cmdline.find('\0', a0 + 1);
      names.push_back(lower(file_name(cmdline.substr(a0 + 1, a1 == std::string::npos ? a1 : a1 - a0 - 1))));
    }
    // The emptiness test matters for an app id ending in a dot: its last part is empty and would
    // otherwise match any process without a command line.
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return !n.empty() && (n == want || n == last_part); }))
      continue;
    // Read after the name test, so the environment is opened just for processes that match by
    // name.
    std::string environ_block;
    std::getline(std::ifstream(entry.path() / "environ"), environ_block, '\xff');
    if (!same_session(environ_block, display, runtime)) continue;
    const auto started = linux_desktop::stat_start_ticks(stat_line).value_or(0);
    // The first match is taken even when its start time is unknown and counts as 0. On equal start
    // times the earlier find stays.
    if (best < 0 || started > best_start) {
      best = std::stoi(name);
      best_start = started;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------

struct WaylandAppFocus::Impl {
  // One window as the compositor describes it. Property events write the pending half and done()
  // publishes it, so a reader never sees a new title beside an old app id.
  struct Handle {
    Toplevel now, pending;
    bool activated = false, pending_activated = false;
    // The window's process, once the accessibility bus named it: a window
    // never changes process, and a loaded bus may not answer the next time.
    std::int32_t pid = -1;
  };
  // Guards the window table and the connection. Event handlers take no lock themselves: they run
  // inside sync(), whose callers hold it once the object is open.
  std::mutex mutex;
  std::unique_ptr<Connection> conn;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  // Whether the manager was bound at opening. It stays true after finished() clears the manager,
  // so the choice of source in frontmost_app does not change later.
  bool has_list = false;
  atspi::AtspiFocus accessibility;
  // Keyed by the protocol object, which belongs to this table until closed() or the destructor
  // destroys it.
  std::map<zwlr_foreign_toplevel_handle_v1*, Handle> handles;

  // The roundtrip after the stop request lets the compositor answer with finished(), which
  // destroys the manager. That handler still uses this object, so the wait has to happen before
  // any member goes.
  ~Impl() {
    for (auto& [h, _] : handles) zwlr_foreign_toplevel_handle_v1_destroy(h);
    if (manager) zwlr_foreign_toplevel_manager_v1_stop(manager);
    if (conn) wl_display_roundtrip(conn->display());
  }

  // Null for a window not in the table; the property handlers then ignore the event.
  static Handle* of(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    auto& m = static_cast<Impl*>(data)->handles;
    auto it = m.find(h);
    return it == m.end() ? nullptr : &it->second;
  }
  static void title(void* d, zwlr_foreign_toplevel_handle_v1* h, const char* t) {
    // Repaired to valid UTF-8 before it is stored, as these texts are later handed out as names
    // and compared with accessibility titles.
    if (auto* x = of(d, h)) x->pending.title = utf8::to_valid(t ? t : "");
  }
  static void app_id(void* d, zwlr_foreign_toplevel_handle_v1* h, const char* a) {
    if (auto* x = of(d, h)) x->pending.app_id = utf8::to_valid(a ? a : "");
  }
  // Outputs and parents are of no use here, but the listener needs a function for each event, as
  // libwayland aborts on a null one.
  static void output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
  static void state(void* d, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
    auto* x = of(d, h);
    if (!x) return;
    // The array is the full list of current states, so the flag is cleared first: a window that
    // lost the focus is told so by the absence of the entry.
    x->pending_activated = false;
    const auto* s = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
      if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) x->pending_activated = true;
  }
  static void done(void* d, zwlr_foreign_toplevel_handle_v1* h) {
    if (auto* x = of(d, h)) {
      // Copied, not moved: the next batch may carry just what changed, and the pending half must
      // keep the rest.
      x->now = x->pending;
      x->activated = x->pending_activated;
    }
  }
  static void closed(void* d, zwlr_foreign_toplevel_handle_v1* h) {
    // Erased before the object is destroyed, so no later lookup finds a dead handle. An address
    // freed here may be used again for another window.
    static_cast<Impl*>(d)->handles.erase(h);
    zwlr_foreign_toplevel_handle_v1_destroy(h);
  }
  static void parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
  static void toplevel(void* d, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
    static const zwlr_foreign_toplevel_handle_v1_listener listener{title, app_id, output_enter, output_leave,
                                                                   state, done,   closed, parent};
    // Makes the entry the property events will look up; without it of() would return null and the
    // window's title and state would be lost.
    static_cast<Impl*>(d)->handles[h];
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &listener, d);
  }
  static void finished(void* d, zwlr_foreign_toplevel_manager_v1* m) {
    // Cleared so that the destructor does not send a stop request on the destroyed object.
    static_cast<Impl*>(d)->manager = nullptr;
    zwlr_foreign_toplevel_manager_v1_destroy(m);
  }

  // The events so far, read on the caller's thread.
  bool sync() { return conn && !conn->dead() && wl_display_roundtrip(conn->display()) >= 0; }
  // The activated window, with `mutex` held; end() when none is.
  std::map<zwlr_foreign_toplevel_handle_v1*, Handle>::iterator find_activated() {
    return std::find_if(handles.begin(), handles.end(), [](const auto& e) { return e.second.activated; });
  }
};

WaylandAppFocus::WaylandAppFocus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandAppFocus::~WaylandAppFocus() = default;

Result<std::unique_ptr<WaylandAppFocus>> WaylandAppFocus::open(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  auto conn = Connection::open(display_name);
  if (!conn) return std::move(conn).take_error();
  impl->conn = std::move(conn.value());
  impl->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      impl->conn->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
  // A compositor without the list is not an error: has_list stays false and frontmost_app relies
  // on the accessibility bus alone.
  if (impl->manager) {
    impl->has_list = true;
    static const zwlr_foreign_toplevel_manager_v1_listener listener{Impl::toplevel, Impl::finished};
    // The listener keeps this raw pointer. It stays valid when the unique_ptr is moved below,
    // since the Impl itself does not move.
    zwlr_foreign_toplevel_manager_v1_add_listener(impl->manager, &listener, impl.get());
    impl->sync();
  }
  return std::unique_ptr<WaylandAppFocus>(new WaylandAppFocus(std::move(impl)));
}

bool WaylandAppFocus::has_window_list() const { return impl_->has_list; }

std::optional<Toplevel> WaylandAppFocus::activated() {
  std::lock_guard lock(impl_->mutex);
  // Brings the table up to date first. A lost connection and a desktop without an activated window
  // both give nullopt.
  if (!impl_->sync()) return std::nullopt;
  auto it = impl_->find_activated();
  if (it == impl_->handles.end()) return std::nullopt;
  // A copy, so the caller's value outlasts the lock and later events.
  return it->second.now;
}

FrontmostApp WaylandAppFocus::frontmost_app() {
  FrontmostApp app;
  if (!impl_->has_list) {
    auto active = impl_->accessibility.active_window();
    if (!active) return app;
    app.pid = active->pid;
    if (!active->app_name.empty()) app.name = active->app_name;
    return app;
  }
  // Copied out under the lock, which is released before the slower accessibility, /proc and bus
  // queries. The handle serves afterwards as a lookup key and is not dereferenced.
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::optional<Toplevel> top;
  std::int32_t known_pid = -1;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->sync()) return app;
    auto it = impl_->find_activated();
    if (it != impl_->handles.end()) {
      handle = it->first;
      top = it->second.now;
      known_pid = it->second.pid;
    }
  }
  // No activated window leaves the result as constructed.
  if (!top) return app;
  if (!top->app_id.empty())
    app.name = top->app_id;
  else if (!top->title.empty())
    app.name = top->title;
  // Another application's window may still be marked active on the bus
  // (one that does not join it took the focus): only the same window counts.
  auto active = impl_->accessibility.active_window();
  // One agreeing property is enough: the exact title, or the application name ignoring case. Empty
  // values never match, or two untitled windows would pass for the same one.
  const bool same = active && ((!top->title.empty() && active->title == top->title) ||
                               (!top->app_id.empty() && lower(active->app_name) == lower(top->app_id)));
  if (same) {
    app.pid = active->pid;
    // Taken again because the table may have changed during the accessibility query. The stored id
    // serves later calls in which the bus gives no match.
    std::lock_guard lock(impl_->mutex);
    // Unless the window closed meanwhile (and another took its handle).
    auto it = impl_->handles.find(handle);
    if (it != impl_->handles.end() && it->second.now.app_id == top->app_id && it->second.now.title == top->title)
      it->second.pid = app.pid;
  } else if (known_pid >= 1)
    app.pid = known_pid;
  else if (is_own_app_id(top->app_id))
    app.pid = static_cast<std::int32_t>(::getpid());
  else {
    // The process search comes first; the session bus is asked when no command name fits, which
    // can still find an application whose program is named unlike its id.
    app.pid = pid_for_app_id(top->app_id);
    if (app.pid < 1) app.pid = pid_of_bus_name(top->app_id);
  }
  return app;
}

bool WaylandAppFocus::is_running(std::int32_t pid) { return x11::process_running(pid); }

// Asks the compositor to focus a window of the process. True means the request was sent, not that
// the window has the focus.
bool WaylandAppFocus::activate(std::int32_t pid) {
  // Also keeps -1 out of the app id comparison below, where it is the answer for windows with no
  // matching process.
  if (pid <= 0) return false;
  std::lock_guard lock(impl_->mutex);
  // The activation request names a seat, so without one nothing can be done.
  if (!impl_->sync() || !impl_->conn->seat()) return false;
  // The process's windows on the accessibility bus by their titles, else
  // the windows whose app id names the process.
  const auto titles = impl_->accessibility.window_titles(pid);
  zwlr_foreign_toplevel_handle_v1* target = nullptr;
  for (const auto& [h, x] : impl_->handles) {
    // Untitled windows are skipped, since an empty title identifies none. With equal titles the
    // first in table order is taken.
    if (!x.now.title.empty() && std::find(titles.begin(), titles.end(), x.now.title) != titles.end()) {
      target = h;
      break;
    }
  }
  // Reached when no title matched. It finds the process pid_for_app_id prefers, so of several
  // instances of a program just the one started last can match.
  if (!target)
    for (const auto& [h, x] : impl_->handles)
      if (pid_for_app_id(x.now.app_id) == pid) {
        target = h;
        break;
      }
  if (!target) return false;
  zwlr_foreign_toplevel_handle_v1_activate(target, impl_->conn->seat());
  // Nothing waits for an answer here, so the request has to be pushed out explicitly.
  return wl_display_flush(impl_->conn->display()) >= 0;
}

// ---------------------------------------------------------------------------

namespace {

// evdev key codes (the protocol's keys; XKB's keycodes are these plus 8).
constexpr std::uint32_t kLeftCtrl = 29, kLeftShift = 42, kKeyC = 46, kKeyV = 47;
// Real modifier bits of the keymap below, in XKB's fixed order.
constexpr std::uint32_t kShiftMask = 1u << 0, kControlMask = 1u << 2;

// 12 s and 345678901 ns give 12345. The cast keeps the low 32 bits, so the value wraps after about
// 49.7 days; it suits event timestamps, not long intervals.
std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

// Keycodes here are the evdev codes plus 8: left Ctrl 29 is 37, left Shift 42 is 50, C 46 is 54
// and V 47 is 55. A key constant changed above must change here too. The letters have a second
// level, so Shift with V yields a capital V, as a terminal's paste chord expects.
const std::string& injection_keymap() {
  static const std::string keymap = R"(xkb_keymap {
xkb_keycodes "quor" {
  minimum = 8;
  maximum = 255;
  <LCTL> = 37;
  <LFSH> = 50;
  <AB03> = 54;
  <AB04> = 55;
  <INS> = 118;
};
xkb_types "quor" {
  virtual_modifiers NumLock;
  type "ONE_LEVEL" {
    modifiers = none;
    level_name[Level1] = "Any";
  };
  type "ALPHABETIC" {
    modifiers = Shift + Lock;
    map[Shift] = Level2;
    map[Lock] = Level2;
    level_name[Level1] = "Base";
    level_name[Level2] = "Caps";
  };
};
xkb_compat "quor" {
  interpret Shift_L { action = SetMods(modifiers = Shift); };
  interpret Control_L { action = SetMods(modifiers = Control); };
};
xkb_symbols "quor" {
  key <LCTL> { [ Control_L ] };
  key <LFSH> { [ Shift_L ] };
  key <AB03> { type = "ALPHABETIC", [ c, C ] };
  key <AB04> { type = "ALPHABETIC", [ v, V ] };
  key <INS> { [ Insert ] };
  modifier_map Control { <LCTL> };
  modifier_map Shift { <LFSH> };
};
};
)";
  return keymap;
}

Result<std::unique_ptr<WaylandKeyInjector>> WaylandKeyInjector::open(std::function<std::string()> focused_app_id,
                                                                     const char* display_name) {
  // Each error return below destroys this object, and its destructor releases whatever was stored
  // by then. That is why the manager and keyboard are stored as soon as they exist.
  std::unique_ptr<WaylandKeyInjector> k(new WaylandKeyInjector);
  k->focused_app_id_ = std::move(focused_app_id);
  auto conn = Connection::open(display_name);
  if (!conn) return std::move(conn).take_error();
  k->conn_ = std::move(conn.value());
  if (!k->conn_->seat()) return err("The Wayland compositor has no seat");
  auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      k->conn_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  if (!manager) return err("no virtual keyboard on this compositor");
  k->manager_ = manager;
  auto* kb = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, k->conn_->seat());
  k->keyboard_ = kb;
  // The keymap travels as a file the compositor maps.
  const std::string& map = injection_keymap();
  // An anonymous memory file: it has no path to clean up and disappears with its last descriptor
  // or mapping.
  int fd = ::memfd_create("quor-keymap", MFD_CLOEXEC);
  if (fd < 0) return err("The keymap for synthetic keys could not be made");
  const std::size_t size = map.size() + 1;  // with its terminating NUL
  // A partial write counts as failure, since a truncated keymap would not parse.
  if (::write(fd, map.c_str(), size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return err("The keymap for synthetic keys could not be made");
  }
  // The size includes the NUL, as written above. libwayland duplicates the descriptor when it
  // queues the request, so ours can be closed before anything is sent.
  zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
  ::close(fd);
  // Neither creating the keyboard nor sending its keymap has a reply of its own. A refusal arrives
  // as a protocol error, which this roundtrip brings in.
  if (wl_display_roundtrip(k->conn_->display()) < 0 || k->conn_->dead())
    return err("The compositor refused the virtual keyboard");
  return k;
}

// The keyboard's destroy request is merely queued, so the flush sends it before the connection
// closes. The manager is freed on the client's side alone.
WaylandKeyInjector::~WaylandKeyInjector() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(static_cast<zwp_virtual_keyboard_v1*>(keyboard_));
  if (manager_) wl_proxy_destroy(static_cast<wl_proxy*>(manager_));
  if (conn_) wl_display_flush(conn_->display());
}

// Types one full chord, from a neutral modifier state back to a neutral one. The lock keeps two
// callers' presses and releases from mixing on the shared keyboard.
Result<void> WaylandKeyInjector::post_shortcut(Shortcut shortcut) {
  std::lock_guard lock(mutex_);
  if (!conn_ || conn_->dead()) return err("The connection to the Wayland compositor is lost");
  // paste_source never asks for it here.
  if (shortcut == Shortcut::PastePrimary) return err("The primary selection is not pasted into on Wayland");
  // Terminals use Ctrl+Shift+C and Ctrl+Shift+V because Ctrl+C interrupts the running program.
  // Without a callback the plain chord is used. Wayland has one app id, so it fills both class
  // arguments.
  const bool terminal = [&] {
    if (!focused_app_id_) return false;
    const std::string id = focused_app_id_();
    return x11::is_terminal_window_class(id, id);
  }();
  auto* kb = static_cast<zwp_virtual_keyboard_v1*>(keyboard_);
  wl_display* d = conn_->display();
  // The seat's keyboard becomes ours with our first event, and the focused
  // client then gets our keymap: a modifier-state event first lets it take
  // the keymap before any key arrives.
  zwp_virtual_keyboard_v1_modifiers(kb, 0, 0, 0, 0);
  if (wl_display_roundtrip(d) < 0) return err("The synthetic key events could not be posted");
  // The roundtrip shows that the compositor handled the event, not that the focused client did;
  // the pause gives that client time to load the keymap.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // PastePrimary was refused above; whatever is not Paste is typed as copy.
  const std::uint32_t key = shortcut == Shortcut::Paste ? kKeyV : kKeyC;
  // Control alone is 4; with Shift it is 4 | 1 = 5.
  const std::uint32_t held = kControlMask | (terminal ? kShiftMask : 0);
  auto press = [&](std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(kb, now_ms(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  };
  press(kLeftCtrl, true);
  if (terminal) press(kLeftShift, true);
  // Sent after the modifier keys and before the letter, so the letter arrives with the mask in
  // force; otherwise it could be typed as plain text.
  zwp_virtual_keyboard_v1_modifiers(kb, held, 0, 0, 0);
  press(key, true);
  press(key, false);
  // Released in reverse order, and the zero mask that follows clears the state, so no modifier
  // stays held for the user's next key.
  if (terminal) press(kLeftShift, false);
  press(kLeftCtrl, false);
  zwp_virtual_keyboard_v1_modifiers(kb, 0, 0, 0, 0);
  // Sends the queued events and waits until the compositor has handled them. Success does not show
  // that the application acted on the chord.
  if (wl_display_roundtrip(d) < 0 || conn_->dead()) return err("The synthetic key events could not be posted");
  return ok();
}

}  // namespace quor::platform::wayland
