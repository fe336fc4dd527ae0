/*
 * Runs the portal backend script and the real portal frontend as child processes and drives the
 * backend over the session bus. The constructor starts them in that order and records in ready_
 * whether the frontend answers for global shortcuts. Commands and readings then go through call(),
 * which runs one gdbus command, and the readings pick numbers or pairs out of its printed reply.
 * On destruction the frontend stops before the backend, since members are destroyed in reverse
 * order.
 */
#include "support/desktop/portal_stand_in.h"

#include <regex>

#include "support/build_paths.h"

namespace quor::desktop {

using namespace std::chrono_literals;

namespace {
// Ends with the interface name and a dot, so that appending a method name completes the --method
// argument.
const char* kControl = "--dest org.quor.TestPortal --object-path /org/quor/TestPortal --method org.quor.TestPortal.";
}

// Blocks through both waits and does not throw when one runs out, so a test has to ask ready()
// before it relies on the portal.
PortalStandIn::PortalStandIn(const std::string& inject) {
  const std::string dir = session_dir() + "/portals";
  backend_ = Child({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/portal_backend.py", "--dir", dir,
                    "--inject", inject});
  // The frontend reads the backend's .portal file at its start and routes
  // only to names that are on the bus by then.
  const bool backend_up = wait_until(
      [] { return sh("gdbus call --session " + std::string(kControl) + "Consents 2>/dev/null").find("uint32") !=
                  std::string::npos; },
      30s);
  // ready_ stays false and no frontend is started.
  if (!backend_up) return;
  frontend_ = Child({"/usr/libexec/xdg-desktop-portal", "--replace"},
                    {"XDG_CURRENT_DESKTOP=quortest", "XDG_DESKTOP_PORTAL_DIR=" + dir});
  // Asked only once it owns the name: a call before would have the bus start
  // the system's own frontend, without the tests' backend.
  ready_ = wait_until(
      [] {
        return sh("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                  "org.freedesktop.DBus.NameHasOwner org.freedesktop.portal.Desktop 2>/dev/null") == "(true,)";
      },
      30s) &&
           sh("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
              "/org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get "
              "org.freedesktop.portal.GlobalShortcuts version 2>/dev/null")
                   .find("uint32") != std::string::npos;
}

std::string PortalStandIn::call(const std::string& method, const std::string& args) {
  // The arguments reach the shell as they are, so callers pass strings through quote() first.
  // Errors are merged into the reply and come back as text.
  return sh("gdbus call --session " + std::string(kControl) + method + (args.empty() ? "" : " " + args) + " 2>&1");
}

void PortalStandIn::activate(const std::string& id) { call("Activate", quote(id)); }
void PortalStandIn::deactivate(const std::string& id) { call("Deactivate", quote(id)); }
void PortalStandIn::set_consent(bool granted) { call("SetConsent", granted ? "true" : "false"); }
void PortalStandIn::clear_keys() { call("ClearKeys"); }
void PortalStandIn::withdraw() { call("Withdraw"); }
void PortalStandIn::change_trigger(const std::string& id, const std::string& trigger) {
  call("ChangeTrigger", quote(id) + " " + quote(trigger));
}

namespace {
// Takes the first typed number of the reply: (uint32 3,) gives 3. A reply without one, such as an
// error text, gives 0.
unsigned count_of(const std::string& reply) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex(R"(uint32 (\d+))"))) return static_cast<unsigned>(std::stoul(m[1]));
  return 0;
}
}  // namespace

unsigned PortalStandIn::consents() { return count_of(call("Consents")); }
unsigned PortalStandIn::sessions_closed() { return count_of(call("SessionsClosed")); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> PortalStandIn::keys() {
  // gdbus prints ([(uint32 118, uint32 1), (118, 0)],): the first element names its types
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const std::string text = call("Keys");
  // The type is optional because only the first pair carries it: the reply above yields (118, 1)
  // and (118, 0).
  std::regex pair(R"(\((?:uint32 )?(\d+), (?:uint32 )?(\d+)\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it)
    out.emplace_back(static_cast<std::uint32_t>(std::stoul((*it)[1])), static_cast<std::uint32_t>(std::stoul((*it)[2])));
  return out;
}

std::vector<std::pair<std::string, std::string>> PortalStandIn::bound() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = call("Bound");
  // Reads pairs of quoted strings, either of which may be empty: ('talk', 'F9') yields talk and
  // F9.
  std::regex pair(R"(\('([^']*)', '([^']*)'\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pair); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

}  // namespace quor::desktop
