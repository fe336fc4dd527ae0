#include "platform/linux/session_ports.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_display.h"
#include "platform/linux/wayland_input.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"

namespace quor::platform::linux_desktop {

namespace {

// Without a compositor nothing is frontmost: the paste's frontmost check
// then refuses, as it does on X11 without a window manager.
class NoAppFocus final : public AppFocusPort, public AppActivationPort {
 public:
  std::int32_t frontmost_pid() override { return -1; }
  FrontmostApp frontmost_app() override { return {}; }
  bool is_running(std::int32_t pid) override { return x11::process_running(pid); }
  bool activate(std::int32_t) override { return false; }
};

std::shared_ptr<wayland::WaylandAppFocus> open_wayland_focus() {
  auto f = wayland::WaylandAppFocus::open();
  if (!f) return nullptr;
  return std::shared_ptr<wayland::WaylandAppFocus>(std::move(f.value()));
}

}  // namespace

SessionKind choose_session(const char* wayland_display, const char* display,
                           const std::function<bool()>& compositor_answers) {
  if (wayland_display && *wayland_display && compositor_answers()) return SessionKind::Wayland;
  if (display && *display) return SessionKind::X11;
  return SessionKind::None;
}

SessionKind session_kind() {
  static const SessionKind kind = choose_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), [] {
    return wayland::Connection::open().ok();
  });
  return kind;
}

WaylandOffer wayland_offer() {
  WaylandOffer o;
  if (session_kind() != SessionKind::Wayland) return o;
  const auto globals = wayland::announced_globals();
  o.clipboard = globals.count("zwlr_data_control_manager_v1") > 0;
  o.keys = globals.count("zwp_virtual_keyboard_manager_v1") > 0;
  o.windows = globals.count("zwlr_foreign_toplevel_manager_v1") > 0;
  o.layer_shell = globals.count("zwlr_layer_shell_v1") > 0;
  return o;
}

std::string describe_session(SessionKind kind, const WaylandOffer& offer) {
  if (kind == SessionKind::X11)
    return "[platform] X11 session: clipboard, synthetic keys, global keys and windows through the X server";
  if (kind == SessionKind::None) return "[platform] no desktop session: no clipboard, synthetic keys or global keys";
  std::vector<std::string> chosen, missing;
  auto note = [&](bool have, const char* what, const char* absent) { (have ? chosen : missing).push_back(have ? what : absent); };
  note(offer.clipboard, "clipboard by data control", "no clipboard control on this compositor");
  note(offer.keys, "synthetic keys by a virtual keyboard", "no virtual keyboard on this compositor");
  note(offer.windows, "frontmost application by the window list and the accessibility bus",
       "no window list on this compositor: the frontmost application comes from the accessibility bus alone");
  note(offer.layer_shell, "overlay by layer shell", "no layer shell on this compositor: the overlay is a normal window");
  chosen.push_back("global keys through the compositor's bindings (vantor-vuzoz --hotkey)");
  return fmt::format("[platform] Wayland session: {}{}{}", fmt::join(chosen, ", "), missing.empty() ? "" : "; missing: ",
                     fmt::join(missing, "; "));
}

TextInsertionPorts open_text_insertion_ports() {
  TextInsertionPorts p;
  if (session_kind() == SessionKind::Wayland) {
    if (auto c = wayland::WaylandClipboard::open(); c.ok())
      p.pasteboard = std::shared_ptr<PasteboardPort>(std::move(c.value()));
    else
      p.pasteboard_error = c.error();
    auto focus = open_wayland_focus();
    std::weak_ptr<wayland::WaylandAppFocus> weak = focus;
    auto app_id = [weak]() -> std::string {
      auto f = weak.lock();
      if (!f) return {};
      if (!f->has_window_list()) return f->frontmost_app().name;
      auto top = f->activated();
      return top ? top->app_id : std::string();
    };
    if (auto k = wayland::WaylandKeyInjector::open(app_id); k.ok())
      p.keys = std::shared_ptr<KeyInjectionPort>(std::move(k.value()));
    else
      p.keys_error = k.error();
    if (focus) {
      p.focus = focus;
      p.activation = focus;
    } else {
      auto none = std::make_shared<NoAppFocus>();
      p.focus = none;
      p.activation = none;
    }
    return p;
  }
  if (auto c = x11::X11Clipboard::open(); c.ok())
    p.pasteboard = std::shared_ptr<PasteboardPort>(std::move(c.value()));
  else
    p.pasteboard_error = c.error();
  if (auto k = x11::X11KeyInjector::open(); k.ok())
    p.keys = std::shared_ptr<KeyInjectionPort>(std::move(k.value()));
  else
    p.keys_error = k.error();
  p.focus = std::make_shared<x11::X11AppFocus>();
  p.activation = std::make_shared<x11::X11AppActivator>();
  return p;
}

std::shared_ptr<AppFocusPort> make_app_focus() {
  if (session_kind() == SessionKind::Wayland) {
    if (auto f = open_wayland_focus()) return f;
    return std::make_shared<NoAppFocus>();
  }
  return std::make_shared<x11::X11AppFocus>();
}

FrontmostApp frontmost_app() {
  if (session_kind() != SessionKind::Wayland) return x11::get_frontmost_app();
  static std::shared_ptr<AppFocusPort> focus = make_app_focus();
  return focus->frontmost_app();
}

}  // namespace quor::platform::linux_desktop
