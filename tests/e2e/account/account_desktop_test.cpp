// The account on a real (virtual) desktop with gnome-keyring's Secret
// Service: this process runs the application's own setup hook and command
// registry as the primary instance; the sign-in page is the loopback stand-in
// of the service, the browser a stand-in opener that follows the page's
// redirect and launches the real executable with the callback link, which
// hands it to this instance. The keychain is read back with secret-tool, and
// the real executable is restarted against the same keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "cloud/account/commands.h"
#include "cloud/account/keyring_store.h"
#include "platform/linux/secret_store.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/account/fakes.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/browser_stand_in.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/peers/service_peer.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::page;

shell::AppHandle* g_app = nullptr;
test::ServicePeer* g_peer = nullptr;
std::ostringstream g_log;
std::mutex g_log_mu;

std::string log_text() {
  std::lock_guard lk(g_log_mu);
  spdlog::default_logger()->flush();
  return g_log.str();
}

Json call_from_main(const std::string& cmd) {
  return page("main", "return await window.webkit.messageHandlers.ipc.postMessage(" +
                          Json{{"cmd", cmd}, {"args", Json::object()}}.dump() + ");");
}

std::optional<std::string> keychain_item() {
  int status = 0;
  std::string out = desktop::sh("secret-tool lookup service com.vantor-voice.beta account platform-tokens", &status);
  if (status != 0 || out.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<account::AccountClient> client() { return g_app->state()->account; }

int authorize_requests() {
  int n = 0;
  for (auto& r : g_peer->log()) n += r["path"] == "/desktop/authorize";
  return n;
}

void lock_keyring() {
  desktop::sh("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
              "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\"");
}

Json account_store() {
  auto text = desktop::read_file(desktop::session_dir() + "/data/com.vantor-voice.beta/account.json");
  return text ? Json::parse(*text, nullptr, false) : Json();
}

// The real executable in a session bus of its own with the same keyring
// unlocked, until its account start-up has logged the launch restore.
std::string restart_executable(const std::string& name) {
  std::string dir = desktop::session_dir();
  std::string pidfile = dir + "/" + name + ".pid", logfile = dir + "/" + name + ".log";
  std::string cmd = "QUOR_LOG=quor=trace QUOR_SERVICE_URL=" + g_peer->base() +
                    " dbus-run-session -- sh -c 'printf \"%s\\n\" \"$QUOR_KEYRING_PASSWORD\" | "
                    "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; echo $$ > " +
                    pidfile + "; exec " + QUOR_EXECUTABLE + "' > " + logfile + " 2>&1; echo $?";
  auto status = std::async(std::launch::async, [cmd] { return desktop::sh(cmd); });
  desktop::wait_until(
      [&] { return desktop::read_file(logfile).value_or("").find("[account] launch restore: ") != std::string::npos; },
      30s);
  int pid = std::stoi(desktop::read_file(pidfile).value_or("0"));
  if (pid > 0) ::kill(pid, SIGTERM);
  EXPECT_EQ(status.wait_for(15s), std::future_status::ready);
  return desktop::read_file(logfile).value_or("");
}

void expect_no_token_in(const std::string& text) {
  auto issued = g_peer->issued();
  for (const auto& kind : {"access", "refresh"})
    for (const auto& t : issued[kind]) EXPECT_EQ(text.find(t.get<std::string>()), std::string::npos) << t;
  EXPECT_EQ(text.find("code-"), std::string::npos) << "no sign-in code";
}

// "Sign in" through the command, with the browser stand-in answering.
// (ctest runs every case in a session of its own, so each one signs in.)
void sign_in_through_the_command() {
  page("main", R"(
    window.__got = [];
    const previous = window.__QUOR_IPC__;
    window.__QUOR_IPC__ = { event(m) { window.__got.push(m); if (previous) previous.event(m); } };
    return await window.webkit.messageHandlers.ipc.postMessage(
        { cmd: "plugin:event|listen", args: { event: "account-state-changed" } });)");
  // The launch read of the account start-up has run.
  ASSERT_TRUE(desktop::wait_until(
      [] { return client()->with_session([](account::Session& s) { return s.auth != account::AuthState::NotRestored; }); },
      30s));
  if (client()->payload().signed_in) return;  // an earlier case of this run signed in
  EXPECT_EQ(call_from_main("account_begin_sign_in"), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(desktop::wait_until([] { return client()->payload().signed_in; }, 30s))
      << desktop::read_file(desktop::session_dir() + "/browser.links").value_or("(no link)");
  Json got;
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        got = page("main", "return window.__got;");
        return !got.empty() && got.back()["payload"]["signed_in"] == true;
      },
      30s))
      << got.dump();
  EXPECT_EQ(got.front()["payload"]["sign_in_pending"], true);
  EXPECT_EQ(got.back()["payload"],
            (Json{{"signed_in", true}, {"keychain_unavailable", false}, {"sign_in_pending", false}}));

}

TEST(AccountDesktop, SignInThroughTheCommandEndsInTheKeychain) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_command());
  auto item = keychain_item();
  ASSERT_TRUE(item);
  auto stored = account::parse_tokens(*item);
  ASSERT_TRUE(stored) << "the item is the tokens' JSON";
  auto issued = g_peer->issued();
  EXPECT_EQ(stored->refresh_token, issued["refresh"].back());
  EXPECT_EQ(stored->access_token, issued["access"].back());
  EXPECT_EQ(authorize_requests(), 1);
}

// The real executable, in a session bus of its own with the same keyring
// unlocked, restores the session at launch without the browser.
TEST(AccountDesktop, ARestartRestoresTheSessionWithoutTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_command());
  ASSERT_TRUE(keychain_item());
  int authorized = authorize_requests();
  std::string text = restart_executable("restart");
  EXPECT_NE(text.find("[account] launch restore: signed in"), std::string::npos) << text;
  EXPECT_EQ(authorize_requests(), authorized) << "no browser";
  expect_no_token_in(text);
}

TEST(AccountDesktop, ALockedKeychainIsTransient) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_command());
  lock_keyring();
  // At launch: "keychain_unavailable", and dictation stays allowed.
  account::AccountClient fresh(account::PlatformApi(g_peer->base()),
                               std::make_unique<account::KeyringTokenStore>(
                                   platform::linux_secret::make_secret_service_store()));
  test::RecordingHost host;
  EXPECT_EQ(fresh.restore(host), std::optional<bool>(false));
  EXPECT_EQ(fresh.payload(), (account::AccountStatePayload{false, true, false}));
  EXPECT_TRUE(fresh.dictation_allowed());

  // A rotation the keychain cannot store: still signed in, not persisted.
  auto h = account::host(*g_app);
  auto [tokens, generation] = client()->current_tokens().value();
  auto rotated = client()->rotate_locked(*h, tokens.refresh_token, generation, std::nullopt);
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(client()->payload(), (account::AccountStatePayload{true, true, false}));
  EXPECT_TRUE(client()->dictation_allowed());

  // The old pair stays behind in the locked keyring: the next launch must
  // delete it rather than read it.
  EXPECT_EQ(account_store(), (Json{{"sign_out_pending", true}}));
}

// Signing out with the keyring still locked: signed out at once, the refresh
// token revoked, and the owed delete done by the next launch.
TEST(AccountDesktop, SignOutSurvivesALockedKeychainAndTheNextLaunchDeletes) {
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_command());
  lock_keyring();
  auto refresh = client()->current_tokens().value().first.refresh_token;
  EXPECT_EQ(call_from_main("account_sign_out"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(client()->payload().signed_in);
  EXPECT_EQ(account_store(), (Json{{"sign_out_pending", true}}));
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        for (auto& r : g_peer->log())
          if (r["path"] == "/api/v1/auth/logout" && r["body"].get<std::string>().find(refresh) != std::string::npos)
            return true;
        return false;
      },
      10s));

  std::string text = restart_executable("after-sign-out");
  EXPECT_NE(text.find("[account] launch restore: signed out"), std::string::npos) << text;
  EXPECT_EQ(account_store(), Json::object()) << "the delete succeeded and the flag is gone";
  expect_no_token_in(text);
  expect_no_token_in(log_text());
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--keyring"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  static test::ServicePeer peer(170);
  g_peer = &peer;
  ::setenv("QUOR_SERVICE_URL", peer.base().c_str(), 1);
  desktop::install_browser_stand_in();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(g_log);
  auto logger = std::make_shared<spdlog::logger>("quor", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);

  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, app.state()); };

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_account_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      (void)desktop::app::wait_for_rendered("main");
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { app::on_run_event(app, ev); });
  return result;
}
