#include "platform/linux/x11_key_monitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/x11_display.h"
#include "util/panic.h"

namespace quor::platform::x11 {

namespace {

// Key-table code (the ANSI virtual key codes settings are stored in) to the
// evdev code of the same physical key.
constexpr std::pair<std::uint16_t, unsigned> kEvdev[] = {
    {55, 125}, {54, 126},  // MetaLeft, MetaRight: the Super keys
    {59, 29},  {62, 97},   // ControlLeft, ControlRight
    {58, 56},  {61, 100},  // AltLeft, AltRight (AltGr on many layouts)
    {56, 42},  {60, 54},   // ShiftLeft, ShiftRight
    {122, 59}, {120, 60}, {99, 61},  {118, 62}, {96, 63},  {97, 64},   // F1-F6
    {98, 65},  {100, 66}, {101, 67}, {109, 68}, {103, 87}, {111, 88},  // F7-F12
    {18, 2},   {19, 3},   {20, 4},   {21, 5},   {23, 6},   {22, 7},   {26, 8}, {28, 9}, {25, 10}, {29, 11},
    {0, 30},   {11, 48},  {8, 46},   {2, 32},   {14, 18},  {3, 33},   {5, 34}, {4, 35}, {34, 23}, {38, 36},
    {40, 37},  {37, 38},  {46, 50},  {45, 49},  {31, 24},  {35, 25},  {12, 16}, {15, 19}, {1, 31},  {17, 20},
    {32, 22},  {9, 47},   {13, 17},  {7, 45},   {16, 21},  {6, 44},
};
constexpr unsigned kEvdevToX = 8;

}  // namespace

std::optional<unsigned> x_keycode_for(std::uint16_t key_code) {
  for (auto [code, evdev] : kEvdev)
    if (code == key_code) return evdev + kEvdevToX;
  return std::nullopt;
}

std::optional<std::uint16_t> key_code_for(unsigned x_keycode) {
  for (auto [code, evdev] : kEvdev)
    if (evdev + kEvdevToX == x_keycode) return code;
  return std::nullopt;
}

struct X11KeyListener::Impl {
  std::shared_ptr<hotkey::KeyMonitor> monitor;
  Display* dpy = nullptr;
  int xi_opcode = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Impl() {
    stopping = true;
    if (wake[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    monitor->set_active(false);
    monitor->clear_pressed();
    if (dpy) close_display(dpy);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy);
    while (!stopping) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode || !XGetEventData(dpy, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          // Keys outside the table cannot be part of a binding but still
          // count as "other keys" for the exact-match rule.
          std::uint16_t code = key_code_for(static_cast<unsigned>(raw->detail))
                                   .value_or(static_cast<std::uint16_t>(0x1000 + raw->detail));
          monitor->set_key_down(code, cookie->evtype == XI_RawKeyPress);
          monitor->wake();
        }
        XFreeEventData(dpy, cookie);
      }
      if (display_dead(dpy)) break;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, 1000);
    }
    // Without the listener the physical state comes from the key-state query.
    monitor->set_active(false);
    monitor->clear_pressed();
    monitor->wake();
  }
};

X11KeyListener::X11KeyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeyListener::~X11KeyListener() = default;

Result<std::unique_ptr<X11KeyListener>> X11KeyListener::start(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                              const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->monitor = std::move(monitor);
  impl->dpy = open_display(display_name);
  if (!impl->dpy) return err("no X display for the key monitor");
  int event, error;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &event, &error))
    return err("the X server has no XInput extension");
  int major = 2, minor = 0;
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success) return err("the X server has no XInput 2");
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  XISetMask(bits.data(), XI_RawKeyPress);
  XISetMask(bits.data(), XI_RawKeyRelease);
  XISelectEvents(impl->dpy, DefaultRootWindow(impl->dpy), &mask, 1);
  XSync(impl->dpy, False);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the key monitor's wake pipe");
  // Keys already down when we start were never seen going down.
  char keys[32];
  XQueryKeymap(impl->dpy, keys);
  for (unsigned kc = 8; kc < 256; ++kc)
    if (keys[kc / 8] & (1 << (kc % 8)))
      if (auto code = key_code_for(kc)) impl->monitor->set_key_down(*code, true);
  impl->monitor->set_active(true);
  Impl* raw = impl.get();
  try {
    impl->thread = spawn_named("quor-hotkey-monitor", [raw] { raw->loop(); });
  } catch (const std::exception&) {
    impl->monitor->set_active(false);
    return err("failed to spawn hotkey monitor thread");
  }
  return std::unique_ptr<X11KeyListener>(new X11KeyListener(std::move(impl)));
}

hotkey::KeyMonitor::KeyStateQuery x11_key_state_query(const char* display_name) {
  struct Conn {
    std::mutex mu;
    Display* dpy;
    ~Conn() { close_display(dpy); }
  };
  auto conn = std::make_shared<Conn>();
  conn->dpy = open_display(display_name);
  return [conn](std::uint16_t code) {
    std::lock_guard lock(conn->mu);
    if (!conn->dpy || display_dead(conn->dpy)) return false;
    auto kc = x_keycode_for(code);
    if (!kc) return false;
    char keys[32];
    XQueryKeymap(conn->dpy, keys);
    return (keys[*kc / 8] & (1 << (*kc % 8))) != 0;
  };
}

}  // namespace quor::platform::x11
