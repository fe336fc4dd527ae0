#pragma once
// The whole application on a virtual desktop, in the test's own process:
// app::run with the GTK shell and the real setup hook, inside
// tests/support/desktop/session.sh, signed in through the loopback stand-in
// of the service, the engine child decoding with the generated tiny model
// (steered to a known text) and speech fixtures for the virtual microphone.
// The tests run on a thread of their own while the event loop runs; they
// drive the application as its pages and the user's keyboard do and watch
// from outside. Tests list app_session.cpp with desktop_helpers.cpp and
// targets.cpp in their SOURCES.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/app_state.h"
#include "core/util/json.h"
#include "dictation/flow/dictation.h"
#include "shell/app_handle.h"
#include "support/desktop/desktop_helpers.h"

namespace quor::test {
class ServicePeer;
}

namespace quor::desktop::app {

struct Options {
  std::vector<std::string> session_options{"--pulse", "--keyring"};
  // The settings file the application starts with.
  std::string settings_json = R"({"schema_version": 20, "model": "tiny"})";
  // Without the model and sign-in the tests start as soon as the pages are up.
  bool dictation_ready = true;
  // In the session, before the application starts (environment, files).
  std::function<void()> before_start;
  // On the test thread after the tests, while the application still runs.
  std::function<void(shell::AppHandle&)> before_exit;
  // Once the event loop has ended: a fault text, or nullptr.
  std::function<const char*()> after_exit;
};

// The test program's main(): starts the session, the application and the
// tests; answers the tests' status (1 with a fault of after_exit).
int run_tests(int argc, char** argv, Options options = {});

shell::AppHandle& handle();

// For a test that quits the application itself (the tray's Quit): whether
// the event loop, and with it app::run, ends within the time, and the status
// it ended with. The harness then leaves the ended application alone (no
// before_exit); an application that never ends ends this process with a
// failure, since nothing can unwind through it.
bool wait_for_exit(std::chrono::milliseconds limit, int* status = nullptr);
test::ServicePeer& peer();
// The folder of the speech and silence WAVs: speech.wav ("so it was great,
// thank you" at 48 kHz, about 2 s), speech16.wav (the same at 16 kHz),
// silence.wav (1 s), quiet-blip.wav, click.wav, long.wav (40 s of speech with
// one pause near 20 s), pauses.wav (three utterances, 1.5 s of silence apart).
const std::string& fixtures();

// Every log line of the application so far.
std::string log_text();
std::size_t count_in_log(const std::string& needle, std::size_t from = 0);

// The page helpers below work in the windows of one running application:
// run_tests names its own; a test whose main() starts the application itself
// names it from its after_setup hook.
void use_app(shell::AppHandle& app);

// Runs a script (an async function body) in a window's page; its result.
json::Json page(const std::string& label, const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Whether the expression holds in the page; false while the page cannot answer.
bool page_true(const std::string& label, const std::string& expr);
// Waits until the window's page has its bridge.
bool wait_for_page(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Waits until the window's page has rendered its window ([data-window]).
bool wait_for_rendered(const std::string& label,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Real pointer clicks (xdotool) on a page's elements, as the user makes them:
// the X window of the page's label is named once (desktop::wait_for_window
// finds it by title). click_at takes an expression that finds the element,
// click a selector; both scroll it into view and fail the test without it.
void set_click_window(const std::string& label, unsigned long x_window);
void click_at(const std::string& label, const std::string& element_expr);
void click(const std::string& label, const std::string& selector);
// Clicks until the page shows the click's effect (an expression): the element
// may still be on its way (a section that renders after a read), and on a
// loaded machine a click can land before the page has laid out its target.
// A click is made again only when the last one missed the element or never
// reached the page, so a button that acts on each press acts once.
bool click_until(const std::string& label, const std::string& selector, const std::string& effect);
bool click_at_until(const std::string& label, const std::string& element_expr, const std::string& effect);
// A command sent from a page as its buttons send it: the bridge's reply
// ({"ok": ..., "value"/"error": ...}).
json::Json invoke_from(const std::string& label, const std::string& command, const json::Json& args = json::Json::object());

// A window's page (the overlay's unless named) records every event the core
// delivers to it; `seen` answers one field of each payload of one event, or
// the whole payload as JSON text when the field is empty.
void watch_events(const std::vector<std::string>& names, const std::string& label = "overlay");
json::Json seen_events(const std::string& label = "overlay");
std::vector<std::string> seen(const std::string& name, const std::string& field, const std::string& label = "overlay");
void clear_events(const std::string& label = "overlay");

// The overlay's buttons.
json::Json overlay_command(const std::string& name);
bool toggle_recording();
void confirm_recording();
bool cancel_recording();

template <typename P>
bool wait_phase(std::chrono::milliseconds limit) {
  auto state = handle().state();
  return desktop::wait_until(
      [&] {
        auto m = state->machine.lock_take_over();
        return std::holds_alternative<P>(m->phase());
      },
      limit);
}

// Plays a WAV into the virtual microphone and waits until it has been played.
void play(const std::string& wav);

std::string history_file();
json::Json history_entries();

}  // namespace quor::desktop::app
