#pragma once
// Frontmost application and synthetic chords on an X11 display, each on a
// connection of its own.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ports/app_focus.h"
#include "platform/ports/key_injection.h"
#include "util/result.h"

namespace quor::platform::x11 {

class X11AppFocus final : public AppFocusPort {
 public:
  // nullptr: $DISPLAY. Without a display every answer is "no frontmost app".
  explicit X11AppFocus(const char* display_name = nullptr);
  ~X11AppFocus() override;
  std::int32_t frontmost_pid() override { return frontmost_app().pid; }
  FrontmostApp frontmost_app() override;

 private:
  std::mutex mutex_;
  std::string display_name_;
  void* dpy_ = nullptr;
};

// The frontmost application of $DISPLAY: the window manager's active window,
// its _NET_WM_PID, its name from WM_CLASS, else its title, else the process
// name. pid -1 and "unknown" when there is none.
FrontmostApp get_frontmost_app();

// Terminal emulators paste and copy with Shift added to the chord.
bool is_terminal_window_class(std::string_view res_name, std::string_view res_class);

class X11KeyInjector final : public KeyInjectionPort {
 public:
  static Result<std::unique_ptr<X11KeyInjector>> open(const char* display_name = nullptr);
  ~X11KeyInjector() override;
  // Ctrl+V / Ctrl+C, Ctrl+Shift+V / Ctrl+Shift+C for terminal windows.
  // Modifiers held at that moment are released around the chord and pressed
  // again afterwards.
  Result<void> post_shortcut(Shortcut shortcut) override;

 private:
  explicit X11KeyInjector(void* dpy) : dpy_(dpy) {}
  std::mutex mutex_;
  void* dpy_;
};

}  // namespace quor::platform::x11
