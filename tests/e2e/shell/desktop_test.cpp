// The shell on a real (virtual) desktop: this process is the application's
// primary instance; the tests run on a worker thread while the GTK loop runs
// on the main thread, and look at the windows from outside with xprop and
// xwininfo as any other X client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "core/deep_link/deep_link.h"
#include "core/ipc/ipc.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/session_main.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::invoke_from;
using desktop::app::page;

shell::AppHandle* g_app = nullptr;
std::atomic<int> g_echo_calls{0};
std::mutex g_links_mu;
std::vector<auth_deeplink::AuthDeepLink> g_links;
Json g_seen_by_setup;  // what the setup hook found: label → visible
std::mutex g_events_mu;
std::vector<shell::RunEventKind> g_run_events;
std::ostringstream g_log;
std::mutex g_log_mu;

std::string log_text() {
  std::lock_guard lk(g_log_mu);
  return g_log.str();
}

std::size_t count_in(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

ipc::FeatureIpc e2e_bundle() {
  ipc::BundleBuilder b;
  b.command<std::string>("e2e_echo", {"textValue"}, "string", [](ipc::Call& c, std::string text) -> Result<Json> {
    ++g_echo_calls;
    return Json{{"text", text}, {"window", c.window()}};
  });
  b.command<>("e2e_async", {}, "string", [](ipc::Call&) -> Result<Json> { return Json("from the pool"); },
              ipc::Mode::Async);
  return b.build();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// X window ids of this process's top-level windows by role (= label).
std::map<std::string, std::string> windows_by_role(const std::string& wm_class) {
  std::map<std::string, std::string> out;
  std::istringstream tree(run("xwininfo -root -tree"));
  std::string line;
  std::regex id_re(R"(^\s*(0x[0-9a-f]+) )");
  while (std::getline(tree, line)) {
    std::smatch m;
    if (line.find("(\"" + wm_class + "\"") == std::string::npos || !std::regex_search(line, m, id_re)) continue;
    std::string role = run("xprop -id " + m[1].str() + " WM_WINDOW_ROLE");
    auto q = role.find('"');
    if (q == std::string::npos) continue;
    out[role.substr(q + 1, role.rfind('"') - q - 1)] = m[1].str();
  }
  return out;
}

std::string artefact_dir() {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/shell";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(Desktop, EveryWindowExistsHiddenBeforeTheSetupHookRuns) {
  EXPECT_EQ(g_seen_by_setup, (Json{{"main", false}, {"overlay", false}, {"transform-preview", false},
                                   {"agent-reply", false}, {"onboarding", false}}));
}

TEST(Desktop, FiveHiddenWindowsWithTheirSizesAndFlags) {
  auto ids = windows_by_role("test_shell_desktop");
  ASSERT_EQ(ids.size(), 5u);
  struct Want {
    const char* label;
    int w, h;
    bool above, input;
  };
  const Want wants[] = {{"main", 1180, 760, false, true},
                        {"overlay", 150, 42, true, false},
                        {"transform-preview", 560, 320, true, false},
                        {"agent-reply", 560, 560, true, true},
                        {"onboarding", 480, 640, false, true}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.label);
    std::string info = run("xwininfo -id " + ids[w.label]);
    EXPECT_NE(info.find("Map State: IsUnMapped"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: " + std::to_string(w.w)), std::string::npos) << info;
    EXPECT_NE(info.find("Height: " + std::to_string(w.h)), std::string::npos) << info;
  }
  // Show them to let the window manager apply what the flags ask for: each
  // is shown and managed (the manager gives it its desktop) before it is read.
  for (const auto& w : wants) ASSERT_TRUE(g_app->window_command(w.label, "show", Json::object()));
  for (const auto& w : wants)
    EXPECT_TRUE(desktop::wait_until([&] {
      return run("xwininfo -id " + ids[w.label]).find("IsViewable") != std::string::npos && desktop::managed(ids[w.label]);
    }, 30s)) << w.label;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.label);
    std::string props = run("xprop -id " + ids[w.label] + " _NET_WM_STATE WM_HINTS WM_NORMAL_HINTS _MOTIF_WM_HINTS");
    EXPECT_EQ(props.find("_NET_WM_STATE_ABOVE") != std::string::npos, w.above) << props;
    EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos, w.above) << props;
    EXPECT_EQ(props.find("accepts input or input focus: False") == std::string::npos, w.input) << props;
  }
  std::string main_hints = run("xprop -id " + ids["main"] + " WM_NORMAL_HINTS");
  EXPECT_NE(main_hints.find("minimum size: 960 by 620"), std::string::npos) << main_hints;
  std::string overlay_hints = run("xprop -id " + ids["overlay"] + " WM_NORMAL_HINTS");
  EXPECT_NE(overlay_hints.find("minimum size: 150 by 42"), std::string::npos) << overlay_hints;
  EXPECT_NE(overlay_hints.find("maximum size: 150 by 42"), std::string::npos) << "not resizable: " << overlay_hints;
  for (const auto& w : wants)
    if (std::string(w.label) != "main") ASSERT_TRUE(g_app->window_command(w.label, "hide", Json::object()));

  // The main window's screenshot, kept for people to look at, once the
  // others are gone from in front of it.
  EXPECT_TRUE(desktop::wait_until([&] {
    for (const auto& w : wants)
      if (std::string(w.label) != "main" && run("xwininfo -id " + ids[w.label]).find("IsUnMapped") == std::string::npos)
        return false;
    return true;
  }, 30s));
  std::string shot = artefact_dir() + "/main-window.png";
  run("import -window " + ids["main"] + " " + shot + " 2>&1");
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  ASSERT_TRUE(g_app->window_command("main", "hide", Json::object()));
}

TEST(Desktop, MainPageComesFromTheExecutableWithItsPolicy) {
  Json r = page("main", R"(
    const res = await fetch(location.href);
    return { url: location.href, title: document.title, csp: res.headers.get("content-security-policy"),
             identity: document.querySelector("[data-window]")?.dataset.window ?? null };)");
  EXPECT_EQ(r["url"], "app://localhost/index.html");
  EXPECT_EQ(r["title"], "Vantor Vuzoz");
  EXPECT_EQ(r["identity"], "main");
  ASSERT_TRUE(r["csp"].is_string()) << r.dump();
  std::string csp = r["csp"];
  EXPECT_EQ(csp.rfind("default-src 'self'; base-uri 'self'; frame-ancestors 'none'", 0), 0u) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
}

TEST(Desktop, InlineScriptsAreBlocked) {
  Json r = page("main", R"(
    window.__inlineRan = false;
    let violated = false;
    document.addEventListener("securitypolicyviolation", () => { violated = true; });
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.body.appendChild(s);
    await new Promise((ok) => setTimeout(ok, 100));
    return { ran: window.__inlineRan, violated };)");
  EXPECT_EQ(r["ran"], false);
  EXPECT_EQ(r["violated"], true);
}

TEST(Desktop, PageCallsGetTheirAnswers) {
  Json echo = invoke_from("overlay", "e2e_echo", {{"textValue", "grüße \"x\""}});
  EXPECT_EQ(echo, (Json{{"ok", true}, {"value", {{"text", "grüße \"x\""}, {"window", "overlay"}}}}));
  EXPECT_EQ(invoke_from("main", "e2e_echo_"),
            (Json{{"ok", false}, {"error", "Command e2e_echo_ not found"}}));
  EXPECT_EQ(invoke_from("main", "e2e_async"), (Json{{"ok", true}, {"value", "from the pool"}}));
  EXPECT_EQ(invoke_from("overlay", "plugin:window|show", {{"label", "main"}}),
            (Json{{"ok", false}, {"error", "Command window|show not allowed by ACL"}}));
  EXPECT_EQ(invoke_from("main", "plugin:app|version"), (Json{{"ok", true}, {"value", "0.8.0-beta.137.1"}}));
}

TEST(Desktop, EventsReachAllWindowsOrOneLabel) {
  const std::vector<std::string> labels{"main", "overlay", "transform-preview", "agent-reply", "onboarding"};
  for (const auto& l : labels) {
    Json r = page(l, R"(
      window.__got = [];
      const previous = window.__QUOR_IPC__;
      window.__QUOR_IPC__ = { event(m) { window.__got.push(m); if (previous) previous.event(m); } };
      return await window.webkit.messageHandlers.ipc.postMessage({ cmd: "plugin:event|listen", args: { event: "e2e-event" } });)");
    ASSERT_EQ(r["ok"], true) << l << r.dump();
  }
  ASSERT_TRUE(g_app->emit("e2e-event", Json{{"n", 1}}));
  ASSERT_TRUE(g_app->emit_to("overlay", "e2e-event", Json{{"n", 2}}));
  // A last event to all: each window gets its events in order, so once it has
  // this one, one for it alone would have come before.
  ASSERT_TRUE(g_app->emit("e2e-event", Json{{"n", 3}}));
  auto event = [](int n) { return Json{{"event", "e2e-event"}, {"payload", {{"n", n}}}}; };
  for (const auto& l : labels) {
    Json want = Json::array({event(1)});
    if (l == "overlay") want.push_back(event(2));
    want.push_back(event(3));
    Json got;
    desktop::wait_until([&] {
      got = page(l, "return window.__got;");
      return got.is_array() && !got.empty() && got.back() == event(3);
    }, 5s);
    EXPECT_EQ(got, want) << l;
  }
}

TEST(Desktop, AForeignPageGetsNoAnswer) {
  int before = g_echo_calls;
  std::promise<bool> loaded;
  g_app->run_on_main([&] {
    loaded.set_value(shell::gtk::load_foreign_html(*g_app, "agent-reply", "<html><body>elsewhere</body></html>"));
  });
  ASSERT_TRUE(loaded.get_future().get());
  // A script sent while the page is being replaced may go unanswered: each
  // ask is given a few seconds.
  ASSERT_TRUE(desktop::wait_until([] {
    try {
      return page("agent-reply", "return location.href;", 5s) == "about:blank";
    } catch (const std::exception&) {
      return false;
    }
  }, 10s));
  const std::string dropped = "[shell] dropped a call from a page outside the application origin (window agent-reply)";
  const std::size_t dropped_before = count_in(log_text(), dropped);
  Json r = page("agent-reply", R"(
    window.__result = { answered: false };
    window.webkit.messageHandlers.ipc.postMessage({ cmd: "e2e_echo", args: { textValue: "x" } })
      .then((v) => { window.__result = { answered: v !== undefined && v !== null, v }; },
            (e) => { window.__result = { answered: false, rejected: String(e) }; });
    return location.href;)");
  EXPECT_EQ(r, "about:blank");
  // The core has had the call (and dropped it) once it says so; an answer
  // would have been given there.
  ASSERT_TRUE(desktop::wait_until([&] { return count_in(log_text(), dropped) > dropped_before; }, 10s)) << log_text();
  Json result = page("agent-reply", "return window.__result;");
  EXPECT_EQ(result["answered"], false) << result.dump();
  EXPECT_EQ(g_echo_calls, before);
}

TEST(Desktop, NavigationAwayFromTheAppIsRefused) {
  // A local file (the engine refuses it by itself), then a web page by
  // script, which the shell refuses and says so: once it has, the first is
  // long decided, and the page is the one that asked.
  const std::string refused = "[shell] refused a navigation of window onboarding outside the application origin";
  const std::size_t refused_before = count_in(log_text(), refused);
  page("onboarding", R"(window.__stayed = true; location.href = "file:///etc/hostname"; return 1;)");
  page("onboarding", R"(location.href = "https://example.invalid/elsewhere"; return 1;)");
  ASSERT_TRUE(desktop::wait_until([&] { return count_in(log_text(), refused) > refused_before; }, 10s));
  EXPECT_EQ(page("onboarding", "return [location.href, window.__stayed === true];"),
            (Json{"app://localhost/onboarding.html", true}));
}

TEST(Desktop, WebLinksOpenInTheSystemBrowser) {
  std::string record = std::string(std::getenv("QUOR_SESSION_DIR")) + "/xdg-open.args";
  // A descriptor this process holds without close-on-exec must not reach the opener.
  int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  page("onboarding", R"(
    const a = document.createElement("a");
    a.href = "https://example.invalid/help?x=1";
    document.body.appendChild(a);
    a.click();
    return 1;)");
  std::string args;
  desktop::wait_until([&] {
    std::ifstream in(record);
    std::getline(in, args);
    return !args.empty();
  }, 10s);
  EXPECT_EQ(args, "https://example.invalid/help?x=1");
  // The link was refused to the page before it was handed on.
  EXPECT_EQ(page("onboarding", "return location.href;"), "app://localhost/onboarding.html");
  // "lr-x------ 1 user user 64 Dec 16 03:37 10 -> /tmp/.../bin/xdg-open"
  const std::string session = std::getenv("QUOR_SESSION_DIR");
  std::ifstream fds(session + "/xdg-open.fds");
  std::string handed;
  for (std::string line; std::getline(fds, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto sp = line.rfind(' ', arrow - 1);
    int fd = std::atoi(line.substr(sp + 1, arrow - sp - 1).c_str());
    // The shell keeps its script and a saved standard output above 9; the
    // descriptor held here points at /dev/null.
    if (fd > 2 && line.substr(arrow + 4) == "/dev/null") handed += line.substr(sp + 1) + "; ";
  }
  EXPECT_EQ(handed, "") << "descriptor " << held << " reached the opener";
  ::close(held);
}

TEST(Desktop, SecondLaunchHandsItsLinkToThisInstanceAndExits) {
  std::string out = run(std::string("QUOR_LOG=quor=debug timeout 20 ") + QUOR_EXECUTABLE +
                        " 'vantor-beta://auth-callback?code=a&state=b' 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  desktop::wait_until([] {
    std::lock_guard lk(g_links_mu);
    return !g_links.empty();
  }, 5s);
  std::lock_guard lk(g_links_mu);
  ASSERT_EQ(g_links.size(), 1u);
  EXPECT_EQ(g_links[0], auth_deeplink::AuthDeepLink(auth_deeplink::AuthCallback{"a", "b"}));
  EXPECT_EQ(out.find("code=a"), std::string::npos) << out;
  EXPECT_EQ(log_text().find("code=a"), std::string::npos);
}

TEST(Desktop, APlainSecondLaunchReopensThisInstance) {
  std::string out = run(std::string("timeout 20 ") + QUOR_EXECUTABLE + " 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_TRUE(desktop::wait_until([] {
    std::lock_guard lk(g_events_mu);
    return std::count(g_run_events.begin(), g_run_events.end(), shell::RunEventKind::Reopen) == 1;
  }, 30s));
}

TEST(Desktop, SaveDialogAnswersAWaitingWorker) {
  // ASCII only: xdotool types other characters by remapping a key, which
  // drops characters when the machine is busy.
  std::string target = std::string(std::getenv("QUOR_SESSION_DIR")) + "/home/export-notes.json";
  auto answer = std::async(std::launch::async, [] {
    shell::FileDialogRequest r;
    r.title = "Export history";
    r.file_name = "history.json";
    r.filters = {{"JSON", {"json"}}};
    return g_app->save_file_dialog(r);
  });
  ASSERT_TRUE(desktop::wait_for_window("Export history", 5s));
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "the worker waits for the user";
  std::string win = run("xdotool search --onlyvisible --name 'Export history' | head -n1");
  win.erase(win.find_last_not_of("\n") + 1);
  run("xdotool windowfocus --sync " + win + " key ctrl+a && xdotool type --delay 5 '" + target +
      "' && xdotool key Return");
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value());
  EXPECT_EQ(r.value()->path, target);
}

// The real executable in a bus of its own (so it is its own primary):
// started, found with its main window up and the four others hidden, then
// sent SIGTERM twice.
TEST(Desktop, ExecutableStartsAndSigtermShutsDownOnce) {
  std::string dir = artefact_dir();
  std::string pidfile = dir + "/app.pid", logfile = dir + "/app.log";
  // A log left by an earlier run would read as this start's.
  std::filesystem::remove(pidfile);
  std::filesystem::remove(logfile);
  // A bus of its own, so that the second instance does not hand over to
  // this process's; it activates nothing, since the desktop portal that GTK
  // asks at start would there wait 25 s for a keyring that cannot start.
  std::string bus_config = dir + "/bus.conf";
  std::ofstream(bus_config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::string cmd = "QUOR_LOG=quor=info dbus-run-session --config-file=" + bus_config + " -- sh -c 'echo $$ > " +
                    pidfile + "; exec " + QUOR_EXECUTABLE + "' > " + logfile + " 2>&1; echo $?";
  auto status = std::async(std::launch::async, [cmd] { return run(cmd); });
  auto log_text = [&] {
    std::ifstream in(logfile);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto pid_of_app = [&] {
    std::ifstream pf(pidfile);
    int pid = 0;
    pf >> pid;
    return pid;
  };
  // However the test ends, the instance goes with it: a failed assertion
  // otherwise leaves the future's destructor waiting for it until ctest's
  // time-out.
  struct Reaper {
    std::function<int()> pid;
    ~Reaper() {
      if (int p = pid(); p > 0) ::kill(p, SIGKILL);
    }
  } reaper{pid_of_app};
  // The windows are counted once the setup hook has shown the main one.
  ASSERT_TRUE(desktop::wait_until(
      [&] {
        if (log_text().find("[setup] start-up complete") == std::string::npos) return false;
        auto all = windows_by_role("vantor-vuzoz");
        return all.size() == 5u && std::any_of(all.begin(), all.end(), [](const auto& w) {
                 return run("xwininfo -id " + w.second).find("IsUnMapped") == std::string::npos;
               });
      },
      30s))
      << testing::PrintToString(windows_by_role("vantor-vuzoz")) << "\n"
      << log_text();
  auto ids = windows_by_role("vantor-vuzoz");
  EXPECT_EQ(ids.size(), 5u);
  // One window is shown: the main one, or the onboarding that the launch
  // route puts in its place (this home has not finished it); the others
  // stay hidden.
  std::vector<std::string> shown;
  for (const auto& [label, id] : ids)
    if (run("xwininfo -id " + id).find("IsUnMapped") == std::string::npos) shown.push_back(label);
  ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(shown);
  EXPECT_TRUE(shown[0] == "main" || shown[0] == "onboarding") << shown[0];
  int pid = pid_of_app();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGTERM);
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  reaper.pid = [] { return 0; };
  std::string code = status.get();
  EXPECT_EQ(code, "0\n");
  std::string text = log_text();
  std::size_t count = 0;
  for (std::size_t p = 0; (p = text.find("[shell] exit requested; shutting down", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 1u) << text;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  // A stand-in for the desktop's opener that records what it was asked to open.
  std::string bin = std::string(std::getenv("QUOR_SESSION_DIR")) + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream opener(bin + "/xdg-open");
    // It also lists the descriptors it was handed, before the arguments the
    // test waits for.
    opener << "#!/bin/sh\n"
              "ls -l /proc/$$/fd > \"$QUOR_SESSION_DIR/xdg-open.fds\"\n"
              "printf '%s\\n' \"$1\" > \"$QUOR_SESSION_DIR/xdg-open.args\"\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(g_log);
  auto logger = std::make_shared<spdlog::logger>("quor", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(e2e_bundle());
  static ipc::Ipc registry = ipc::Ipc::create(std::move(bundles));

  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  cfg.setup = [](shell::AppHandle& app) -> Result<void> {
    g_seen_by_setup = Json::object();
    for (const char* l : {"main", "overlay", "transform-preview", "agent-reply", "onboarding"})
      if (app.has_window(l)) g_seen_by_setup[l] = app.window_command(l, "is_visible", Json::object()).value_or(Json());
    return deep_link::register_deep_links(app, app.state(),
                                          [](shell::AppHandle&, std::shared_ptr<AppState>,
                                             const auth_deeplink::AuthDeepLink& l) {
                                            std::lock_guard lk(g_links_mu);
                                            g_links.push_back(l);
                                          });
  };

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_shell_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      // Every page must have rendered its window identity first.
      for (const char* label : {"main", "overlay", "transform-preview", "agent-reply", "onboarding"}) {
        (void)desktop::app::wait_for_rendered(label);
      }
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  shell->run([](shell::AppHandle&, const shell::RunEvent& ev) {
    std::lock_guard lk(g_events_mu);
    g_run_events.push_back(ev.kind);
  });
  return result;
}
