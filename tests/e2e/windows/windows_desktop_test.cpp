// The window layer on a real (virtual) desktop: this process runs the whole
// application start-up (app::run on the GTK shell) with an empty home, and
// the tests look at its windows from outside with xprop, xwininfo and
// xdotool as any other X client would. The last step completes onboarding
// with a restart: the process re-executes itself and the new instance must
// come up again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "platform/linux/permissions_probe.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "ui/permissions/permissions.h"
#include "ui/windows/windows.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::invoke_from;
using desktop::app::page;

// A link the application ignores (agent links are off in this build).
constexpr const char* kLaunchLink = "vantor-beta://agent/reply?session=restart-test";

shell::AppHandle* g_app = nullptr;
std::string g_start_shot;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string session_dir() { return std::getenv("QUOR_SESSION_DIR"); }

std::string artefact_dir() {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/windows";
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs fn on the main thread and waits for its value.
template <typename F>
auto on_main(F fn) -> decltype(fn()) {
  using T = decltype(fn());
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  g_app->run_on_main([p, fn]() mutable {
    if constexpr (std::is_void_v<T>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  return f.get();
}

// Collects an event in a page (window.__got[event]).
void listen_in(const std::string& label, const std::string& event) {
  Json r = page(label, R"(
    window.__got = window.__got || {};
    window.__got[)" + Json(event).dump() + R"(] = [];
    if (!window.__hooked) {
      window.__hooked = true;
      const previous = window.__QUOR_IPC__;
      window.__QUOR_IPC__ = { event(m) { (window.__got[m.event] ||= []).push(m.payload); if (previous) previous.event(m); } };
    }
    return await window.webkit.messageHandlers.ipc.postMessage({ cmd: "plugin:event|listen", args: { event: )" +
                            Json(event).dump() + R"( } });)");
  if (r["ok"] != true) throw std::runtime_error("listen failed: " + r.dump());
}

Json got_in(const std::string& label, const std::string& event) {
  return page(label, "return (window.__got || {})[" + Json(event).dump() + "] || [];");
}

std::map<std::string, std::string> windows_by_role() {
  std::map<std::string, std::string> out;
  std::istringstream tree(run("xwininfo -root -tree"));
  std::string line;
  std::regex id_re(R"(^\s*(0x[0-9a-f]+) )");
  while (std::getline(tree, line)) {
    std::smatch m;
    if (line.find("(\"test_windows_desktop\"") == std::string::npos || !std::regex_search(line, m, id_re)) continue;
    std::string role = run("xprop -id " + m[1].str() + " WM_WINDOW_ROLE");
    auto q = role.find('"');
    if (q == std::string::npos) continue;
    out[role.substr(q + 1, role.rfind('"') - q - 1)] = m[1].str();
  }
  return out;
}

unsigned long active_window() {
  std::string v = run("xprop -root _NET_ACTIVE_WINDOW");
  auto p = v.find("# ");
  return p == std::string::npos ? 0 : std::stoul(v.substr(p + 2), nullptr, 16);
}

bool mapped(const std::string& id) { return run("xwininfo -id " + id).find("IsViewable") != std::string::npos; }

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  return desktop::wait_until(pred, timeout);
}

void screenshot(const std::string& id, const std::string& name) {
  std::this_thread::sleep_for(400ms);
  run("import -window " + id + " " + artefact_dir() + "/" + name + " 2>&1");
}

// A foreign application holding the focus.
struct Foreign {
  FILE* pipe = nullptr;
  unsigned long id = 0;
  explicit Foreign(const std::string& title, const std::string& mode = "accept", const std::string& out = "") {
    std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/e2e/windows/drop_target.py";
    pipe = ::popen(("exec /usr/bin/python3 " + script + " '" + (out.empty() ? session_dir() + "/drop" : out) +
                    "' '" + title + "' " + mode)
                       .c_str(),
                   "r");
    char line[64] = {};
    if (pipe) std::fgets(line, sizeof line, pipe);
    wait_for([&] { return !run("xdotool search --onlyvisible --name '^" + title + "$'").empty(); });
    std::string found = run("xdotool search --onlyvisible --name '^" + title + "$' | head -n1");
    id = found.empty() ? 0 : std::stoul(found);
  }
  void focus() {
    desktop::activate(id);
  }
  ~Foreign() {
    if (id) run("xdotool windowclose " + std::to_string(id) + " 2>/dev/null || xdotool windowkill " + std::to_string(id));
    if (pipe) ::pclose(pipe);
  }
};

TEST(WindowsDesktop, FirstStartSignedOutShowsTheMainWindowInFront) {
  auto ids = windows_by_role();
  ASSERT_EQ(ids.size(), 5u);
  // Nothing is signed in with an empty home: no account job hides the main
  // window, it stays up with the sign-in gate; onboarding stays hidden.
  EXPECT_TRUE(mapped(ids["main"]));
  for (const char* l : {"overlay", "transform-preview", "agent-reply", "onboarding"}) EXPECT_FALSE(mapped(ids[l])) << l;
  EXPECT_TRUE(wait_for([&] { return active_window() == std::stoul(ids["main"], nullptr, 16); }));
  EXPECT_NE(run("xprop -id " + ids["main"] + " _NET_WM_NAME").find("\"Vantor Vuzoz Beta\""), std::string::npos);
  EXPECT_NE(run("xprop -id " + ids["onboarding"] + " _NET_WM_NAME").find("\"Welcome to Vantor Vuzoz Beta\""),
            std::string::npos);
  // GTK hands the window manager the sizes it scales the 512 x 512 image to.
  EXPECT_NE(run("xprop -id " + ids["main"] + " _NET_WM_ICON | head -c 300").find("Icon ("), std::string::npos)
      << "the application icon is set on ready: " << run("xprop -id " + ids["main"] + " | grep -v '^\\s' | head -c 3000");
  EXPECT_TRUE(std::filesystem::exists(g_start_shot));
  std::string comm = run("cat /proc/" + std::to_string(::getpid()) + "/comm");
  EXPECT_EQ(comm, "Vantor Vuzoz Be");
}

TEST(WindowsDesktop, PanelsCarryTheirHintsAndNeverTakeTheFocus) {
  auto ids = windows_by_role();
  Foreign other("Foreign app");
  other.focus();
  ASSERT_EQ(active_window(), other.id);
  for (const char* l : {"overlay", "transform-preview", "agent-reply"})
    on_main([l] { windows::show_window(*g_app, l, false); });
  // Read once the window manager has taken each in.
  for (const char* l : {"overlay", "transform-preview", "agent-reply"})
    EXPECT_TRUE(wait_for([&] { return mapped(ids[l]) && desktop::managed(ids[l]); })) << l;
  struct Want {
    const char* label;
    bool input;
  };
  for (const auto& w : {Want{"overlay", false}, Want{"transform-preview", false}, Want{"agent-reply", true}}) {
    SCOPED_TRACE(w.label);
    const std::string& id = ids[w.label];
    EXPECT_TRUE(mapped(id));
    std::string props = run("xprop -id " + id + " _NET_WM_STATE _NET_WM_WINDOW_TYPE _NET_WM_DESKTOP WM_HINTS");
    // On every workspace: the window manager keeps it on desktop 0xFFFFFFFF.
    for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_WINDOW_TYPE_UTILITY"})
      EXPECT_NE(props.find(hint), std::string::npos) << hint << "\n" << props;
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;
    EXPECT_EQ(props.find("accepts input or input focus: False") == std::string::npos, w.input) << props;
  }
  screenshot("root", "panels.png");
  EXPECT_EQ(active_window(), other.id) << "showing panels took the focus";
  for (const char* l : {"overlay", "transform-preview", "agent-reply"})
    ASSERT_TRUE(g_app->window_command(l, "hide", Json::object()));
}

TEST(WindowsDesktop, PassiveShowLeavesTheActiveWindowActiveShowMovesIt) {
  auto ids = windows_by_role();
  ASSERT_TRUE(g_app->window_command("main", "hide", Json::object()));
  Foreign other("Foreign editor");
  other.focus();
  ASSERT_EQ(active_window(), other.id);
  // A passive show asks whether one of our windows has the focus, which the
  // toolkit learns from the server's focus events: on a loaded machine those
  // may still be queued when the server already reports the other window.
  ASSERT_TRUE(wait_for([] {
    return on_main([] {
      for (const char* l : {"main", "overlay", "transform-preview", "agent-reply", "onboarding"}) {
        auto f = g_app->window_command(l, "is_focused", Json::object());
        if (f && f->is_boolean() && f->get<bool>()) return false;
      }
      return true;
    });
  })) << "the application still counts itself active";
  on_main([] { windows::show_window(*g_app, "main", true); });
  ASSERT_TRUE(wait_for([&] { return mapped(ids["main"]) && desktop::managed(ids["main"]); }));
  EXPECT_EQ(active_window(), other.id) << "a passive show took the focus";

  on_main([] { windows::show_window(*g_app, "main", false); });
  EXPECT_TRUE(wait_for([&] { return active_window() == std::stoul(ids["main"], nullptr, 16); }))
      << "an active show brings the main window to the front";
}

TEST(WindowsDesktop, EachChromeModeIsAppliedAndReadBack) {
  auto ids = windows_by_role();
  struct Case {
    const char* mode;
    bool dark;
    Json background;
  };
  for (const auto& c : {Case{"new", false, {248, 247, 244, 255}}, Case{"draft", true, {17, 34, 44, 255}},
                        Case{"clear", false, {0, 0, 0, 0}}, Case{"new", false, {248, 247, 244, 255}}}) {
    SCOPED_TRACE(c.mode);
    Json r = invoke_from("main", "set_window_chrome", {{"mode", c.mode}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    auto chrome = g_app->window_command("main", "chrome", Json::object());
    ASSERT_TRUE(chrome) << chrome.error();
    EXPECT_EQ((*chrome)["view_background"], c.background);
    EXPECT_EQ((*chrome)["dark"], c.dark);
    // The property reaches the X server a moment after the call answers.
    std::string variant;
    EXPECT_TRUE(wait_for([&] {
      variant = run("xprop -id " + ids["main"] + " _GTK_THEME_VARIANT");
      return (variant.find("\"dark\"") != std::string::npos) == c.dark;
    })) << variant;
    screenshot(ids["main"], std::string("chrome-") + c.mode + ".png");
  }
  Json bad = invoke_from("main", "set_window_chrome", {{"mode", "sepia"}});
  EXPECT_EQ(bad["ok"], false);
}

// Each check answers the probe's last reading and asks it for a new one, so
// a change shows on a check made after the reading that saw it, as the
// onboarding page's polls see it.
Json permissions_once(const std::string& key, const std::string& want) {
  Json got;
  desktop::wait_until(
      [&] {
        got = invoke_from("onboarding", "check_permissions")["value"];
        return got[key] == want;
      },
      20s);
  return got;
}

TEST(WindowsDesktop, RoutingAfterSignInAndMainNavigate) {
  auto ids = windows_by_role();
  // The account's gate, open: as after a sign-in.
  windows::hooks().dictation_allowed = [](AppState&) { return true; };
  on_main([] { windows::route_after_sign_in(*g_app, false); });
  EXPECT_TRUE(wait_for([&] { return mapped(ids["onboarding"]) && !mapped(ids["main"]); }))
      << "onboarding not completed: onboarding instead of the main window";
  screenshot(ids["onboarding"], "onboarding-after-sign-in.png");

  // Onboarding done and every permission there: the main window at a section.
  listen_in("main", "main-navigate");
  Json perms = invoke_from("onboarding", "request_accessibility_permission");
  ASSERT_EQ(perms["ok"], true);
  permissions_once("accessibility", "granted");
  Json done = invoke_from("onboarding", "complete_onboarding", {{"restart", false}});
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_TRUE(wait_for([&] { return mapped(ids["main"]) && !mapped(ids["onboarding"]); }));
  on_main([] { windows::show_main_section_for(*g_app, "history", false); });
  EXPECT_TRUE(wait_for([&] { return got_in("main", "main-navigate").size() == 2; }));
  EXPECT_EQ(got_in("main", "main-navigate"), (Json{"home", "history"}));
  windows::hooks().dictation_allowed = nullptr;
}

TEST(WindowsDesktop, PermissionProbesFollowTheSession) {
  // With the accessibility switch on (turned on by the request above or here).
  ASSERT_EQ(invoke_from("onboarding", "request_accessibility_permission")["ok"], true);
  Json all = permissions_once("accessibility", "granted");
  EXPECT_EQ(all, (Json{{"microphone", "granted"}, {"accessibility", "granted"}, {"input_monitoring", "granted"}}))
      << all.dump();

  // Toolkit accessibility switched off: denied.
  run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method "
      "org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<false>'");
  EXPECT_EQ(permissions_once("accessibility", "denied")["accessibility"], "denied");
  Json refused = invoke_from("onboarding", "complete_onboarding", {{"restart", false}});
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "Required permissions are not granted yet."}}));
  ASSERT_EQ(invoke_from("onboarding", "request_accessibility_permission")["ok"], true);
  EXPECT_EQ(permissions_once("accessibility", "granted")["accessibility"], "granted");

  // Only the monitor of an output left: no microphone. The sound server
  // connection the probe keeps sees the sources as they are now.
  std::string module = run("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  ASSERT_FALSE(module.empty());
  run("pactl unload-module " + module);
  EXPECT_EQ(permissions_once("microphone", "denied")["microphone"], "denied");
  run("pactl load-module module-remap-source master=vmic_sink.monitor source_name=vmic >/dev/null");
  EXPECT_EQ(permissions_once("microphone", "granted")["microphone"], "granted");

  // The session's probe of its own, without what it keeps connected: no
  // audio server to reach is undetermined, no X display is denied.
  {
    std::string old = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    ::setenv("PULSE_SERVER", ("unix:" + session_dir() + "/no-such-socket").c_str(), 1);
    EXPECT_EQ(platform::linux_desktop::make_permissions_probe()->microphone(), platform::ProbeAnswer::NotDetermined);
    if (old.empty())
      ::unsetenv("PULSE_SERVER");
    else
      ::setenv("PULSE_SERVER", old.c_str(), 1);
  }
  {
    std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    EXPECT_EQ(platform::linux_desktop::make_permissions_probe()->input_monitoring(), platform::ProbeAnswer::Denied);
    ::setenv("DISPLAY", display.c_str(), 1);
  }
}

struct Drag {
  Json region{{"x", 40}, {"y", 200}, {"width", 160}, {"height", 64}};
  // Installs the target in the visible onboarding window and drags from its
  // middle onto the window `to` with the real pointer.
  void run_to(unsigned long to, const std::string& onboarding_id) {
    Json r = invoke_from("onboarding", "set_onboarding_app_drag_region", {{"region", region}});
    if (r["ok"] != true) throw std::runtime_error(r.dump());
    std::string geo = run("xdotool getwindowgeometry --shell " + onboarding_id);
    int x = std::stoi(geo.substr(geo.find("X=") + 2)), y = std::stoi(geo.substr(geo.find("Y=") + 2));
    std::string tgeo = run("xdotool getwindowgeometry --shell " + std::to_string(to));
    int tx = std::stoi(tgeo.substr(tgeo.find("X=") + 2)) + 100, ty = std::stoi(tgeo.substr(tgeo.find("Y=") + 2)) + 100;
    int sx = x + 40 + 80, sy = y + 200 + 32;
    run("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) + " mousedown 1");
    for (int i = 1; i <= 12; ++i) {
      int px = sx + (tx - sx) * i / 12, py = sy + (ty - sy) * i / 12;
      run("xdotool mousemove --sync " + std::to_string(px) + " " + std::to_string(py));
      std::this_thread::sleep_for(40ms);
    }
    // The drop target answers the last position before the button goes up.
    std::this_thread::sleep_for(500ms);
    run("xdotool mouseup 1");
  }
};

TEST(WindowsDesktop, DraggingTheAppDeliversItsDesktopEntry) {
  auto ids = windows_by_role();
  // The entry that makes this build an installed application.
  std::string apps = std::string(std::getenv("XDG_DATA_HOME")) + "/applications";
  std::filesystem::create_directories(apps);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::ofstream(apps + "/com.vantor-voice.beta.desktop")
      << "[Desktop Entry]\nType=Application\nName=Vantor Vuzoz Beta\nExec=\"" << self << "\" %u\n";

  on_main([] { windows::show_window(*g_app, "onboarding", false); });
  ASSERT_TRUE(wait_for([&] { return mapped(ids["onboarding"]); }));
  listen_in("onboarding", "onboarding-app-drag-ended");

  std::string drop = session_dir() + "/accepted";
  {
    Foreign accept("Drop here", "accept", drop);
    Drag().run_to(accept.id, ids["onboarding"]);
    EXPECT_TRUE(wait_for([&] { return got_in("onboarding", "onboarding-app-drag-ended").size() == 1; }));
    EXPECT_EQ(got_in("onboarding", "onboarding-app-drag-ended"), Json::array({true}));
    std::ifstream in(drop);
    std::string uri((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(uri, "file://" + apps + "/com.vantor-voice.beta.desktop");
  }
  {
    Foreign refuse("No drops", "refuse", session_dir() + "/refused");
    Drag().run_to(refuse.id, ids["onboarding"]);
    EXPECT_TRUE(wait_for([&] { return got_in("onboarding", "onboarding-app-drag-ended").size() == 2; }));
    EXPECT_EQ(got_in("onboarding", "onboarding-app-drag-ended"), Json::array({true, false}));
    EXPECT_FALSE(std::filesystem::exists(session_dir() + "/refused"));
  }
  // Removed: a press on the former rectangle reaches the page again.
  EXPECT_EQ(invoke_from("onboarding", "set_onboarding_app_drag_region", {{"region", nullptr}})["ok"], true);
  EXPECT_EQ(invoke_from("main", "set_onboarding_app_drag_region", {{"region", nullptr}}),
            (Json{{"ok", false}, {"error", "app dragging is only available in onboarding"}}));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  using namespace quor;

  // The instance the restart started: it must come up with onboarding done,
  // and without the link the first instance was started with (that one
  // handled it), so it reads its own command line.
  if (const char* result = std::getenv("QUOR_TEST_RESTART_RESULT")) {
    static int outcome = 1;
    int before = std::atoi(result);
    ::unsetenv("QUOR_TEST_RESTART_RESULT");
    shell::gtk::GtkShellOptions options;
    options.after_setup = [before](shell::AppHandle& app) {
      bool completed = windows::is_onboarding_completed(app);
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto launch = app.deep_links() ? app.deep_links()->get_current() : Result<std::optional<std::vector<std::string>>>(err("none"));
      const bool link_again = cmdline.find(kLaunchLink) != std::string::npos || !launch ||
                              (launch.value() && !launch.value()->empty());
      std::printf("restarted instance is up (onboarding completed: %s, launched with the first instance's link: %s)\n",
                  completed ? "yes" : "no", link_again ? "yes" : "no");
      outcome = completed && !link_again ? before : 1;
      app.exit(outcome);
    };
    app::run(shell::gtk::make_gtk_shell(options));
    return outcome;
  }

  // A stand-in for the desktop's settings tools.
  std::string bin = std::string(std::getenv("QUOR_SESSION_DIR")) + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"gnome-control-center", "pavucontrol", "xdg-open"}) {
    std::ofstream(bin + "/" + tool) << "#!/bin/sh\necho \"$0 $*\" >> \"$QUOR_SESSION_DIR/opened\"\n";
    std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
  }
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  // Started from a link, as a click on one starts the application.
  options.argv = {"test_windows_desktop", kLaunchLink};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      for (const char* label : {"main", "onboarding"}) {
        (void)desktop::app::wait_for_rendered(label);
      }
      auto ids = windows_by_role();
      g_start_shot = artefact_dir() + "/first-start-main.png";
      screenshot(ids["main"], "first-start-main.png");
      result = RUN_ALL_TESTS();
      // Onboarding completed (above) with a restart: the process re-executes.
      ::setenv("QUOR_TEST_RESTART_RESULT", std::to_string(result).c_str(), 1);
      windows::hooks().dictation_allowed = nullptr;
      Json r;
      try {
        // Every permission there (the accessibility switch on), then finish
        // once a check has seen it, as the page finishes only then.
        invoke_from("onboarding", "request_accessibility_permission");
        permissions_once("accessibility", "granted");
        r = invoke_from("onboarding", "complete_onboarding", {{"restart", true}});
      } catch (const std::exception& e) {
        r = Json{{"ok", false}, {"error", e.what()}};
      }
      if (r["ok"] != true) {
        std::fprintf(stderr, "restart refused: %s\n", r.dump().c_str());
        ::unsetenv("QUOR_TEST_RESTART_RESULT");
        app.exit(1);
      }
    }).detach();
  };
  int code = app::run(shell::gtk::make_gtk_shell(options));
  // Only reached when the restart did not happen.
  return code != 0 ? code : 1;
}
