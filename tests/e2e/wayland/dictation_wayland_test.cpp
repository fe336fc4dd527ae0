// The whole application on a Wayland desktop (headless sway), in this
// process with GTK running natively on Wayland: sway's own key bindings run
// `vantor-vuzoz --hotkey press|release`, a virtual
// keyboard of the test (wtype) is the user's, speech goes into the virtual
// microphone, and the text lands in foot or a native GTK window of another
// process, with the user's clipboard (wl-copy's) back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app_state.h"
#include "dictation/dictation.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/desktop/wayland_targets.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
using desktop::sh;
using desktop::tmp;
namespace wl = desktop::wl;

const std::string kUserClip = "what the user copied before ✓";

void swaymsg(const std::string& command) {
  int status = 0;
  sh("swaymsg " + desktop::quote(command) + " >/dev/null", &status);
  ASSERT_EQ(status, 0) << command;
}

// F9 is bound to the dictation key, as the README shows.
void bind_keys() {
  const std::string exe = desktop::quote(QUOR_EXECUTABLE);
  swaymsg("bindsym --no-repeat F9 exec " + exe + " --hotkey press");
  swaymsg("bindsym --release F9 exec " + exe + " --hotkey release");
}

bool recording(bool locked) {
  auto m = handle().state()->machine.lock_take_over();
  auto* r = std::get_if<dictation::Machine::Recording>(&m->phase());
  return r && r->locked == locked;
}

class WaylandDictation : public ::testing::TestWithParam<wl::Kind> {
 protected:
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
    watch_events({"dictation-error", "audio-cue", "overlay-error"});
    clear_events();
    // The machine forgets the last tap of the case before.
    std::this_thread::sleep_for(600ms);
    desktop::write_file(tmp("user-clip"), kUserClip);
  }
  void TearDown() override { wait_phase<dictation::phase::Idle>(30s); }
  std::shared_ptr<AppState> state;
};

TEST_P(WaylandDictation, HoldingTheBoundKeyDictatesIntoTheFocusedWindowAndTheClipboardComesBack) {
  wl::Target target = wl::start_target(GetParam(), "hold");
  ASSERT_TRUE(target.ready);
  desktop::Child owner = wl::wl_copy(tmp("user-clip"), "text/plain;charset=utf-8");
  // Held for five seconds, as a person holds the key while speaking.
  desktop::Child hold({"wtype", "-P", "F9", "-s", "5000", "-p", "F9"});
  ASSERT_TRUE(desktop::wait_until([] { return recording(false); }, 5s)) << "the hold started no dictation";
  play(fixtures() + "/speech.wav");
  EXPECT_TRUE(recording(false)) << "the dictation ended while the key was still down";
  ASSERT_TRUE(desktop::wait_until([&] { return !hold.running(); }, 10s));
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // A terminal's profile writes the words as typed, without the sentence's
  // capital and full stop.
  const std::string want = GetParam() == wl::Kind::Foot ? "so it was great" : "So it was great.";
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == want; }, 15s))
      << "got: " << target.contents() << "\n" << log_text();
  EXPECT_TRUE(desktop::wait_until([] { return wl::wl_paste("text/plain;charset=utf-8") == kUserClip; }, 10s))
      << wl::wl_paste("text/plain;charset=utf-8");
}

INSTANTIATE_TEST_SUITE_P(Targets, WaylandDictation, ::testing::Values(wl::Kind::Gtk, wl::Kind::Foot),
                         [](const auto& info) { return std::string(wl::kind_name(info.param)); });

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {"--wayland", "--pulse", "--keyring"};
  options.before_start = [] { quor::bind_keys(); };
  return quor::desktop::app::run_tests(argc, argv, std::move(options));
}
