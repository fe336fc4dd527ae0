#pragma once
// Sign-in on a test desktop. The desktop's browser is an xdg-open first on
// PATH that follows the sign-in page's redirect and launches the real
// executable with the callback link (tests/peers/browser_opener.py); the
// links it was given are appended to <session>/browser.links. Tests that
// sign in list browser_stand_in.cpp and support/peers/service_peer.cpp in
// their SOURCES.
#include <functional>
#include <string>

#include "core/util/json.h"

namespace quor::desktop {

void install_browser_stand_in();

// In main(), before the shell is built: the service's loopback stand-in
// (QUOR_SERVICE_URL) for the run and the browser stand-in.
void start_sign_in_stand_ins();

// On the test thread, once the main page shows the sign-in gate: onboarding
// completed with every permission there (the session started with --pulse
// --a11y --keyring; the accessibility switch is turned on here), then
// signed in through the gate's command, so the routing shows the main
// window. `page` runs a script body in the main page. True once the page
// shows the workspace; else *why says what was answered.
bool sign_in_to_the_workspace(const std::function<json::Json(const std::string& body)>& page, std::string* why);

}  // namespace quor::desktop
