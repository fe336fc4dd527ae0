/*
 * Decides once which kind of desktop session the process runs in and builds the matching ports. On
 * Wayland, the globals of the compositor and the interfaces of the desktop portal are gathered
 * into one offer, from which the remote keyboard session is either started or left out. Opening
 * the text ports then combines compositor clients with that session, and falls back to a focus
 * port that reports nothing. The session kind, the portal connection and the remote session are
 * process-wide and settled on first use, so later changes of the environment have no effect.
 */
#include "platform/linux/session_ports.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/util/paths.h"
#include "platform/linux/desktop_portal.h"
#include "platform/linux/portal_ports.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/wayland_display.h"
#include "platform/linux/wayland_input.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_error_handler.h"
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

// Failure to open becomes nullptr, and the error is dropped; callers put NoAppFocus in its place
// or go on without an app id.
std::shared_ptr<wayland::WaylandAppFocus> open_wayland_focus() {
  auto f = wayland::WaylandAppFocus::open();
  if (!f) return nullptr;
  return std::shared_ptr<wayland::WaylandAppFocus>(std::move(f.value()));
}

// The desktop's consent dialog waits for the user: give them time.
constexpr std::chrono::minutes kConsentDialog{5};

// Atomic because it is a lone value with no lock around it; it reads NotUsed until
// set_shortcuts_grant() is first called.
std::atomic<PortalGrant> g_shortcuts_grant{PortalGrant::NotUsed};

// The frontmost window's app id, on a reader of its own.
std::function<std::string()> focused_app_id(std::shared_ptr<wayland::WaylandAppFocus> focus) {
  // The returned function does not keep the reader alive. Once its owners drop it, or when `focus`
  // was null from the start, the answer is an empty id.
  std::weak_ptr<wayland::WaylandAppFocus> weak = focus;
  return [weak]() -> std::string {
    auto f = weak.lock();
    if (!f) return {};
    // Without a window list there is no app id to read, so the frontmost application's name serves
    // instead.
    if (!f->has_window_list()) return f->frontmost_app().name;
    auto top = f->activated();
    return top ? top->app_id : std::string();
  };
}

}  // namespace

SessionKind choose_session(const char* wayland_display, const char* display,
                           const std::function<bool()>& compositor_answers) {
  // An empty variable counts as unset, and the compositor is probed only when the name is set.
  // With "wayland-0" and ":0" set but nobody answering on the first, the result is X11.
  if (wayland_display && *wayland_display && compositor_answers()) return SessionKind::Wayland;
  if (display && *display) return SessionKind::X11;
  return SessionKind::None;
}

SessionKind session_kind() {
  // The probe opens a connection just to see whether it works and drops it again. Initialising the
  // static is thread-safe, so concurrent first callers share one probe.
  static const SessionKind kind = choose_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), [] {
    return wayland::Connection::open().ok();
  });
  return kind;
}

void prepare_ports_on_main() {
  // An X display may serve our connections on a Wayland desktop too (the
  // overlay's readers of X windows under XWayland).
  const char* display = std::getenv("DISPLAY");
  if (display && *display) x11::install_error_handler();
}

WaylandOffer wayland_offer() {
  WaylandOffer o;
  // The all-false offer is also what keeps remote_session() from starting anything outside
  // Wayland.
  if (session_kind() != SessionKind::Wayland) return o;
  const auto globals = wayland::announced_globals();
  o.clipboard = globals.count("zwlr_data_control_manager_v1") > 0;
  o.keys = globals.count("zwp_virtual_keyboard_manager_v1") > 0;
  o.windows = globals.count("zwlr_foreign_toplevel_manager_v1") > 0;
  o.layer_shell = globals.count("zwlr_layer_shell_v1") > 0;
  if (auto p = desktop_portal()) {
    o.portal_shortcuts = p->version("org.freedesktop.portal.GlobalShortcuts").has_value();
    o.portal_keyboard = p->version("org.freedesktop.portal.RemoteDesktop").has_value();
    o.portal_clipboard = o.portal_keyboard && p->version("org.freedesktop.portal.Clipboard").has_value();
  }
  return o;
}

std::shared_ptr<portal::DesktopPortal> desktop_portal() {
  static std::once_flag once;
  // The shared_ptr lives on the heap and is not deleted, so no destructor runs for it at exit
  // while other threads may still be using it. It stays null when the session is not Wayland.
  static std::shared_ptr<portal::DesktopPortal>* portal = new std::shared_ptr<portal::DesktopPortal>();
  std::call_once(once, [] {
    if (session_kind() == SessionKind::Wayland) *portal = portal::DesktopPortal::connect();
  });
  return *portal;
}

std::shared_ptr<portal::RemoteSession> remote_session() {
  static std::once_flag once;
  static std::shared_ptr<portal::RemoteSession>* session = new std::shared_ptr<portal::RemoteSession>();
  std::call_once(once, [] {
    // This reaches desktop_portal(), which has a once_flag of its own. Neither function may call
    // remote_session() in turn: that would re-enter this call_once and hang.
    const WaylandOffer offer = wayland_offer();
    // The portal is needed as soon as one of the two protocols is missing. With data control but
    // no virtual keyboard, the session is started for keys alone; with a virtual keyboard but no
    // data control, it is asked for a clipboard too.
    if ((offer.clipboard && offer.keys) || !offer.portal_keyboard) return;
    auto focus = open_wayland_focus();
    auto app_id = focused_app_id(focus);
    // The reader lives as long as the session asks it.
    auto terminal = [focus, app_id] {
      const std::string id = app_id();
      // The single app id is passed for both arguments. An empty one counts as no terminal.
      return !id.empty() && x11::is_terminal_window_class(id, id);
    };
    *session = portal::RemoteSession::start(desktop_portal(), paths::data_dir() / "remote-desktop-token",
                                            !offer.clipboard, kConsentDialog, terminal);
  });
  return *session;
}

PortalGrant keyboard_grant() {
  // This may be the first call to remote_session(), in which case it starts the session and with
  // it the consent dialog.
  auto s = remote_session();
  if (!s) return PortalGrant::NotUsed;
  switch (s->consent()) {
    case portal::Consent::Granted: return PortalGrant::Granted;
    case portal::Consent::Pending: return PortalGrant::Pending;
    case portal::Consent::Refused:
    // A session closed after it was granted is reported like a refusal, the two states in which
    // ask_again() opens a new one.
    case portal::Consent::Closed: break;
  }
  return PortalGrant::Refused;
}

PortalGrant shortcuts_grant() { return g_shortcuts_grant.load(); }
void set_shortcuts_grant(PortalGrant grant) { g_shortcuts_grant.store(grant); }

void ask_keyboard_again() {
  // If this call is the one that creates the session, consent is normally still pending and
  // ask_again() leaves the running attempt alone.
  if (auto s = remote_session()) s->ask_again();
}

// Works from its arguments alone and opens no port. Its conditions follow those of
// remote_session(), so a change to the choice there has to be repeated here.
std::string describe_session(SessionKind kind, const WaylandOffer& offer) {
  if (kind == SessionKind::X11)
    return "[platform] X11 session: clipboard, synthetic keys, global keys and windows through the X server";
  if (kind == SessionKind::None) return "[platform] no desktop session: no clipboard, synthetic keys or global keys";
  std::vector<std::string> chosen, missing;
  // Files one feature under what was chosen or what is missing, with the wording for that case.
  auto note = [&](bool have, const char* what, const char* absent) { (have ? chosen : missing).push_back(have ? what : absent); };
  if (offer.clipboard)
    chosen.push_back("clipboard by data control");
  else if (offer.portal_clipboard)
    chosen.push_back("clipboard through the desktop portal, else the text typed through its remote keyboard");
  else if (offer.portal_keyboard)
    chosen.push_back("no clipboard control: the text typed through the desktop portal's remote keyboard");
  else
    missing.push_back("no clipboard control on this compositor");
  // The virtual keyboard is named first only together with data control. With keys but no data
  // control and a portal keyboard present, the keys come from the portal, as remote_session()
  // decides.
  if (offer.keys && offer.clipboard)
    chosen.push_back("synthetic keys by a virtual keyboard");
  else if (offer.portal_keyboard)
    chosen.push_back("synthetic keys through the desktop portal's remote keyboard");
  else
    note(offer.keys, "synthetic keys by a virtual keyboard", "no virtual keyboard on this compositor");
  note(offer.windows, "frontmost application by the window list and the accessibility bus",
       "no window list on this compositor: the frontmost application comes from the accessibility bus alone");
  note(offer.layer_shell, "overlay by layer shell", "no layer shell on this compositor: the overlay is a normal window");
  chosen.push_back(offer.portal_shortcuts ? "global keys through the desktop portal's global shortcuts"
                                          : "global keys through the compositor's bindings (vantor-vuzoz --hotkey)");
  return fmt::format("[platform] Wayland session: {}{}{}", fmt::join(chosen, ", "), missing.empty() ? "" : "; missing: ",
                     fmt::join(missing, "; "));
}

TextInsertionPorts open_text_insertion_ports() {
  TextInsertionPorts p;
  if (session_kind() == SessionKind::Wayland) {
    // A failed open is recorded and the rest goes on, so one missing port does not take the others
    // with it.
    if (auto c = wayland::WaylandClipboard::open(); c.ok())
      p.pasteboard = std::shared_ptr<PasteboardPort>(std::move(c.value()));
    else
      p.pasteboard_error = c.error();
    // Opened before the key injector, which reaches it only through a weak pointer. The focus and
    // activation ports returned below are what keep it alive for the injector.
    auto focus = open_wayland_focus();
    // Where the compositor lacks data control or a virtual keyboard, the
    // desktop portal's remote keyboard stands in; typing the text needs the
    // clipboard and the keys from the same place.
    if (auto remote = remote_session()) {
      // One object has to fill both roles, because the chord may type the text that the pasteboard
      // side staged. The error of the failed open stays in pasteboard_error, so the pointer tells
      // whether there is a pasteboard, not the text.
      if (!p.pasteboard) {
        auto both = std::make_shared<portal::PortalTextInsertion>(remote);
        p.pasteboard = both;
        p.keys = both;
      } else {
        p.keys = std::make_shared<portal::PortalChords>(remote);
      }
    } else if (auto k = wayland::WaylandKeyInjector::open(focused_app_id(focus)); k.ok()) {
      // Reached only without a remote session; the injector gets the app id reader so that it can
      // ask for the focused window.
      p.keys = std::shared_ptr<KeyInjectionPort>(std::move(k.value()));
    } else {
      p.keys_error = k.error();
    }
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
  // A process without any session comes this way too, and gets whatever errors the X11 opens
  // report.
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
