#pragma once
// What the desktop granted where its portals stand in for the compositor's
// protocols, for the permission checks (kept apart from session_ports.h,
// whose names meet Xlib's macros).
namespace quor::platform::linux_desktop {

// What the desktop granted on the portal path, for the permission checks.
enum class PortalGrant { NotUsed, Pending, Granted, Refused };
// Keyboard control: the remote-desktop consent (NotUsed off the portal path).
PortalGrant keyboard_grant();
// The global shortcuts: bound on the desktop or not (NotUsed off the portal path).
PortalGrant shortcuts_grant();
void set_shortcuts_grant(PortalGrant grant);
// Asks the desktop again for keyboard control where it was refused or withdrawn.
void ask_keyboard_again();

}  // namespace quor::platform::linux_desktop
