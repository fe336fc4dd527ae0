// The application started where it cannot see the keyboard: a Wayland
// session, whose compositor keeps key events from every client, with the
// windows drawn through its X server (as under Xwayland). The application
// still comes up and runs its key loop on the key-state query; it says once
// why the global keys are limited, and refuses every shortcut change with the
// text that tells the user what to do, leaving settings.json as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/app_state.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/shortcuts/shortcuts.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
namespace fs = std::filesystem;

std::string settings_file() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/com.vantor-voice.beta/settings.json";
}

// Names of this process's threads as /proc shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task"))
    if (auto comm = desktop::read_file(t.path().string() + "/comm")) out.push_back(comm->substr(0, comm->find('\n')));
  return out;
}

TEST(NoKeyboardAccess, TheApplicationRunsInFallbackAndSaysWhy) {
  auto state = handle().state();
  ASSERT_TRUE(wait_for_page("main"));
  EXPECT_FALSE(state->hotkey.key_monitor->active());
  const std::string log = log_text();
  const std::string why =
      "[hotkey-monitor] strict monitor unavailable: a Wayland session lets no application see the keyboard; global "
      "keys need an X11 session with XInput 2, then restart Vantor Vuzoz";
  EXPECT_EQ(count_in_log(why), 1u) << log;
  EXPECT_EQ(log.find("using fallback"), std::string::npos) << log;
  EXPECT_NE(log.find("[setup] start-up complete"), std::string::npos) << log;
  // The polling loop runs all the same, on the key-state query.
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quor-hotkey"), names.end()) << testing::PrintToString(names);
}

TEST(NoKeyboardAccess, EveryShortcutChangeIsRefusedAndNothingIsSaved) {
  ASSERT_TRUE(wait_for_page("main"));
  const auto before = desktop::read_file(settings_file());
  ASSERT_TRUE(before.has_value());
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"set_hotkey", {{"keys", {"ControlLeft", "Space"}}}},
      {"set_transform_hotkey", {{"keys", {"AltLeft", "KeyK"}}}},
      {"set_recording_mode_hotkey", {{"enabled", true}, {"gesture", "doubleTap"}, {"keys", {"ControlRight"}}}},
  };
  for (const auto& c : cases) {
    const Json reply = invoke_from("main", c.command, c.args);
    EXPECT_EQ(reply["ok"], false) << c.command << ": " << reply.dump();
    EXPECT_EQ(reply["error"], shortcuts::kChangeUnavailable) << c.command << ": " << reply.dump();
  }
  EXPECT_EQ(desktop::read_file(settings_file()), before);
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {};
  options.dictation_ready = false;
  options.before_start = [] {
    // A Wayland session's socket; GTK keeps to the X server.
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
  };
  return quor::desktop::app::run_tests(argc, argv, std::move(options));
}
