#pragma once
// The frontmost application and synthetic chords of a Wayland session,
// through the compositor's own protocols, each on a connection of its own:
// - the toplevel list (zwlr_foreign_toplevel_manager_v1): the activated
//   window's app id and title, and activation by request;
// - a virtual keyboard (zwp_virtual_keyboard_manager_v1) with a keymap of
//   our own that holds exactly the keys we send.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "platform/ports/app_activation.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/key_injection.h"

namespace quor::platform::wayland {

class Connection;

struct Toplevel {
  std::string app_id;
  std::string title;
};

// The frontmost application of a Wayland session. With the compositor's
// window list: the activated toplevel's app id as the name (else its title).
// A toplevel carries no process id: it is the process of the application on
// the accessibility bus whose active window is that toplevel (same title, or
// an application name that is the app id), else the process of ours whose
// program name is the app id (as toolkits make the app id from it), the most
// recently started of several; our own windows are this process. Without
// the list the accessibility bus alone
// tells the active window, its process and its application's name; a
// program that does not join the bus, and this one, is then never frontmost.
class WaylandAppFocus final : public AppFocusPort, public AppActivationPort {
 public:
  // An error only without a compositor; a compositor without the window
  // list gives the focus of the accessibility bus alone.
  static Result<std::unique_ptr<WaylandAppFocus>> open(const char* display_name = nullptr);
  ~WaylandAppFocus() override;
  std::int32_t frontmost_pid() override { return frontmost_app().pid; }
  // pid -1 and "unknown" when nothing is frontmost.
  FrontmostApp frontmost_app() override;
  // The activated toplevel; nothing also without the window list.
  std::optional<Toplevel> activated();
  bool has_window_list() const;
  bool is_running(std::int32_t pid) override;
  // Needs the window list.
  bool activate(std::int32_t pid) override;

  struct Impl;

 private:
  explicit WaylandAppFocus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process of an app id among /proc's entries: the program's name
// (comm), its executable's or its script's file name, or the app id's last
// dotted part ("org.gnome.gedit" is gedit), any case; the newest of them
// whose environment does not name another display or runtime folder than
// ours.
std::int32_t pid_for_app_id(std::string_view app_id, const std::string& proc_root = "/proc");

// Our keymap (XKB text format): Control, Shift, C, V and Insert at their
// evdev keycodes, so that a client that still holds the user's keymap reads
// the same keys.
const std::string& injection_keymap();

class WaylandKeyInjector final : public KeyInjectionPort {
 public:
  // `focused_app_id` names the window that gets the chord (terminals take
  // Ctrl+Shift+V / Ctrl+Shift+C).
  static Result<std::unique_ptr<WaylandKeyInjector>> open(std::function<std::string()> focused_app_id,
                                                          const char* display_name = nullptr);
  ~WaylandKeyInjector() override;
  // The virtual keyboard has modifiers of its own: keys the user holds on
  // another keyboard do not combine with the chord.
  Result<void> post_shortcut(Shortcut shortcut) override;

 private:
  WaylandKeyInjector() = default;
  std::mutex mutex_;
  std::function<std::string()> focused_app_id_;
  std::unique_ptr<Connection> conn_;
  void* manager_ = nullptr;
  void* keyboard_ = nullptr;
};

}  // namespace quor::platform::wayland
