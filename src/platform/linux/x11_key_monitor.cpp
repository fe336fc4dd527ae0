#include "platform/linux/x11_key_monitor.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/util/clock.h"
#include "core/util/panic.h"
#include "platform/linux/x11_display.h"

namespace quor::platform::x11 {

namespace {

// Key-table code (the ANSI virtual key codes settings are stored in), the
// XKB name of the same physical key, and its evdev code.
struct PhysicalKey {
  std::uint16_t code;
  const char* xkb;
  unsigned evdev;
};
constexpr PhysicalKey kKeys[] = {
    {55, "LWIN", 125}, {54, "RWIN", 126},  // MetaLeft, MetaRight: the Super keys
    {59, "LCTL", 29},  {62, "RCTL", 97},   // ControlLeft, ControlRight
    {58, "LALT", 56},  {61, "RALT", 100},  // AltLeft, AltRight (AltGr on many layouts)
    {56, "LFSH", 42},  {60, "RTSH", 54},   // ShiftLeft, ShiftRight
    {122, "FK01", 59}, {120, "FK02", 60}, {99, "FK03", 61},  {118, "FK04", 62}, {96, "FK05", 63},
    {97, "FK06", 64},  {98, "FK07", 65},  {100, "FK08", 66}, {101, "FK09", 67}, {109, "FK10", 68},
    {103, "FK11", 87}, {111, "FK12", 88},
    {18, "AE01", 2},   {19, "AE02", 3},   {20, "AE03", 4},   {21, "AE04", 5},   {23, "AE05", 6},
    {22, "AE06", 7},   {26, "AE07", 8},   {28, "AE08", 9},   {25, "AE09", 10},  {29, "AE10", 11},
    {0, "AC01", 30},   {11, "AB05", 48},  {8, "AB03", 46},   {2, "AC03", 32},   {14, "AD03", 18},
    {3, "AC04", 33},   {5, "AC05", 34},   {4, "AC06", 35},   {34, "AD08", 23},  {38, "AC07", 36},
    {40, "AC08", 37},  {37, "AC09", 38},  {46, "AB07", 50},  {45, "AB06", 49},  {31, "AD09", 24},
    {35, "AD10", 25},  {12, "AD01", 16},  {15, "AD04", 19},  {1, "AC02", 31},   {17, "AD05", 20},
    {32, "AD07", 22},  {9, "AB04", 47},   {13, "AD02", 17},  {7, "AB02", 45},   {16, "AD06", 21},
    {6, "AB01", 44},
    {36, "RTRN", 28},  {53, "ESC", 1},  // the preview chords' Return and Escape
};
constexpr unsigned kEvdevToX = 8;

bool is_modifier_code(std::uint16_t code) {
  for (std::uint16_t m : {55, 54, 59, 62, 58, 61, 56, 60})
    if (code == m) return true;
  return false;
}

// Keys outside the table cannot be part of a binding but still count as
// "other keys" for the exact-match rule.
std::uint16_t monitor_code(const KeyMap& map, unsigned keycode) {
  return map.code(keycode).value_or(static_cast<std::uint16_t>(0x1000 + keycode));
}

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

constexpr const char* kRestart = "; global keys need an X11 session with XInput 2, then restart Vantor Vuzoz";

}  // namespace

KeyMap::KeyMap() {
  codes_.fill(-1);
  for (const auto& k : kKeys) {
    keycodes_[k.code] = k.evdev + kEvdevToX;
    codes_[k.evdev + kEvdevToX] = k.code;
  }
}

KeyMap KeyMap::read(Display* dpy) {
  KeyMap map;
  XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd);
  if (!xkb) return map;
  if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    std::map<std::string, unsigned> by_name;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
      const char* n = xkb->names->keys[kc].name;
      by_name.emplace(std::string(n, strnlen(n, XkbKeyNameLength)), static_cast<unsigned>(kc));
    }
    map.codes_.fill(-1);
    map.keycodes_.clear();
    for (const auto& k : kKeys) {
      unsigned kc = k.evdev + kEvdevToX;
      if (auto it = by_name.find(k.xkb); it != by_name.end()) {
        if (it->second != kc)
          spdlog::info("[hotkey-monitor] key {} is at keycode {} on this keyboard", k.xkb, it->second);
        kc = it->second;
      } else {
        spdlog::info("[hotkey-monitor] this keyboard names no key {}; taking keycode {}", k.xkb, kc);
      }
      map.keycodes_[k.code] = kc;
      if (kc < 256) map.codes_[kc] = k.code;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return map;
}

std::optional<unsigned> KeyMap::keycode(std::uint16_t code) const {
  auto it = keycodes_.find(code);
  if (it == keycodes_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> KeyMap::code(unsigned keycode) const {
  if (keycode >= codes_.size() || codes_[keycode] < 0) return std::nullopt;
  return static_cast<std::uint16_t>(codes_[keycode]);
}

struct X11KeyListener::Impl {
  std::shared_ptr<hotkey::KeyMonitor> monitor;
  Display* dpy = nullptr;
  Window root = None;
  Atom a_active_window = None;
  int xi_opcode = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::atomic<bool> swallow_changed{true};
  std::thread thread;
  // Listener thread only.
  KeyMap map;
  std::set<std::pair<unsigned, unsigned>> grabbed;  // (keycode, modifiers)
  std::set<std::pair<unsigned, unsigned>> refused;  // logged once each
  // The server's 32-bit millisecond time, extended past its wrap, and its
  // offset to the steady clock (see stamp).
  std::optional<std::uint32_t> last_server_ms;
  std::int64_t server_ms = 0;
  std::optional<Clock::Duration> server_offset;

  ~Impl() {
    monitor->set_swallow_listener(nullptr);
    stopping = true;
    poke();
    if (thread.joinable()) thread.join();
    monitor->set_active(false);
    monitor->clear_pressed();
    monitor->set_swallow_in_force({});
    if (dpy) close_display(dpy);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void poke() {
    if (wake[1] < 0) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
  }

  // The modifier bit each keycode sets, from the server's modifier map.
  std::map<unsigned, unsigned> modifier_bits() {
    std::map<unsigned, unsigned> bits;
    XModifierKeymap* mm = XGetModifierMapping(dpy);
    if (!mm) return bits;
    for (int mod = 0; mod < 8; ++mod)
      for (int i = 0; i < mm->max_keypermod; ++i)
        if (KeyCode kc = mm->modifiermap[mod * mm->max_keypermod + i]) bits[kc] |= 1u << mod;
    XFreeModifiermap(mm);
    return bits;
  }

  // The passive grabs that keep the swallow chords from the focused window:
  // each chord's other keys, grabbed with its modifiers' bits. A chord of
  // modifiers alone is never swallowed (a modifier change always passes).
  void sync_grabs() {
    const auto chords = monitor->swallow_bindings();
    auto bits = modifier_bits();
    unsigned num_lock = 0;
    if (KeyCode kc = XKeysymToKeycode(dpy, XK_Num_Lock)) num_lock = bits.count(kc) ? bits[kc] : 0;
    std::set<unsigned> variants{0, LockMask, num_lock, LockMask | num_lock};
    std::set<std::pair<unsigned, unsigned>> want;
    for (const auto& chord : chords) {
      unsigned mods = 0;
      std::vector<unsigned> keys;
      bool expressible = true;
      for (std::uint16_t code : chord) {
        auto kc = map.keycode(code);
        if (!kc) expressible = false;
        else if (!is_modifier_code(code)) keys.push_back(*kc);
        else if (auto b = bits.find(*kc); b != bits.end()) mods |= b->second;
        else expressible = false;  // a modifier key that sets no modifier bit
      }
      if (!expressible) continue;
      for (unsigned kc : keys)
        for (unsigned v : variants) want.emplace(kc, mods | v);
    }
    for (auto it = grabbed.begin(); it != grabbed.end();) {
      if (want.count(*it)) {
        ++it;
        continue;
      }
      XUngrabKey(dpy, static_cast<int>(it->first), it->second, root);
      it = grabbed.erase(it);
    }
    ErrorTrap trap(dpy);
    for (const auto& g : want) {
      if (grabbed.count(g)) continue;
      XGrabKey(dpy, static_cast<int>(g.first), g.second, root, False, GrabModeAsync, GrabModeSync);
      if (trap.take() == 0) {
        grabbed.insert(g);
      } else if (refused.insert(g).second) {
        // Another client holds this chord; the poller still sees the keys.
        spdlog::warn(
            "[hotkey-monitor] active event tap unavailable; Transform shortcuts will not be suppressed from the "
            "frontmost app (keycode {} modifiers {:#x} is grabbed by another client)",
            g.first, g.second);
      }
    }
    // Once the server has taken the grabs (and dropped the old ones).
    (void)trap.take();
    monitor->set_swallow_in_force(chords);
  }

  // When the server made an event, on the steady clock: its time stamp plus
  // the smallest offset seen between an event's arrival and its stamp, since
  // no event arrives before it was made. So a hold is measured by when the
  // keys moved, however late this thread or the poller got to run.
  Clock::TimePoint stamp(Time server_time) {
    const auto t = static_cast<std::uint32_t>(server_time);
    if (last_server_ms) server_ms += static_cast<std::int32_t>(t - *last_server_ms);
    else server_ms = t;
    last_server_ms = t;
    const Clock::TimePoint arrived = default_clock().now();
    const auto made = std::chrono::duration_cast<Clock::Duration>(std::chrono::milliseconds(server_ms));
    const Clock::Duration offset = arrived.time_since_epoch() - made;
    if (!server_offset || offset < *server_offset) server_offset = offset;
    return Clock::TimePoint(made + *server_offset);
  }

  // The keys down now, by the server's own key state.
  std::set<std::uint16_t> keys_down() {
    char keys[32];
    XQueryKeymap(dpy, keys);
    std::set<std::uint16_t> down;
    for (unsigned kc = 8; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8))) down.insert(monitor_code(map, kc));
    return down;
  }

  // A key let go while the keyboard was elsewhere may have gone unseen (a
  // server or window manager that holds back our raw events during its
  // grab): whenever a grab or the focus changes, the server's key state
  // decides.
  void reconcile() {
    if (monitor->reconcile_pressed(keys_down()))
      spdlog::debug("[hotkey-monitor] keys down taken from the server after a grab or focus change");
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case FocusIn:
      case FocusOut:
        // On the root window: a grab by the window manager (its key
        // bindings) or by us begins or ends, or the focus goes to the root.
        reconcile();
        return;
      case PropertyNotify:
        if (ev.xproperty.atom == a_active_window) reconcile();
        return;
      case KeyPress: {
        // A grabbed chord's key: the keyboard is frozen until we decide.
        const bool swallow = monitor->key_down(monitor_code(map, ev.xkey.keycode), stamp(ev.xkey.time));
        XAllowEvents(dpy, swallow ? AsyncKeyboard : ReplayKeyboard, ev.xkey.time);
        XFlush(dpy);
        return;
      }
      case KeyRelease:
        // Only a swallowed key-down keeps the grab until its key-up.
        monitor->key_up(monitor_code(map, ev.xkey.keycode), stamp(ev.xkey.time));
        return;
      case MappingNotify:
        // A new layout or modifier map: keycodes and modifier bits anew. The
        // grabs are brought up to date at once, keeping those still wanted:
        // dropping them all until the next pass let a chord pressed in
        // between reach the focused window (the first synthetic key on a
        // server switches the keyboard and sends this).
        XRefreshKeyboardMapping(&ev.xmapping);
        map = KeyMap::read(dpy);
        refused.clear();
        sync_grabs();
        return;
      case GenericEvent: {
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->extension != xi_opcode || !XGetEventData(dpy, cookie)) return;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          monitor->set_key_down(monitor_code(map, static_cast<unsigned>(raw->detail)),
                                cookie->evtype == XI_RawKeyPress, stamp(raw->time));
          monitor->wake();
        }
        XFreeEventData(dpy, cookie);
        return;
      }
      default:
        return;
    }
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy);
    while (!stopping) {
      if (swallow_changed.exchange(false)) sync_grabs();
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (display_dead(dpy)) break;
      // Nothing to do until a key event, a wake-up or the server going away:
      // no time-out, so that an idle desktop never wakes this thread.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // Without the listener the physical state comes from the key-state query.
    monitor->set_active(false);
    monitor->clear_pressed();
    monitor->set_swallow_in_force({});
    monitor->wake();
    if (!stopping) spdlog::warn("[hotkey-monitor] strict monitor stopped; using fallback");
  }
};

X11KeyListener::X11KeyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeyListener::~X11KeyListener() = default;

Result<std::unique_ptr<X11KeyListener>> X11KeyListener::open(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                             const char* display_name) {
  if (wayland_session()) return errf("a Wayland session lets no application see the keyboard{}", kRestart);
  auto impl = std::make_unique<Impl>();
  impl->monitor = std::move(monitor);
  impl->dpy = open_display(display_name);
  if (!impl->dpy) return errf("no X display{}", kRestart);
  int event, error;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &event, &error))
    return errf("the X server has no XInput extension{}", kRestart);
  // Announced as 2.2: the server sends a client of 2.0 no raw events while
  // another client grabs the keyboard, so a key let go during a window
  // manager's chord (Alt+Escape) would stay down for us.
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success) return errf("the X server has no XInput 2{}", kRestart);
  impl->root = DefaultRootWindow(impl->dpy);
  impl->a_active_window = XInternAtom(impl->dpy, "_NET_ACTIVE_WINDOW", False);
  impl->map = KeyMap::read(impl->dpy);
  // Held keys repeat as key-downs only, never as a fake key-up in between.
  XkbSetDetectableAutoRepeat(impl->dpy, True, nullptr);
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XISelectEvents(impl->dpy, impl->root, &mask, 1);
  // Grabs that begin and end on the root window, and the window manager's
  // focus changes: both are when the key state is read again.
  XSelectInput(impl->dpy, impl->root, FocusChangeMask | PropertyChangeMask);
  XSync(impl->dpy, False);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the key monitor's wake pipe");
  // Keys already down when we start were never seen going down.
  (void)impl->monitor->reconcile_pressed(impl->keys_down());
  Impl* raw = impl.get();
  impl->monitor->set_swallow_listener([raw] {
    raw->swallow_changed = true;
    raw->poke();
  });
  impl->monitor->set_active(true);
  return std::unique_ptr<X11KeyListener>(new X11KeyListener(std::move(impl)));
}

Result<std::unique_ptr<X11KeyListener>> X11KeyListener::start(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                              const char* display_name) {
  auto listener = open(std::move(monitor), display_name);
  if (!listener) return listener;
  Impl* raw = listener.value()->impl_.get();
  try {
    raw->thread = spawn_named("quor-hotkey-monitor", [raw] { raw->loop(); });
  } catch (const std::exception&) {
    raw->monitor->set_active(false);
    return err("failed to spawn hotkey monitor thread");
  }
  return listener;
}

void X11KeyListener::run() { impl_->loop(); }

void X11KeyListener::stop() {
  impl_->stopping = true;
  impl_->poke();
}

hotkey::KeyMonitor::KeyStateQuery x11_key_state_query(const char* display_name) {
  struct Conn {
    std::mutex mu;
    Display* dpy;
    KeyMap map;
    ~Conn() { close_display(dpy); }
  };
  auto conn = std::make_shared<Conn>();
  conn->dpy = open_display(display_name);
  if (conn->dpy) conn->map = KeyMap::read(conn->dpy);
  return [conn](std::uint16_t code) {
    std::lock_guard lock(conn->mu);
    if (!conn->dpy || display_dead(conn->dpy)) return false;
    auto kc = conn->map.keycode(code);
    if (!kc || *kc >= 256) return false;
    char keys[32];
    XQueryKeymap(conn->dpy, keys);
    return (keys[*kc / 8] & (1 << (*kc % 8))) != 0;
  };
}

}  // namespace quor::platform::x11
