#pragma once
// The real desktop portal service (xdg-desktop-portal) on the session's bus,
// routed to the tests' own backend (tests/peers/portal_backend.py), which a
// test drives: press and release a bound shortcut, grant or refuse the
// remote-desktop consent, read back the keys the application sent.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop/desktop_helpers.h"

namespace quor::desktop {

class PortalStandIn {
 public:
  // `inject`: "none", "xdotool" or "wtype" (how the backend hands the keys on).
  explicit PortalStandIn(const std::string& inject = "none");
  bool ready() const { return ready_; }

  void activate(const std::string& shortcut_id);
  void deactivate(const std::string& shortcut_id);
  void set_consent(bool granted);
  // The desktop takes the consent back: it closes every remote-desktop session.
  void withdraw();
  // The user gives a bound shortcut another trigger in the desktop's settings.
  void change_trigger(const std::string& shortcut_id, const std::string& trigger);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys();  // (keysym, 1 down / 0 up)
  void clear_keys();
  unsigned consents();
  unsigned sessions_closed();  // remote-desktop sessions the frontend closed
  std::vector<std::pair<std::string, std::string>> bound();  // (id, trigger)

 private:
  std::string call(const std::string& method, const std::string& args = "");
  Child backend_;
  Child frontend_;
  bool ready_ = false;
};

}  // namespace quor::desktop
