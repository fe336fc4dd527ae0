#pragma once
// Global keys on X11, on a thread and connection of their own:
// - the keys that are down, from XInput2 raw key events of every keyboard on
//   the root window (no focus needed), fed into a hotkey::KeyMonitor;
// - the chords the monitor is told to swallow, kept from the focused
//   application by passive grabs on the root window (every lock-modifier
//   variant, so NumLock or CapsLock do not defeat them). A grabbed key-down
//   that is not exactly a swallow chord (Right Ctrl where Left Ctrl was
//   bound, an extra key) is replayed to the focused window as if never
//   grabbed.
//
// Keys are physical: each key-table code maps to the keycode of the key the
// keyboard's XKB description names for it (evdev: the X keycode is the evdev
// code plus 8), whatever the layout makes of them. Right Option is the right
// Alt key whether the layout calls it Alt_R or ISO_Level3_Shift (AltGr); Cmd
// is the Super key.
#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/util/result.h"
#include "dictation/hotkey/key_monitor.h"

namespace quor::platform::x11 {

// Key-table codes and the keyboard's keycodes.
class KeyMap {
 public:
  // The evdev layout, for a server without XKB key names.
  KeyMap();
  // Checked against the keyboard's XKB key names: a key found under its name
  // at another keycode is taken from there.
  static KeyMap read(Display* dpy);
  std::optional<unsigned> keycode(std::uint16_t code) const;
  std::optional<std::uint16_t> code(unsigned keycode) const;

 private:
  std::map<std::uint16_t, unsigned> keycodes_;
  std::array<int, 256> codes_{};
};

class X11KeyListener {
 public:
  // Connects and asks for the key events; an error when there is no X11
  // session or no XInput2. The monitor is marked active from here on, and
  // the events are read by run().
  static Result<std::unique_ptr<X11KeyListener>> open(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                      const char* display_name = nullptr);
  // open(), then run() on a thread of its own ("quor-hotkey-monitor") until
  // the listener is destroyed.
  static Result<std::unique_ptr<X11KeyListener>> start(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                       const char* display_name = nullptr);
  // Reads the key events on the calling thread until stop() or until the X
  // server goes away; then the monitor falls back to the key-state query.
  void run();
  // Ends run() soon; callable from any thread.
  void stop();
  // A run() on another thread must have returned.
  ~X11KeyListener();
  struct Impl;

 private:
  explicit X11KeyListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The monitor's fallback key-state query (XQueryKeymap on a connection of its
// own); answers "up" without a display.
hotkey::KeyMonitor::KeyStateQuery x11_key_state_query(const char* display_name = nullptr);

}  // namespace quor::platform::x11
