#include "platform/linux/x11_desktop_reader.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_monitors.h"

namespace quor::platform::x11 {

// What was read last, kept until an event says it changed: a quiet pass of
// the loops then costs one request (the pointer) instead of one per answer.
// Events are only read when a caller asks for something or waits for one.
struct X11DesktopReader::Impl {
  ::Display* dpy = nullptr;
  int wake_fd = -1;
  ::Window window = None;
  ::Window root = None;
  int scale = 1;
  int randr_event_base = 0;
  // Root properties by whether the work areas are read from them (the
  // desktop's work areas, its clients and what it supports), each atom's
  // name asked once.
  std::unordered_map<Atom, bool> work_area_atoms;

  ::Window frame_window = None;  // the window's top-level ancestor, when known
  bool window_read = false;      // visible and frame below are current
  std::optional<bool> visible;
  std::optional<ScreenRect> frame;
  bool monitors_read = false;
  std::optional<std::vector<MonitorArea>> monitors;

  bool shapes_work_areas(Atom a) {
    auto it = work_area_atoms.find(a);
    if (it != work_area_atoms.end()) return it->second;
    const std::string name = atom_name(dpy, a);
    const bool shapes = name == "_NET_WORKAREA" || name == "_NET_CURRENT_DESKTOP" || name == "_NET_CLIENT_LIST" ||
                        name == "_NET_SUPPORTED" || name.rfind("_GTK_WORKAREAS", 0) == 0;
    work_area_atoms.emplace(a, shapes);
    return shapes;
  }

  // A change seen here, whichever thread read it, ends a wait_for_change.
  void take_events() {
    bool changed = false;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == randr_event_base + RRScreenChangeNotify || ev.type == randr_event_base + RRNotify) {
        monitors_read = false;
        changed = true;
      } else if (ev.type == PropertyNotify) {
        if (ev.xproperty.window == root && shapes_work_areas(ev.xproperty.atom)) {
          monitors_read = false;
          changed = true;
        }
      } else if (ev.type == MapNotify || ev.type == UnmapNotify || ev.type == ConfigureNotify ||
                 ev.type == ReparentNotify || ev.type == DestroyNotify || ev.type == GravityNotify) {
        window_read = false;
        changed = true;
      }
    }
    if (changed) signal_change(wake_fd);
  }

  static void signal_change(int fd) {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }

  // Finds the top-level ancestor and watches it too (a move of the frame
  // is an event on the frame, not on the window inside it).
  ::Window find_frame() {
    ::Window w = window;
    for (int depth = 0; depth < 16; ++depth) {
      ::Window r = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == None || parent == r) break;
      w = parent;
    }
    if (w != frame_window) {
      frame_window = w;
      if (w != window) XSelectInput(dpy, w, StructureNotifyMask);
    }
    return w;
  }

  void read_window() {
    // The window is watched already: any change from here on is an event.
    take_events();
    visible.reset();
    frame.reset();
    window_read = true;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, window, &a)) {
      window_read = false;  // gone or unreadable: asked again next time
      return;
    }
    visible = a.map_state == IsViewable;
    ::Window top = find_frame();
    ::Window r = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (top == None || !XGetGeometry(dpy, top, &r, &x, &y, &width, &height, &border, &depth)) {
      window_read = false;
      return;
    }
    const double s = scale;
    frame = ScreenRect{x / s, y / s, width / s, height / s};
    // An event that came in while reading may be of a change after the
    // read: it makes the next call read again.
    take_events();
  }
};

Result<std::unique_ptr<X11DesktopReader>> X11DesktopReader::open(std::uint64_t window, int scale,
                                                                  const char* display_name) {
  if (window == 0) return err("no window to watch");
  ::Display* dpy = open_display(display_name);
  if (!dpy) return err("no X display");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5)) {
    close_display(dpy);
    return err("the X server has no RandR 1.5");
  }
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->window = static_cast<::Window>(window);
  impl->root = DefaultRootWindow(dpy);
  impl->scale = std::max(1, scale);
  impl->randr_event_base = event_base;
  XRRSelectInput(dpy, impl->root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RROutputPropertyNotifyMask);
  XSelectInput(dpy, impl->root, PropertyChangeMask);
  XSelectInput(dpy, impl->window, StructureNotifyMask);
  XSync(dpy, False);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    close_display(dpy);
    return err("no event descriptor for the desktop reader");
  }
  std::unique_ptr<X11DesktopReader> reader(new X11DesktopReader());
  reader->wake_fd_ = impl->wake_fd;
  reader->impl_ = std::move(impl);
  return reader;
}

X11DesktopReader::X11DesktopReader() = default;

X11DesktopReader::~X11DesktopReader() {
  if (impl_) close_display(impl_->dpy);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void X11DesktopReader::wake() { Impl::signal_change(wake_fd_); }

bool X11DesktopReader::wait_for_change(std::optional<std::chrono::milliseconds> limit) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = limit ? Steady::now() + *limit : Steady::time_point::max();
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!display_dead(impl_->dpy)) {
      // What the others' requests queued is read here, before the wait.
      impl_->take_events();
      fd = ConnectionNumber(impl_->dpy);
    }
  }
  if (fd < 0) {
    // Nothing to wait on: the limit (or the follow bound) passes.
    std::this_thread::sleep_for(limit.value_or(std::chrono::milliseconds(750)));
    return false;
  }
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return false;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      return true;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::lock_guard lock(mutex_);
      if (display_dead(impl_->dpy)) return true;
      // A change among them makes the descriptor above readable.
      impl_->take_events();
    }
  }
}

std::optional<ScreenPoint> X11DesktopReader::pointer() {
  std::lock_guard lock(mutex_);
  ::Display* dpy = impl_->dpy;
  if (display_dead(dpy)) return std::nullopt;
  ::Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False: the pointer is on another screen.
  if (!XQueryPointer(dpy, impl_->root, &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  if (display_dead(dpy)) return std::nullopt;
  // Events read with the reply sit in the queue, out of a waiter's sight.
  if (XQLength(dpy) > 0) impl_->take_events();
  return ScreenPoint{static_cast<double>(rx / impl_->scale), static_cast<double>(ry / impl_->scale)};
}

std::optional<bool> X11DesktopReader::window_visible() {
  std::lock_guard lock(mutex_);
  if (display_dead(impl_->dpy)) return std::nullopt;
  impl_->take_events();
  if (!impl_->window_read) impl_->read_window();
  return impl_->visible;
}

std::optional<ScreenRect> X11DesktopReader::window_frame() {
  std::lock_guard lock(mutex_);
  if (display_dead(impl_->dpy)) return std::nullopt;
  impl_->take_events();
  if (!impl_->window_read) impl_->read_window();
  return impl_->frame;
}

std::optional<std::vector<MonitorArea>> X11DesktopReader::monitors() {
  std::lock_guard lock(mutex_);
  if (display_dead(impl_->dpy)) return std::nullopt;
  impl_->take_events();
  if (!impl_->monitors_read) {
    impl_->monitors_read = true;
    impl_->monitors = randr_monitors(impl_->dpy, impl_->scale);
    if (!impl_->monitors) impl_->monitors_read = false;
    impl_->take_events();
  }
  return impl_->monitors;
}

}  // namespace quor::platform::x11
