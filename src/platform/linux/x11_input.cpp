/*
 * Finds the focused application, brings an application forward by pid, and sends copy and paste
 * chords through the XTEST extension. A focus query goes from the window manager's active window
 * to its pid and name, and the injector reads that window's class to pick the chord. Each object
 * guards its own connection with a mutex, so its X requests run one caller at a time. The focus
 * and activation objects reopen a lost connection on the next call, while the injector keeps the
 * one from open() and reports an error once it is dead.
 */
#include "platform/linux/x11_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>
#include <vector>

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/proc_stat.h"
#include "platform/linux/x11_display.h"
#include "core/util/utf8.h"

namespace quor::platform::x11 {

namespace {

Display* as_display(void* p) { return static_cast<Display*>(p); }

// Works byte by byte; the lambda takes unsigned char because tolower is undefined for negative
// char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Empty when the property is missing, has no bytes or is not made of 8-bit items. With utf8 false,
// a STRING property is converted from Latin-1; other types are taken as UTF-8 and repaired.
std::string text_property(Display* dpy, Window w, const char* prop_name, bool utf8) {
  auto p = read_property(dpy, w, XInternAtom(dpy, prop_name, False), false);
  if (!p || p->format != 8 || p->bytes.empty()) return {};
  std::string_view bytes(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
  if (!utf8 && p->type == XA_STRING) return latin1_to_utf8(bytes);
  return utf8::to_valid(bytes);
}

// The kernel cuts comm to 15 bytes, which can split a multi-byte character, hence to_valid. If the
// process is gone the file does not open and the name stays empty.
std::string process_name(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return utf8::to_valid(name);
}

// Pid and name are looked up independently: a window without _NET_WM_PID can still be named by its
// class or title. Whatever is not found keeps the default of FrontmostApp.
FrontmostApp query_frontmost(Display* dpy) {
  FrontmostApp app;
  if (!dpy || display_dead(dpy)) return app;
  auto w = active_window(dpy);
  if (!w) return app;
  if (auto pid = read_cardinal_property(dpy, *w, XInternAtom(dpy, "_NET_WM_PID", False)); pid && *pid > 0) {
    app.pid = static_cast<std::int32_t>(*pid);
  }
  std::string name;
  if (auto cls = window_class(dpy, *w)) name = utf8::to_valid(!cls->res_class.empty() ? cls->res_class : cls->res_name);
  if (name.empty()) name = text_property(dpy, *w, "_NET_WM_NAME", true);
  if (name.empty()) name = text_property(dpy, *w, "WM_NAME", false);
  if (name.empty() && app.pid > 0) name = process_name(app.pid);
  if (!name.empty()) app.name = std::move(name);
  return app;
}

}  // namespace

// Either field may match, and only as a whole: "XTerm" is lowered to "xterm" and found. New
// entries must be lower case, and the array size must equal their number, since a spare slot would
// be an empty name that matches an empty field.
bool is_terminal_window_class(std::string_view res_name, std::string_view res_class) {
  static const std::array<std::string_view, 30> kTerminals = {
      "xterm",          "uxterm",        "gnome-terminal", "gnome-terminal-server", "konsole",
      "kitty",          "alacritty",     "terminator",     "tilix",                 "urxvt",
      "rxvt",           "xfce4-terminal", "lxterminal",    "mate-terminal",         "qterminal",
      "terminology",    "foot",          "footclient",     "wezterm",               "org.wezfurlong.wezterm",
      "termite",        "sakura",        "st",             "st-256color",           "eterm",
      "guake",          "tilda",         "yakuake",        "x-terminal-emulator",   "cool-retro-term"};
  for (auto field : {lower(res_name), lower(res_class)}) {
    if (std::find(kTerminals.begin(), kTerminals.end(), field) != kTerminals.end()) return true;
  }
  return false;
}

// Both names are in the terminal list as well, so a copy from these windows still gets
// Ctrl+Shift+C.
bool pastes_primary_only(std::string_view res_name, std::string_view res_class) {
  for (auto field : {lower(res_name), lower(res_class)})
    if (field == "xterm" || field == "uxterm") return true;
  return false;
}

X11AppActivator::X11AppActivator(const char* display_name)
    : display_name_(display_name ? display_name : ""), dpy_(open_display(display_name)) {}
X11AppActivator::~X11AppActivator() { close_display(as_display(dpy_)); }

bool X11AppActivator::is_running(std::int32_t pid) { return process_running(pid); }

// Zero and negative pids are refused first because kill() would take them as process groups.
bool process_running(std::int32_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM means the process exists but
  // belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie has exited; only its parent has not reaped it yet.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // If no state can be parsed, the process counts as running, since kill() has just found it.
  const auto state = linux_desktop::stat_state(stat);
  return !(state && (*state == 'Z' || *state == 'X'));
}

// True means the request went out and the connection survived, not that the window manager raised
// the window.
bool X11AppActivator::activate(std::int32_t pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(mutex_);
  if (!dpy_ || display_dead(as_display(dpy_))) {
    close_display(as_display(dpy_));
    dpy_ = open_display(display_name_.empty() ? nullptr : display_name_.c_str());
  }
  Display* dpy = as_display(dpy_);
  if (!dpy) return false;
  const Window root = DefaultRootWindow(dpy);
  const Atom a_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  // Bottom to top: the last match is the application's topmost window.
  std::optional<Property> clients = read_property(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), false);
  // _NET_CLIENT_LIST is ordered by age, not stacking, so with this fallback the last match is the
  // newest window.
  if (!clients || clients->format != 32)
    clients = read_property(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), false);
  if (!clients || clients->format != 32) return false;
  Window target = None;
  // Each window id takes 4 bytes: 12 bytes give offsets 0, 4 and 8, and an incomplete tail is
  // skipped.
  for (std::size_t i = 0; i + 4 <= clients->bytes.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, clients->bytes.data() + i, 4);
    if (auto p = read_cardinal_property(dpy, w, a_pid); p && static_cast<std::int32_t>(*p) == pid) target = w;
  }
  if (target == None) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.serial = 0;
  ev.xclient.send_event = True;
  ev.xclient.display = dpy;
  ev.xclient.window = target;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // source: a pager, acting for the user
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = None;
  // Goes to the root window with the substructure masks, which is where the window manager listens
  // for such requests.
  const Status sent = XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(dpy, False);
  return sent != 0 && !display_dead(dpy);
}

X11AppFocus::X11AppFocus(const char* display_name)
    : display_name_(display_name ? display_name : ""), dpy_(open_display(display_name)) {}
X11AppFocus::~X11AppFocus() { close_display(as_display(dpy_)); }

// The caller must hold mutex_, as this may replace dpy_. Returns null while no display can be
// opened.
void* X11AppFocus::display() {
  // A display that was not there yet, or went away, is tried again.
  if (!dpy_ || display_dead(as_display(dpy_))) {
    close_display(as_display(dpy_));
    dpy_ = open_display(display_name_.empty() ? nullptr : display_name_.c_str());
  }
  return dpy_;
}

FrontmostApp X11AppFocus::frontmost_app() {
  std::lock_guard lock(mutex_);
  return query_frontmost(as_display(display()));
}

std::optional<std::uint64_t> X11AppFocus::frontmost_window() {
  std::lock_guard lock(mutex_);
  Display* dpy = as_display(display());
  if (!dpy) return std::nullopt;
  auto w = active_window(dpy);
  if (!w) return std::nullopt;
  return static_cast<std::uint64_t>(*w);
}

FrontmostApp get_frontmost_app() {
  // One connection for the process, opened on first use.
  static X11AppFocus focus;
  return focus.frontmost_app();
}

// The constructor is private, so an injector exists only with an open display that has XTEST; the
// other methods therefore test only for a dead connection.
Result<std::unique_ptr<X11KeyInjector>> X11KeyInjector::open(const char* display_name) {
  Display* dpy = open_display(display_name);
  if (!dpy) return err("Cannot open the X display for synthetic keys");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    close_display(dpy);
    return err("The X server has no XTEST extension for synthetic keys");
  }
  return std::unique_ptr<X11KeyInjector>(new X11KeyInjector(dpy));
}

X11KeyInjector::~X11KeyInjector() { close_display(as_display(dpy_)); }

// Answers for the window active now. The lock is not held until post_shortcut, which looks up the
// active window again.
PasteSource X11KeyInjector::paste_source() {
  std::lock_guard lock(mutex_);
  Display* dpy = as_display(dpy_);
  if (display_dead(dpy)) return PasteSource::Clipboard;
  if (auto w = active_window(dpy))
    if (auto cls = window_class(dpy, *w); cls && pastes_primary_only(cls->res_name, cls->res_class))
      return PasteSource::Primary;
  return PasteSource::Clipboard;
}

Result<void> X11KeyInjector::post_shortcut(Shortcut shortcut) {
  std::lock_guard lock(mutex_);
  Display* dpy = as_display(dpy_);
  if (display_dead(dpy)) return err("The connection to the X display is lost");

  const bool primary = shortcut == Shortcut::PastePrimary;
  bool terminal = false;
  if (auto w = active_window(dpy); w && !primary) {
    if (auto cls = window_class(dpy, *w)) terminal = is_terminal_window_class(cls->res_name, cls->res_class);
  }
  // Shift+Insert, or Ctrl (and Shift in a terminal) with V or C.
  const KeyCode ctrl = primary ? 0 : XKeysymToKeycode(dpy, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  const KeyCode key = XKeysymToKeycode(dpy, primary ? XK_Insert : shortcut == Shortcut::Paste ? XK_v : XK_c);
  const bool with_shift = terminal || primary;
  // Keycode 0 means the keyboard has no such key; ctrl is 0 on purpose for the primary paste.
  // Checked before any event is sent, so a failure leaves the keyboard untouched.
  if ((!primary && !ctrl) || !key || (with_shift && !shift)) return err("The keyboard map has no key for the chord");

  // Modifiers still held by the user (a push-to-talk chord) would turn
  // Ctrl+V into another chord: release them for the duration. Lock keys
  // (Caps Lock, Num Lock) are states, not held keys, and stay as they are.
  std::vector<KeyCode> held;
  // One bit per keycode, 256 in all: keycode 37 is bit 5 of byte 4.
  char keys[32];
  XQueryKeymap(dpy, keys);
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int k = 0; k < map->max_keypermod; ++k) {
        // The map is 8 rows of max_keypermod entries: with 4 per row, entry 1 of row 2 is at index
        // 9. Unused entries are 0.
        KeyCode kc = map->modifiermap[mod * map->max_keypermod + k];
        if (!kc || !(keys[kc / 8] & (1 << (kc % 8)))) continue;
        KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
        // Num Lock normally sits in one of the Mod rows, so skipping the Lock row alone would not
        // exclude it.
        if (sym == XK_Num_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
        // A keycode can be listed under several modifiers but must be released and pressed again
        // only once.
        if (std::find(held.begin(), held.end(), kc) == held.end()) held.push_back(kc);
      }
    }
    XFreeModifiermap(map);
  }

  bool posted = true;
  // The call stands before "&& posted" so that one failure does not skip later events, above all
  // the key releases.
  auto fake = [&](KeyCode kc, bool down) { posted = XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime) && posted; };
  // With Ctrl and Alt held, a terminal paste sends: Ctrl up, Alt up, Ctrl down, Shift down, V
  // down, V up, Shift up, Ctrl up, Ctrl down, Alt down.
  for (KeyCode kc : held) fake(kc, false);
  if (ctrl) fake(ctrl, true);
  if (with_shift) fake(shift, true);
  fake(key, true);
  fake(key, false);
  if (with_shift) fake(shift, false);
  if (ctrl) fake(ctrl, false);
  for (KeyCode kc : held) fake(kc, true);
  // Pushes out the buffered events and waits for the server, so a broken connection shows in the
  // check below.
  XSync(dpy, False);
  if (!posted || display_dead(dpy)) return err("The synthetic key events could not be posted");
  return ok();
}

}  // namespace quor::platform::x11
