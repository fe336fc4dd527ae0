// Update checks in the real main window (WebKitGTK) on a private desktop:
// this process runs the application's setup hook with the signed updater
// pointed at a loopback feed and a signer key made for the run. The banner
// offers what the feed names, skipping hides that version only, the Updates
// tab's "Check now" finds the next one and says why a missing feed failed,
// and an update signed by another key is refused with nothing installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/run.h"
#include "core/http/http.h"
#include "core/util/json.h"
#include "core/util/paths.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/browser_stand_in.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/peers/http_peer.h"
#include "support/temp_dir.h"
#include "updater/signed_updater.h"
#include "updater/signing.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::click;
using desktop::app::click_until;
using desktop::app::page;
using desktop::app::page_true;

shell::AppHandle* g_app = nullptr;
unsigned long g_window = 0;
test::HttpPeer* g_peer = nullptr;
std::filesystem::path g_repo;
std::string g_signature;
std::string g_foreign_signature;  // of the same file, by another key
std::filesystem::path g_install;

Json stored() {
  auto text = desktop::read_file((paths::data_dir() / "settings.json").string());
  if (!text) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return Json::object();
  }
}

void serve_feed(const std::string& version, const std::string& signature = g_signature) {
  Json f{{"version", version}, {"notes", "What’s new\n- Faster start\n- Fewer crashes"},
         {"platforms", {{updater::platform_key(), {{"url", g_peer->base() + "/app.tar.gz"}, {"signature", signature}}}}}};
  std::ofstream(g_repo / "latest.json") << f.dump();
}

std::string body_has(const std::string& text) { return "document.body.innerText.includes(" + Json(text).dump() + ")"; }

// The Updates tab's "Check now", pressed once, and the check it started run
// to its end: the feed was asked and the button is no longer busy. The page's
// line cannot tell that by itself (a skipped version leaves the line it had),
// and a press made again while the first is still on its way would land on
// what the first check put there ("Install …").
constexpr const char* kCheckButton = "[data-setting-id='version'] .setting-control button";
std::size_t feed_requests() {
  std::size_t n = 0;
  for (const auto& r : g_peer->log())
    if (r.value("path", "").find("/latest.json") != std::string::npos) ++n;
  return n;
}
bool check_now() {
  const std::size_t before = feed_requests();
  auto asked = [&] { return feed_requests() > before; };
  const std::string ready = std::string("[...document.querySelectorAll(") + Json(kCheckButton).dump() +
                            ")].some(b => b.textContent.trim() === 'Check now' && !b.disabled)";
  for (int attempt = 0; attempt < 4 && !asked(); ++attempt) {
    if (desktop::wait_until([&] { return page_true("main", ready); }, 10s)) click("main", kCheckButton);
    desktop::wait_until(asked, 8s);
  }
  return asked() && desktop::wait_until(
                        [] {
                          return page_true("main", std::string("!document.querySelector(") +
                                                       Json(std::string(kCheckButton) + "[aria-busy='true']").dump() +
                                                       ")");
                        },
                        30s);
}

void screenshot(const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/updates";
  std::filesystem::create_directories(dir);
  desktop::sh("import -window root " + desktop::quote(dir + "/" + name + ".png"));
}

TEST(UpdatesDesktop, TheBannerAndTheUpdatesTabFollowTheFeedAndAForeignSignatureIsRefused) {
  page("main", "location.hash = 'home'; return true;");
  ASSERT_TRUE(
      desktop::wait_until([] { return page_true("main", body_has("Vantor Vuzoz 0.9.0 is ready")); }, 10s))
      << "the check at page start found the feed's version";
  EXPECT_TRUE(page_true("main", body_has("2 changes.")));
  screenshot("desktop-banner");
  ASSERT_TRUE(click_until("main", "button[aria-label='Skip version 0.9.0']",
                          "!document.querySelector('[data-testid=update-banner]')"));
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("auto_update.skipped_version", "") == "0.9.0"; }, 30s))
      << stored().dump();

  // The Updates tab's check finds the skipped version nowhere, the next one at once.
  page("main", "location.hash = 'settings'; return true;");
  ASSERT_TRUE(desktop::wait_until(
      [] { return page_true("main", "document.querySelector('.settings-dialog')"); }, 30s));
  ASSERT_TRUE(click_until("main", "button.rail-item[data-page='updates']",
                          "document.querySelector(\"[data-setting-id='version']\")"));
  EXPECT_TRUE(page_true("main", body_has("Version 0.8.0-beta.137.1")));
  ASSERT_TRUE(check_now());
  EXPECT_TRUE(page_true("main", body_has("A banner appears when a new version is ready.")));
  serve_feed("0.9.1");
  ASSERT_TRUE(check_now());
  EXPECT_TRUE(page_true("main", body_has("0.9.1 is available.")));
  EXPECT_TRUE(page_true("main", body_has("Install 0.9.1")));
  screenshot("desktop-updates-tab");

  // A feed that is gone: the reason, marked as an alert.
  g_peer->set_default({{"status", 404}, {"body", "gone"}});
  page("main", "location.hash = 'home'; return true;");
  ASSERT_TRUE(click_until("main", "button[aria-label='Skip version 0.9.1']",
                          "!document.querySelector('[data-testid=update-banner]')"));
  page("main", "location.hash = 'settings'; return true;");
  ASSERT_TRUE(click_until("main", "button.rail-item[data-page='updates']",
                          "document.querySelector(\"[data-setting-id='version']\")"));
  ASSERT_TRUE(check_now());
  ASSERT_TRUE(page_true("main", "document.querySelector(\"[data-setting-id='version'] [role=alert]\")"));
  EXPECT_TRUE(page_true("main", body_has("Could not find a published stable update feed. Confirm the public "
                                         "updater metadata and assets are available.")));
  g_peer->reset();

  // An update signed by another key is downloaded, refused before it is
  // opened, and the installation folder holds nothing but the work folder.
  serve_feed("0.9.2", g_foreign_signature);
  ASSERT_TRUE(check_now());
  ASSERT_TRUE(page_true("main", body_has("Install 0.9.2")));
  ASSERT_TRUE(click_until("main", "[data-setting-id='version'] .setting-control button.primary",
                          body_has("The update downloaded, but its signature could not be verified.")));
  EXPECT_TRUE(page_true("main", "document.querySelector(\"[data-setting-id='version'] [role=alert]\")"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_install))
    left.push_back(std::filesystem::relative(e.path(), g_install).string());
  EXPECT_EQ(left, (std::vector<std::string>{".update", ".update/lock"}));
  screenshot("desktop-refused-signature");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y", "--keyring"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  desktop::start_sign_in_stand_ins();
  static test::TempDir repo;
  static test::TempDir install;
  static test::HttpPeer peer(repo.path(), 200);
  g_peer = &peer;
  g_repo = repo.path();
  std::ofstream(repo / "app.tar.gz") << "not installed by this test";
  const auto key = updater::generate_key_pair();
  g_signature = *updater::sign_file(repo / "app.tar.gz", key.secret);
  g_foreign_signature = *updater::sign_file(repo / "app.tar.gz", updater::generate_key_pair().secret);
  g_install = install.path();
  serve_feed("0.9.0");

  // As the application's own start does: ports and hooks before setup.
  app::install_hooks();
  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, app.state()); };
  // As in the application, the ports (whose threads read the environment)
  // come once the shell, which sets the web processes' environment, is made.
  cfg.primary_instance = [] { app::install_ports(); };
  // The application's updater, with this run's feed and key; an install
  // would go to a folder of its own, never over this test.
  const std::string pub = updater::public_key_setting(key.pub);
  cfg.updater_factory = [pub](const shell::UpdaterConfig&, const shell::SemVer& current) -> std::unique_ptr<shell::Updater> {
    shell::UpdaterConfig c{{g_peer->base() + "/latest.json"}, pub};
    return std::make_unique<updater::SignedUpdater>(c, current, install / "app", http::download_agent());
  };

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_updates_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      std::string why;
      if (!desktop::sign_in_to_the_workspace(
              [](const std::string& body) { return desktop::app::page("main", body); }, &why)) {
        std::fprintf(stderr, "no workspace after sign-in (%s)\n", why.c_str());
        app.exit(1);
        return;
      }
      (void)app.window_command("main", "show", Json::object());
      if (auto w = desktop::wait_for_main_window(10s)) {
        g_window = *w;
        desktop::app::set_click_window("main", g_window);
        desktop::activate(g_window);
        result = RUN_ALL_TESTS();
      } else {
        std::fprintf(stderr, "the main window did not appear\n");
      }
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
