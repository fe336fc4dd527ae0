/*
 * Opens and closes X connections and reads window properties, atoms and class hints on them. Xlib
 * has a single error handler per process, so a shared registry notes which connections were opened
 * here: their errors are swallowed, while those of other connections go to the handler installed
 * before. A lost connection is marked dead instead of ending the process, and callers check
 * display_dead before they send more. The property readers build on one another, from raw bytes to
 * 32-bit values to a window id, with nullopt for no usable answer.
 */
#include "platform/linux/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

// For the connection's resource-id mask; last, and its min/max macros gone,
// since they would break the standard headers.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quor::platform::x11 {
namespace {

// Never destroyed: connections may be closed from static destructors of
// their owners, after this file's own statics would be gone.
struct Registry {
  std::mutex mutex;
  std::set<Display*> ours;
  std::set<Display*> dead;
  XErrorHandler previous_error = nullptr;
  // Zero means a trap is set and has seen no error yet; without an entry, errors are dropped
  // unrecorded.
  std::map<Display*, int> trapped;  // first error code per trapping connection
};
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

int on_error(Display* dpy, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(reg().mutex);
    if (reg().ours.count(dpy)) {
      // Callers check results; stale windows are normal here.
      if (auto it = reg().trapped.find(dpy); it != reg().trapped.end() && it->second == 0) it->second = e->error_code;
      return 0;
    }
    // Copied under the lock but called after its release, so the previous handler can use
    // functions here that take the same mutex.
    previous = reg().previous_error;
  }
  return previous ? previous(dpy, e) : 0;
}

// Returning from this hook replaces Xlib's default of exiting the process.
void on_io_exit(Display* dpy, void*) {
  std::lock_guard lock(reg().mutex);
  reg().dead.insert(dpy);
}

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XErrorHandler prev = XSetErrorHandler(on_error);
    std::lock_guard lock(reg().mutex);
    reg().previous_error = prev;
  });
}

Display* open_display(const char* name) {
  install_error_handler();
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return nullptr;
  {
    std::lock_guard lock(reg().mutex);
    reg().ours.insert(dpy);
    reg().dead.erase(dpy);
  }
  XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
  return dpy;
}

void close_display(Display* dpy) {
  if (!dpy) return;
  bool dead;
  {
    std::lock_guard lock(reg().mutex);
    dead = reg().dead.count(dpy) > 0;
  }
  // Runs without the lock: closing syncs with the server, and a late error would enter on_error,
  // which takes the mutex. The connection stays in the registry until afterwards so that such an
  // error is still swallowed.
  if (!dead) XCloseDisplay(dpy);
  std::lock_guard lock(reg().mutex);
  reg().ours.erase(dpy);
  reg().dead.erase(dpy);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
  // Flushes out errors of earlier requests before the trap is set, so they aren't blamed on the
  // trapped ones. There is one slot per connection, so traps on the same connection must not
  // overlap.
  XSync(dpy_, False);
  std::lock_guard lock(reg().mutex);
  reg().trapped[dpy_] = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  std::lock_guard lock(reg().mutex);
  reg().trapped.erase(dpy_);
}

// Returns the first error since the trap was set or last taken, then rearms it: after errors 3 and
// 5 the first call gives 3, the next 0.
int ErrorTrap::take() {
  XSync(dpy_, False);
  std::lock_guard lock(reg().mutex);
  return std::exchange(reg().trapped[dpy_], 0);
}

bool display_dead(Display* dpy) {
  std::lock_guard lock(reg().mutex);
  return reg().dead.count(dpy) > 0;
}

// A property that exists but is empty yields a Property with no bytes; a missing one yields
// nullopt.
std::optional<Property> read_property(Display* dpy, Window w, Atom prop, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Lengths are in 32-bit units; ask for everything at once.
  if (XGetWindowProperty(dpy, w, prop, 0, 0x1fffffff, remove ? True : False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  if (type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (data && count) {
    if (format == 32) {
      // Xlib hands 32-bit items over as longs.
      p.bytes.resize(count * 4);
      auto* longs = reinterpret_cast<unsigned long*>(data);
      // Where long has 8 bytes, three items fill 24 bytes in Xlib's buffer but are packed into 12
      // here.
      for (unsigned long i = 0; i < count; ++i) {
        auto v = static_cast<std::uint32_t>(longs[i]);
        std::memcpy(p.bytes.data() + i * 4, &v, 4);
      }
    } else {
      std::size_t n = count * static_cast<std::size_t>(format / 8);
      p.bytes.assign(data, data + n);
    }
  }
  if (data) XFree(data);
  return p;
}

std::optional<std::vector<std::uint32_t>> read_cardinals(Display* dpy, Window w, Atom prop) {
  auto p = read_property(dpy, w, prop, false);
  if (!p || p->format != 32) return std::nullopt;
  std::vector<std::uint32_t> out(p->bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), p->bytes.data(), out.size() * 4);
  return out;
}

std::optional<std::uint32_t> read_cardinal_property(Display* dpy, Window w, Atom prop) {
  auto v = read_cardinals(dpy, w, prop);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::optional<Window> read_window_property(Display* dpy, Window w, Atom prop) {
  auto v = read_cardinal_property(dpy, w, prop);
  // Zero is None, a property that names no window.
  if (!v || *v == 0) return std::nullopt;
  return static_cast<Window>(*v);
}

std::string atom_name(Display* dpy, Atom a) {
  if (a == None) return {};
  char* n = XGetAtomName(dpy, a);
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

std::optional<Window> active_window(Display* dpy) {
  Atom net_active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  return read_window_property(dpy, DefaultRootWindow(dpy), net_active);
}

std::optional<WindowClass> window_class(Display* dpy, Window w) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
  WindowClass c;
  if (hint.res_name) {
    c.res_name = hint.res_name;
    XFree(hint.res_name);
  }
  if (hint.res_class) {
    c.res_class = hint.res_class;
    XFree(hint.res_class);
  }
  return c;
}

// Clears the bits a client picks itself, leaving its server-assigned base: with mask 0x1fffff,
// window 0x2400007 gives 0x2400000, as do the client's other windows.
unsigned long client_of_window(Display* dpy, Window w) { return w & ~dpy->resource_mask; }

}  // namespace quor::platform::x11
