#pragma once
// Frontmost application and synthetic chords on an X11 display, each on a
// connection of its own.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "platform/ports/app_activation.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/key_injection.h"

namespace quor::platform::x11 {

class X11AppFocus final : public AppFocusPort {
 public:
  // nullptr: $DISPLAY. Without a display every answer is "no frontmost app".
  explicit X11AppFocus(const char* display_name = nullptr);
  ~X11AppFocus() override;
  std::int32_t frontmost_pid() override { return frontmost_app().pid; }
  FrontmostApp frontmost_app() override;
  // The window manager's active window.
  std::optional<std::uint64_t> frontmost_window() override;

 private:
  void* display();
  std::mutex mutex_;
  std::string display_name_;
  void* dpy_ = nullptr;
};

// The frontmost application of $DISPLAY: the window manager's active window,
// its _NET_WM_PID, its name from WM_CLASS, else its title, else the process
// name. pid -1 and "unknown" when there is none.
FrontmostApp get_frontmost_app();

// True while the process exists and has not terminated (a zombie has).
bool process_running(std::int32_t pid);

// Terminal emulators paste and copy with Shift added to the chord.
bool is_terminal_window_class(std::string_view res_name, std::string_view res_class);
// xterm binds no key to paste the clipboard as it comes (Ctrl+Shift+V types
// ^V), only Shift+Insert for the primary selection.
bool pastes_primary_only(std::string_view res_name, std::string_view res_class);

// Activation through the window manager (_NET_ACTIVE_WINDOW, sent as a
// pager would, which window managers honour even under focus-stealing
// prevention), on a connection of its own.
class X11AppActivator final : public AppActivationPort {
 public:
  explicit X11AppActivator(const char* display_name = nullptr);
  ~X11AppActivator() override;
  bool is_running(std::int32_t pid) override;
  // Activates the topmost managed window whose _NET_WM_PID is the pid.
  bool activate(std::int32_t pid) override;

 private:
  std::mutex mutex_;
  std::string display_name_;
  void* dpy_ = nullptr;
};

class X11KeyInjector final : public KeyInjectionPort {
 public:
  static Result<std::unique_ptr<X11KeyInjector>> open(const char* display_name = nullptr);
  ~X11KeyInjector() override;
  // Ctrl+V / Ctrl+C, Ctrl+Shift+V / Ctrl+Shift+C for terminal windows,
  // Shift+Insert for the primary selection. Modifiers held at that moment
  // are released around the chord and pressed again afterwards.
  Result<void> post_shortcut(Shortcut shortcut) override;
  // Primary for the windows of pastes_primary_only.
  PasteSource paste_source() override;

 private:
  explicit X11KeyInjector(void* dpy) : dpy_(dpy) {}
  std::mutex mutex_;
  void* dpy_;
};

}  // namespace quor::platform::x11
