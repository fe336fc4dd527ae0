// The real executable's tray on a private desktop: a StatusNotifierWatcher
// stand-in owns the watcher name on the session's bus, and everything about
// the item is read and clicked over D-Bus by a separate probe, as a panel
// would (tests/e2e/tray/sni_probe.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <thread>

#include "core/util/json.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/status_item.h"

extern char** environ;

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string dir() { return desktop::session_dir(); }
std::string script(const char* name) { return std::string(QUOR_SOURCE_DIR) + "/tests/e2e/tray/" + name; }

// The application, its output in a file, its exit status kept.
class App {
 public:
  App() {
    log_ = dir() + "/app.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string exe = QUOR_EXECUTABLE;
    char* argv[] = {exe.data(), nullptr};
    ::setenv("QUOR_LOG", "quor=info", 1);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~App() {
    if (pid_ > 0 && !exited(0ms)) {
      ::kill(pid_, SIGTERM);
      if (!exited(10s)) ::kill(pid_, SIGKILL), exited(5s);
    }
  }
  // Whether it ended within the time; its status then in status().
  bool exited(std::chrono::milliseconds within) {
    if (done_) return true;
    return desktop::wait_until(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
          done_ = true;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        within);
  }
  int status() const { return status_; }
  void terminate() { ::kill(pid_, SIGTERM); }
  std::string log() { return desktop::read_file(log_).value_or(""); }
  bool logged(const std::string& text, std::chrono::milliseconds within = 30s) {
    return desktop::wait_until([&] { return log().find(text) != std::string::npos; }, within);
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
  bool done_ = false;
  int status_ = -1;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Json probe(const std::string& args) {
  int status = 0;
  Json out = desktop::sni_probe(args, &status);
  EXPECT_EQ(status, 0) << args;
  return out;
}

void seed_settings(const Json& settings) {
  fs::path data = fs::path(dir()) / "data/com.vantor-voice.beta";
  fs::create_directories(data);
  std::ofstream(data / "settings.json") << settings.dump();
}

Json stored_settings() {
  auto text = desktop::read_file(dir() + "/data/com.vantor-voice.beta/settings.json");
  return text ? Json::parse(*text, nullptr, false) : Json();
}

std::vector<std::string> labels(const Json& node) {
  std::vector<std::string> out;
  for (const auto& c : node["children"]) {
    std::string l = c.value("type", "") == "separator" ? "---" : c.value("label", "");
    if (c.value("toggle-type", "") == "checkmark" && c.value("toggle-state", 0) == 1) l += " [x]";
    out.push_back(l);
  }
  return out;
}

const Json* find_label(const Json& node, const std::string& label) { return desktop::find_menu_label(node, label); }

class TrayDesktop : public ::testing::Test {
 protected:
  // The watcher's registrations ("ready", then "<bus name> <path>" lines).
  std::string items() { return desktop::read_file(dir() + "/items").value_or(""); }
  void start_watcher() {
    watcher_ = desktop::Child({"/usr/bin/python3", script("sni_watcher.py"), dir() + "/items"});
    ASSERT_TRUE(desktop::wait_until([&] { return items().find("ready") != std::string::npos; }, 10s));
  }
  // The registered item's bus name and object path.
  std::pair<std::string, std::string> registered_item() { return desktop::registered_status_item(dir() + "/items", 30s); }

  desktop::Child watcher_;
};

TEST_F(TrayDesktop, TheItemRegistersShowsItsMenuAndActsOnClicks) {
  seed_settings({{"schema_version", 20}, {"language", "en"}, {"language.favorites", {"en", "cs"}}});
  start_watcher();
  App app;
  auto [name, path] = registered_item();
  ASSERT_FALSE(name.empty()) << "no item registered\n" << app.log();

  Json props = probe("props " + name + " " + path);
  EXPECT_EQ(props.value("Id", ""), "main");
  EXPECT_EQ(props.value("Status", ""), "Active");
  EXPECT_EQ(props.value("Title", "").rfind("Vantor Vuzoz Beta — ", 0), 0u) << props.dump();
  // The icon is a 22 x 22 picture the panel can read.
  std::string icon = props.value("IconThemePath", "") + "/" + props.value("IconName", "") + ".png";
  EXPECT_EQ(desktop::sh("identify -format '%w %h' " + desktop::quote(icon)), "22 22") << icon;

  const std::string menu = props.value("Menu", "");
  ASSERT_FALSE(menu.empty());
  Json layout = probe("layout " + name + " " + menu);
  auto rows = labels(layout);
  ASSERT_EQ(rows.size(), 15u) << layout.dump();
  EXPECT_FALSE(layout["children"][0].value("enabled", true)) << "the status line";
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{"---", "Language", "Transcription", "---", "History…", "Snippets…",
                                      "Dictionary…", "Transforms…", "---", "Settings…", "Check for Updates…",
                                      "Share Feedback…", "---", "Quit Vantor Vuzoz Beta"}));
  EXPECT_EQ(labels(*find_label(layout, "Language")),
            (std::vector<std::string>{"English [x]", "Czech", "---", "Manage Languages…"}));
  EXPECT_EQ(labels(*find_label(layout, "Transcription")), (std::vector<std::string>{"On this computer [x]", "Cloud"}));
  EXPECT_TRUE(find_label(layout, "Quit Vantor Vuzoz Beta")->contains("shortcut"));

  // A language picked in the menu is stored, and the check mark moves.
  probe("click " + name + " " + menu + " " + std::to_string((*find_label(layout, "Czech"))["id"].get<int>()));
  EXPECT_TRUE(desktop::wait_until([] { return stored_settings().value("language", "") == "cs"; }, 10s));
  EXPECT_TRUE(desktop::wait_until(
      [&] {
        return labels(*find_label(probe("layout " + name + " " + menu), "Language")) ==
               std::vector<std::string>{"English", "Czech [x]", "---", "Manage Languages…"};
      },
      10s));

  // Quit ends the application with status 0.
  probe("click " + name + " " + menu + " " + std::to_string((*find_label(layout, "Quit Vantor Vuzoz Beta"))["id"].get<int>()));
  ASSERT_TRUE(app.exited(15s)) << app.log();
  EXPECT_EQ(app.status(), 0) << app.log();
}

TEST_F(TrayDesktop, WithoutAStatusIconHostStartUpCarriesOn) {
  App app;
  ASSERT_TRUE(app.logged("[setup] start-up complete")) << app.log();
  ASSERT_TRUE(app.logged("no status-icon host on the session bus", 10s)) << app.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(app.exited(0ms)) << app.log();
  EXPECT_EQ(count(app.log(), "no status-icon host"), 1u);
  EXPECT_EQ(app.log().find("tray icon unavailable"), std::string::npos) << app.log();
  app.terminate();
  ASSERT_TRUE(app.exited(15s));
  EXPECT_EQ(app.status(), 0) << app.log();
}

// Signed in, onboarding done and every permission granted (a sound source,
// toolkit accessibility on, an X display), on a desktop without a
// status-icon host: with no tray icon to reach the application by, the
// launch leaves the main window on screen, and its model status says that no
// model is ready (none can be downloaded here).
TEST_F(TrayDesktop, WithoutAStatusIconHostASignedInLaunchKeepsTheMainWindowUp) {
  seed_settings({{"schema_version", 20}, {"model", "tiny"}, {"onboarding.completed", true}});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const Json tokens{{"access_token", "access-at-launch"},
                    {"access_expires_at_ms", now + 3600000},
                    {"refresh_token", "refresh-at-launch"},
                    {"refresh_expires_at_ms", now + 86400000}};
  int status = 0;
  desktop::sh("printf %s " + desktop::quote(tokens.dump()) +
                  " | secret-tool store --label='Vantor Vuzoz Beta sign-in' service com.vantor-voice.beta account "
                  "platform-tokens",
              &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(desktop::sh("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
                        "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' 2>&1"),
            "()");
  auto main_visible = [] {
    return desktop::visible_main_window() != 0;
  };

  App app;
  ASSERT_TRUE(app.logged("[setup] start-up complete")) << app.log();
  ASSERT_TRUE(desktop::wait_until(main_visible, 30s)) << app.log();
  // The launch routing decides once the sign-in is restored: it hides the
  // main window, or says why it stays.
  const std::string stays = "[tray] no status-icon host shows the tray icon: the main window stays up";
  ASSERT_TRUE(desktop::wait_until([&] { return !main_visible() || app.log().find(stays) != std::string::npos; }, 60s))
      << app.log();
  EXPECT_TRUE(main_visible()) << "nothing of the application is left on screen\n" << app.log();
  EXPECT_NE(app.log().find(stays), std::string::npos) << app.log();
  EXPECT_TRUE(desktop::wait_until(
      [] {
        int found = 1;
        desktop::sh("/usr/bin/python3 " + desktop::quote(script("screen_text.py")) + " vantor-vuzoz 'Model unavailable'",
                    &found);
        return found == 0;
      },
      60s))
      << "the main window does not show the model's status";
  app.terminate();
  ASSERT_TRUE(app.exited(15s));
  EXPECT_EQ(app.status(), 0) << app.log();
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  // The sound server, the accessibility bus and the keyring: what a signed-in
  // launch with every permission granted needs.
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y", "--keyring"});
  return RUN_ALL_TESTS();
}
