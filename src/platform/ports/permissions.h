#pragma once
// What the permission checks read from the desktop. On Linux nothing is
// granted by a prompt: each permission is what the session actually offers
// (an audio source to record from, the accessibility bus with toolkit
// accessibility on, an X display that can observe and inject keys), except
// on a Wayland desktop whose portals stand in for the compositor: there the
// desktop's consent to keyboard control and its binding of the shortcuts
// are asked of the user.
#include <functional>
#include <string>

namespace quor::platform {

enum class ProbeAnswer { Granted, Denied, NotDetermined };

// One answer of each probe, read together.
struct ProbeReading {
  ProbeAnswer microphone = ProbeAnswer::NotDetermined;
  ProbeAnswer accessibility = ProbeAnswer::Denied;
  ProbeAnswer input_monitoring = ProbeAnswer::NotDetermined;
  bool operator==(const ProbeReading&) const = default;
};

class PermissionsPort {
 public:
  virtual ~PermissionsPort() = default;
  // Granted: the audio server answers and offers at least one input source
  // that is not the monitor of an output. Denied: it answers with none.
  // NotDetermined: no audio server could be reached.
  virtual ProbeAnswer microphone() = 0;
  // Granted: the session's accessibility bus is reachable and toolkit
  // accessibility is on, and, where the desktop portal's remote keyboard
  // pastes, the desktop allowed keyboard control. Denied otherwise (never
  // undetermined).
  virtual ProbeAnswer accessibility() = 0;
  // Granted: an X display with XInput2 and XTest, or the desktop portal's
  // global shortcuts bound (NotDetermined while the desktop asks the user).
  // Denied otherwise.
  virtual ProbeAnswer input_monitoring() = 0;
  // Turns toolkit accessibility on for the session; the error text when the
  // accessibility bus cannot be reached or refuses.
  virtual bool enable_accessibility(std::string* error) = 0;
  // Where the desktop asks the user itself (its portals' consent and
  // shortcut dialogs), asks again for "accessibility" (keyboard control) or
  // "input_monitoring" (the shortcuts); true when the desktop will ask.
  virtual bool ask_desktop_again(const std::string& permission) {
    (void)permission;
    return false;
  }
  // True where those dialogs of the desktop stand in for accessibility and
  // key observation: what they grant reaches the running process, so
  // granting needs no restart.
  virtual bool desktop_asks() { return false; }
  // Called with each new reading that differs from the one before, by a
  // probe that answers from readings of its own; a probe that asks the
  // desktop on every call has nothing to announce and never calls it.
  virtual void on_change(std::function<void(const ProbeReading&)> listener) { (void)listener; }
};

}  // namespace quor::platform
