/*
 * Lets a test sign in without a real browser or service. One part prepares the environment: a
 * service peer, its address in QUOR_SERVICE_URL and an xdg-open script put first on PATH. The
 * other drives the page in a fixed order: gate shown, accessibility switched on and seen by a
 * check, onboarding completed, sign-in begun, workspace shown.
 */
#include "support/desktop/browser_stand_in.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/peers/service_peer.h"

namespace quor::desktop {

using json::Json;
using namespace std::chrono_literals;

void install_browser_stand_in() {
  std::string dir = session_dir();
  std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  {
    // The inner block closes the stream, so the whole script is on disk before anything can run
    // it.
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\nQUOR_BROWSER_LAUNCH='" << QUOR_EXECUTABLE << "' QUOR_BROWSER_RECORD='" << dir
           << "/browser.links' exec /usr/bin/python3 '" << QUOR_SOURCE_DIR
           << "/tests/peers/browser_opener.py' \"$1\"\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
}

void start_sign_in_stand_ins() {
  // Static, so the peer outlives this call and a second call reuses it.
  static test::ServicePeer peer(300);
  ::setenv("QUOR_SERVICE_URL", peer.base().c_str(), 1);
  install_browser_stand_in();
}

bool sign_in_to_the_workspace(const std::function<Json(const std::string&)>& page, std::string* why) {
  // A page call that throws counts as not shown, so the polling goes on.
  auto shows = [&](const std::string& selector) {
    try {
      return page("return !!document.querySelector(" + Json(selector).dump() + ");") == true;
    } catch (const std::exception&) {
      return false;
    }
  };
  wait_until([&] { return shows("[data-screen=gate]"); }, 30s);
  sh("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
     "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>'");
  // An exception's text becomes a JSON string, which fails the is_object() test below and can
  // still be reported through why.
  auto call = [&](const std::string& cmd, const Json& args) {
    try {
      return page("return await window.webkit.messageHandlers.ipc.postMessage(" +
                  Json{{"cmd", cmd}, {"args", args}}.dump() + ");");
    } catch (const std::exception& e) {
      return Json(e.what());
    }
  };
  // A check answers the core's last reading and asks for a new one: the
  // switch counts once a check has seen it.
  wait_until(
      [&] {
        Json r = call("check_permissions", Json::object());
        return r.is_object() && r.value("value", Json::object()).value("accessibility", "") == "granted";
      },
      20s);
  Json done = call("complete_onboarding", {{"restart", false}});
  Json began = call("account_begin_sign_in", Json::object());
  if (wait_until([&] { return shows(".workspace"); }, 60s)) return true;
  if (why) *why = "onboarding: " + done.dump() + ", sign-in: " + began.dump();
  return false;
}

}  // namespace quor::desktop
