#pragma once
// Global key state on X11: raw key events of every keyboard from XInput2 on
// the root window (no focus needed), fed into a hotkey::KeyMonitor, on a
// thread and connection of their own.
//
// Keys are physical: the key table's tokens map to evdev key codes (the X
// keycode is the evdev code plus 8), whatever the layout makes of them.
// Right Option is the right Alt key whether the layout calls it Alt_R or
// ISO_Level3_Shift (AltGr); Cmd is the Super key.
#include <cstdint>
#include <memory>
#include <optional>

#include "hotkey/key_monitor.h"
#include "util/result.h"

namespace quor::platform::x11 {

// The X keycode of a key-table code, and back.
std::optional<unsigned> x_keycode_for(std::uint16_t key_code);
std::optional<std::uint16_t> key_code_for(unsigned x_keycode);

class X11KeyListener {
 public:
  // Starts listening; an error when there is no display or no XInput2. The
  // monitor is marked active while the listener runs.
  static Result<std::unique_ptr<X11KeyListener>> start(std::shared_ptr<hotkey::KeyMonitor> monitor,
                                                       const char* display_name = nullptr);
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
