// A keyring that never answers: tests/peers/mute_secret_service.py owns the
// Secret Service's name on the session bus and holds every call unanswered.
// The whole start-up runs in this process (its own setup hook and command
// registry); the real executable is started too, against a mute keyring of its
// own, and asked to quit while its launch read still waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "cloud/account/account.h"
#include "core/app_state.h"
#include "core/util/json.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::page;

std::string peer_script() { return std::string(QUOR_SOURCE_DIR) + "/tests/peers/mute_secret_service.py"; }
std::string held_calls_file() { return desktop::session_dir() + "/keyring.calls"; }

// Calls the mute keyring holds so far.
std::size_t held_calls(const std::string& file) {
  auto text = desktop::read_file(file).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::unique_ptr<desktop::Child>& keyring() {
  static std::unique_ptr<desktop::Child> child;
  return child;
}

account::AccountStatePayload account_state() { return desktop::app::handle().state()->account->payload(); }

TEST(KeyringHang, PageCommandsAnswerAndTheLaunchReadGivesUpAsUnavailable) {
  // The launch read went to the keyring, which holds it.
  ASSERT_TRUE(desktop::wait_until([] { return held_calls(held_calls_file()) > 0; }, 30s));
  // More async commands at once than the shell has threads for them.
  Json answers = page("main", R"(
    return await Promise.all([...Array(12)].map(() =>
        window.webkit.messageHandlers.ipc.postMessage({ cmd: "get_settings", args: {} })));)");
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  ASSERT_EQ(answers.size(), 12u);
  for (const auto& a : answers) EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_TRUE(keyring()->running()) << "the keyring still holds what it was sent";
  // A keyring that does not answer in time is an unavailable one, not a
  // signed-out user: dictation stays allowed. The read gave up on the call it
  // waited on; one that waits for D-Bus's own time limit instead goes on
  // with its next call to the keyring first.
  ASSERT_TRUE(desktop::wait_until([] { return account_state().keychain_unavailable; }, 60s))
      << desktop::app::log_text();
  EXPECT_EQ(held_calls(held_calls_file()), 1u) << desktop::read_file(held_calls_file()).value_or("");
  EXPECT_FALSE(account_state().signed_in);
  EXPECT_TRUE(desktop::app::handle().state()->account->dictation_allowed());
}

// The real executable on a session bus of its own whose keyring is mute: a
// TERM while its launch read waits ends it, and with status 0.
TEST(KeyringHang, TheExecutableQuitsWhileItsLaunchReadWaits) {
  const std::string dir = desktop::session_dir();
  const std::string calls = dir + "/executable-keyring.calls", log = dir + "/executable.log",
                    pidfile = dir + "/executable.pid";
  const std::string cmd =
      "QUOR_LOG=quor=debug dbus-run-session -- sh -c '/usr/bin/python3 " + desktop::quote(peer_script()) + " " +
      desktop::quote(calls) + " >/dev/null & for i in $(seq 1 200); do gdbus call --session --dest "
      "org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
      "org.freedesktop.secrets 2>/dev/null | grep -q true && break; sleep 0.05; done; echo $$ > " +
      desktop::quote(pidfile) + "; exec " + QUOR_EXECUTABLE + "' > " + desktop::quote(log) + " 2>&1; echo $?";
  auto status = std::async(std::launch::async, [cmd] { return desktop::sh(cmd); });
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        return desktop::read_file(log).value_or("").find("[setup] start-up complete") != std::string::npos &&
               held_calls(calls) > 0;
      },
      60s))
      << desktop::read_file(log).value_or("");
  int pid = std::stoi(desktop::read_file(pidfile).value_or("0"));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  if (status.wait_for(60s) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "still running after TERM\n" << desktop::read_file(log).value_or("");
    return;
  }
  EXPECT_EQ(status.get(), "0") << desktop::read_file(log).value_or("");
  EXPECT_EQ(held_calls(calls), 1u) << "the exit waited for the keyring's next call\n"
                                   << desktop::read_file(calls).value_or("");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::app::Options options;
  options.session_options = {};
  options.dictation_ready = false;
  options.before_start = [] {
    using namespace quor;
    keyring() = std::make_unique<desktop::Child>(
        std::vector<std::string>{"/usr/bin/python3", peer_script(), held_calls_file()});
    if (!desktop::wait_for_bus_name("org.freedesktop.secrets", std::chrono::seconds(30)))
      std::fprintf(stderr, "the mute keyring did not take its name\n");
  };
  return quor::desktop::app::run_tests(argc, argv, options);
}
