#pragma once
// Which desktop session the application runs in and the ports it gets
// there: with WAYLAND_DISPLAY set the Wayland implementations, chosen by
// what the compositor's registry announces; with only DISPLAY the X11 ones.
// A port the session cannot give is missing alone: its feature answers with
// its own error, the rest of the application works.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/portal_grants.h"
#include "platform/ports/app_activation.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/key_injection.h"
#include "platform/ports/pasteboard.h"

namespace quor::platform::portal {
class DesktopPortal;
class RemoteSession;
}  // namespace quor::platform::portal

namespace quor::platform::linux_desktop {

enum class SessionKind { X11, Wayland, None };

// WAYLAND_DISPLAY first, when a compositor answers there, then DISPLAY (a
// Wayland socket that nobody serves leaves an X display in charge, as when
// the session's compositor is gone and only its X server is left).
SessionKind choose_session(const char* wayland_display, const char* display,
                           const std::function<bool()>& compositor_answers);
// The process's session, decided once from its environment.
SessionKind session_kind();

// What the session's ports need of the main thread before the toolkit
// connects to the display and before any port's thread starts.
void prepare_ports_on_main();

// What the Wayland compositor offers for each port (all false elsewhere),
// and what the desktop's portals offer where its protocols are missing.
struct WaylandOffer {
  bool clipboard = false;    // data control
  bool keys = false;         // virtual keyboard
  bool windows = false;      // the toplevel list
  bool layer_shell = false;  // overlay placement
  bool portal_shortcuts = false;  // the global-shortcuts portal
  bool portal_keyboard = false;   // the remote-desktop portal's keyboard
  bool portal_clipboard = false;  // the clipboard portal (on a remote-desktop session)
};
WaylandOffer wayland_offer();

// The desktop portal of this process, connected once; nullptr outside a
// Wayland session or without a portal service.
std::shared_ptr<portal::DesktopPortal> desktop_portal();

// The remote-desktop session of this start: opened by the first call (the
// desktop's consent dialog), when the compositor lacks data control or a
// virtual keyboard and the portal has a remote keyboard; nullptr otherwise.
std::shared_ptr<portal::RemoteSession> remote_session();


// The line logged at start: the session, the ports chosen and what is
// missing, e.g. "[platform] Wayland session: clipboard data-control, ...;
// missing: no clipboard control on this compositor".
std::string describe_session(SessionKind kind, const WaylandOffer& offer);

struct TextInsertionPorts {
  std::shared_ptr<PasteboardPort> pasteboard;
  std::string pasteboard_error;
  std::shared_ptr<KeyInjectionPort> keys;
  std::string keys_error;
  std::shared_ptr<AppFocusPort> focus;
  std::shared_ptr<AppActivationPort> activation;
};
// The session's ports of text insertion, each on a connection of its own.
TextInsertionPorts open_text_insertion_ports();

// A frontmost-application reader of the session (a new connection each).
std::shared_ptr<AppFocusPort> make_app_focus();
// The frontmost application on one reader shared by the process.
FrontmostApp frontmost_app();

}  // namespace quor::platform::linux_desktop
