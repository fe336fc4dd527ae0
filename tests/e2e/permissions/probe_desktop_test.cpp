// The permission checks against an accessibility bus that hangs: the
// launcher stand-in tests/peers/a11y_bus_peer.py owns org.a11y.Bus on the
// session bus and, once told, hands out the address of a bus that never
// answers whoever joins it. The whole start-up runs in this process, and the
// main page asks "check_permissions" as the onboarding page does on every poll.
#include <gtest/gtest.h>

#include "core/util/json.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::invoke_from;

std::string launcher(const std::string& path, const std::string& method, const std::string& args = "") {
  return desktop::sh("gdbus call --session --dest org.a11y.Bus --object-path " + path + " --method " + method + " " +
                     args + " 2>&1");
}
std::string control(const std::string& method) { return launcher("/org/quor/TestA11y", "org.quor.TestA11y." + method); }
unsigned held() {
  std::string out = control("Held");  // "(uint32 N,)"
  auto at = out.find(' ');
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(out.substr(at + 1)));
}

// A page call's reply, or null when the page could not answer in time.
Json try_invoke(const std::string& command) {
  try {
    return invoke_from("main", command);
  } catch (const std::exception&) {
    return Json();
  }
}

std::unique_ptr<desktop::Child>& peer() {
  static std::unique_ptr<desktop::Child> child;
  return child;
}

TEST(PermissionProbe, APageCallAnswersWhileTheAccessibilityBusHangsAndTheChangeArrivesAsAnEvent) {
  ASSERT_TRUE(desktop::app::wait_for_page("main"));
  desktop::app::watch_events({"permissions-changed"}, "main");
  Json first = invoke_from("main", "check_permissions");
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"]["accessibility"], "denied") << "toolkit accessibility starts switched off";

  // Accessibility switched on, on a bus that holds whoever joins it: the
  // launcher hangs first, since the switch's change signal alone may send
  // the probe to ask for the bus's address.
  ASSERT_EQ(control("Hang"), "()");
  ASSERT_EQ(launcher("/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status IsEnabled '<true>'"),
            "()");
  // The next check sends the probe to join it; a page call meanwhile is
  // answered with what was known, while the bus still holds the probe.
  Json asked = try_invoke("check_permissions");
  bool joined = asked["ok"] == true && desktop::wait_until([] { return held() > 0; }, 30s);
  Json meanwhile = joined ? try_invoke("check_permissions") : Json();
  const unsigned still_held = held();
  // Released in any case: a probe on the main thread would hold the loop
  // (and the tests' own page calls) until then.
  ASSERT_EQ(control("Release"), "()");
  ASSERT_EQ(asked["ok"], true) << "no answer while the probe joined the bus: " << asked.dump();
  ASSERT_TRUE(joined) << "the probe never joined the bus it was given";
  ASSERT_EQ(meanwhile["ok"], true) << meanwhile.dump();
  EXPECT_EQ(meanwhile["value"]["accessibility"], "denied");
  EXPECT_GT(still_held, 0u);

  // With the bus answering again the probe joins it, and the change comes
  // to the pages as an event, with no further call.
  ASSERT_TRUE(desktop::wait_until(
      [] {
        auto got = desktop::app::seen("permissions-changed", "accessibility", "main");
        return !got.empty() && got.back() == "granted";
      },
      30s))
      << desktop::app::seen_events("main").dump();
  Json after = invoke_from("main", "check_permissions");
  EXPECT_EQ(after["value"]["accessibility"], "granted") << after.dump();
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {};
  options.dictation_ready = false;
  options.before_start = [] {
    using namespace quor;
    peer() = std::make_unique<desktop::Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/peers/a11y_bus_peer.py", desktop::session_dir()});
    if (!desktop::wait_for_bus_name("org.a11y.Bus", std::chrono::seconds(30)))
      std::fprintf(stderr, "the accessibility bus stand-in did not start\n");
  };
  return quor::desktop::app::run_tests(argc, argv, options);
}
