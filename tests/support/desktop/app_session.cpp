#include "support/desktop/app_session.h"

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/run.h"
#include "cloud/account/account.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "shell/gtk/gtk_shell.h"
#include "speech/model_files/catalogue.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/speech_engine/engine_backend.h"
#include "support/build_paths.h"
#include "support/desktop/session_main.h"
#include "support/peers/service_peer.h"
#include "support/speech_engine/tiny_whisper.h"
#include "ui/permissions/permissions.h"

namespace quor::desktop::app {

namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

shell::AppHandle* g_app = nullptr;
test::ServicePeer* g_peer = nullptr;
std::string g_fixtures;
std::string g_log;
std::mutex g_log_mu;
std::mutex g_click_windows_mu;
std::map<std::string, unsigned long> g_click_windows;
// app::run has returned (with g_run_status); a test awaited that end.
std::mutex g_run_mu;
std::condition_variable g_run_cv;
bool g_run_returned = false;
int g_run_status = -1;
std::atomic<bool> g_exit_awaited{false};

// Keeps every log line for the tests to read.
class CollectingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(g_log_mu);
    g_log.append(msg.payload.data(), msg.payload.size());
    g_log += '\n';
  }
  void flush_() override {}
};

// "Sign in" as the main page's button does it; true once signed in.
bool sign_in(bool permissions_expected) {
  auto account = g_app->state()->account;
  wait_for_page("main");
  // The route after a sign-in follows the permissions' last reading: in a
  // session that grants them all, a reading made while its services were
  // still coming up would send the user to onboarding instead.
  if (permissions_expected) desktop::wait_until([] { return permissions::check_permissions().all_granted(); }, 20s);
  desktop::wait_until([&] { return log_text().find("[account] launch restore: ") != std::string::npos; }, 10s);
  if (account->dictation_allowed()) return true;
  invoke_from("main", "account_begin_sign_in");
  if (!desktop::wait_until([&] { return account->payload().signed_in; }, 30s)) return false;
  // A sign-in brings our main or onboarding window forward, on the main loop
  // and then through the window manager. On a crowded machine that came after
  // a case had focused its own target, and the dictation found itself
  // frontmost. The cases start once our window holds the focus.
  if (!std::getenv("WAYLAND_DISPLAY") &&
      !desktop::wait_until(
          [] { return desktop::sh("xdotool getactivewindow getwindowpid 2>/dev/null") == std::to_string(::getpid()); },
          60s))
    std::fprintf(stderr, "the window the sign-in brings forward never took the focus\n");
  return true;
}

// The speech fixtures are the same for every case, so they are made once per
// build tree and only read afterwards: in a scratch folder renamed into place
// (cases starting together may race for it), named by the commands that make
// them, so that a change to those makes them anew.
bool make_fixtures() {
  const std::string f = std::string(QUOR_BINARY_DIR) + "/fixtures/desktop-speech-XXXXXX";
  const std::string speech16 = f + "/speech16.wav ";
  const std::string cmds[] = {
      "espeak-ng -v en -s 140 -w " + f + "/speech.wav 'so it was great, thank you'",
      "sox -n -r 16000 -c 1 -b 16 " + f + "/silence.wav trim 0 1.0",
      "sox -n -r 16000 -c 1 -b 16 " + f + "/quiet-blip.wav synth 0.3 sine 440 vol 0.004",
      // 0.6 s of silence with one loud sample in it.
      "sox -n -r 16000 -c 1 -b 16 " + f + "/pause.wav trim 0 0.3",
      "/usr/bin/python3 -c \"import struct,sys; sys.stdout.buffer.write(struct.pack('<h', 16000))\" > " + f +
          "/one.raw",
      "sox -t raw -r 16000 -e signed -b 16 -c 1 " + f + "/one.raw " + f + "/one.wav",
      "sox " + f + "/pause.wav " + f + "/one.wav " + f + "/pause.wav " + f + "/click.wav",
      // 40 s of speech; the only pause longer than a word gap lies near 20 s.
      "sox " + f + "/speech.wav -r 16000 -c 1 " + speech16,
      "sox -n -r 16000 -c 1 -b 16 " + f + "/gap.wav trim 0 0.8",
      "sox " + speech16 + speech16 + speech16 + speech16 + speech16 + speech16 + speech16 + speech16 + f +
          "/half.wav",
      "sox " + f + "/half.wav " + f + "/gap.wav " + f + "/half.wav " + f + "/long-untrimmed.wav",
      "sox " + f + "/long-untrimmed.wav " + f + "/long.wav trim 0 40",
      // Three utterances with pauses a live dictation cuts at.
      "sox -n -r 16000 -c 1 -b 16 " + f + "/breath.wav trim 0 1.5",
      "sox " + speech16 + f + "/breath.wav " + speech16 + f + "/breath.wav " + speech16 + f + "/breath.wav " + f +
          "/pauses.wav",
  };
  std::string all;
  for (const auto& c : cmds) all += c + '\n';
  const std::string made = std::string(QUOR_BINARY_DIR) + "/fixtures/desktop-speech-" +
                           fmt::format("{:016x}", std::hash<std::string>{}(all));
  g_fixtures = made;
  std::error_code ec;
  if (fs::is_directory(made, ec)) return true;
  fs::create_directories(fs::path(made).parent_path(), ec);
  std::string scratch = f;
  if (!::mkdtemp(scratch.data())) {
    std::fprintf(stderr, "no scratch folder for the fixtures: %s\n", scratch.c_str());
    return false;
  }
  for (auto c : cmds) {
    for (std::size_t at = c.find(f); at != std::string::npos; at = c.find(f, at + scratch.size()))
      c.replace(at, f.size(), scratch);
    int status = 0;
    desktop::sh(c, &status);
    if (status != 0) {
      std::fprintf(stderr, "fixture command failed: %s\n", c.c_str());
      fs::remove_all(scratch, ec);
      return false;
    }
  }
  // Another case that got there first leaves its folder in place.
  if (::rename(scratch.c_str(), made.c_str()) != 0) fs::remove_all(scratch, ec);
  return fs::is_directory(made, ec);
}

// The engine child is the application executable; the model is the tiny
// generated one, steered to a known text, already in the model cache under
// the catalogue row "tiny", so start-up loads it as it loads any downloaded
// model.
void install_model() {
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  const std::string path = test::tiny_whisper_model("--text ' um so it was great'", "tiny-whisper-steered.bin");
  const std::string bytes = test::read_file(path);
  model_files::Sha256 h;
  h.update(bytes.data(), bytes.size());
  model_files::add_test_row("tiny", "ggml-tiny.bin", h.hex_digest(), bytes.size());
  fs::create_directories(model_files::model_cache_dir());
  test::write_file((model_files::model_cache_dir() / "ggml-tiny.bin").string(), bytes);
}

}  // namespace

void use_app(shell::AppHandle& app) { g_app = &app; }
shell::AppHandle& handle() { return *g_app; }

bool wait_for_exit(std::chrono::milliseconds limit, int* status) {
  g_exit_awaited.store(true);
  std::unique_lock lk(g_run_mu);
  if (!g_run_cv.wait_for(lk, limit, [] { return g_run_returned; })) return false;
  if (status) *status = g_run_status;
  return true;
}
test::ServicePeer& peer() { return *g_peer; }
const std::string& fixtures() { return g_fixtures; }

std::string log_text() {
  std::lock_guard lk(g_log_mu);
  return g_log;
}

std::size_t count_in_log(const std::string& needle, std::size_t from) {
  std::string t = log_text();
  std::size_t n = 0;
  for (std::size_t p = t.find(needle, from); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
  return n;
}

Json page(const std::string& label, const std::string& body, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  g_app->run_on_main([label, body, promise] {
    shell::gtk::evaluate_in(*g_app, label, body,
                            [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) {
    // Whether the event loop still runs tells a page that never answered
    // from a main thread held up in the product.
    auto alive = std::make_shared<std::promise<void>>();
    auto beat = alive->get_future();
    g_app->run_on_main([alive] { alive->set_value(); });
    bool runs = beat.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    throw std::runtime_error(std::string("page script timed out in ") + label +
                             (runs ? " (the main loop runs)" : " (the main loop is blocked)"));
  }
  auto [ok, text] = fut.get();
  if (!ok) throw std::runtime_error("page script failed: " + text);
  return Json::parse(text);
}

bool page_true(const std::string& label, const std::string& expr) {
  try {
    return page(label, "return !!(" + expr + ");") == true;
  } catch (const std::exception&) {
    return false;
  }
}

bool wait_for_page(const std::string& label, std::chrono::milliseconds timeout) {
  return desktop::wait_until([&] { return page_true(label, "window.__QUOR_IPC__"); }, timeout);
}

bool wait_for_rendered(const std::string& label, std::chrono::milliseconds timeout) {
  return desktop::wait_until([&] { return page_true(label, "document.querySelector('[data-window]')"); },
                             timeout);
}

void set_click_window(const std::string& label, unsigned long x_window) {
  std::lock_guard lk(g_click_windows_mu);
  g_click_windows[label] = x_window;
}

void click_at(const std::string& label, const std::string& element_expr) {
  unsigned long window = 0;
  {
    std::lock_guard lk(g_click_windows_mu);
    auto it = g_click_windows.find(label);
    if (it != g_click_windows.end()) window = it->second;
  }
  ASSERT_NE(window, 0u) << "no X window named for the page " << label;
  Json r = page(label, "const el = " + element_expr +
                           "; if (!el) return null; el.scrollIntoView({block: 'center'});"
                           " const b = el.getBoundingClientRect();"
                           " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
  ASSERT_TRUE(r.is_array()) << "no element " << element_expr;
  desktop::sh("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(r[0].get<int>()) +
              " " + std::to_string(r[1].get<int>()) + " click 1");
}

namespace {
std::string select(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() + ")";
}
}  // namespace

void click(const std::string& label, const std::string& selector) { click_at(label, select(selector)); }

bool click_at_until(const std::string& label, const std::string& element_expr, const std::string& effect) {
  if (!desktop::wait_until([&] { return page_true(label, element_expr); }, 30s)) return false;
  // The page notes where each click lands, so that a click is made again only
  // when the last one reached the page but missed the element (a target not
  // yet laid out) or never arrived: on a loaded machine a click still queued
  // behind the page's work must not be followed by a second one, or a button
  // that acts on each press (a check, an install) acts twice.
  page(label, "window.__quorClickOn = () => (" + element_expr +
                  "); if (!window.__quorClickWatch) { window.__quorClickWatch = true;"
                  " document.addEventListener('mousedown', (e) => { const el = window.__quorClickOn();"
                  " window.__quorClickSeen = el && el.contains(e.target) ? 'target' : 'elsewhere'; }, true); }"
                  " return true;");
  auto effect_shows = [&] { return page_true(label, effect); };
  for (int attempt = 0; attempt < 4; ++attempt) {
    page_true(label, "(window.__quorClickSeen = '', true)");
    if (page_true(label, element_expr)) click_at(label, element_expr);
    if (desktop::wait_until(effect_shows, 2s)) return true;
    bool arrived = desktop::wait_until(
        [&] { return page_true(label, "window.__quorClickSeen") || effect_shows(); }, 5s);
    // A click that took effect may take the element away before its effect
    // shows (a sign-in on a crowded machine): then only the effect is awaited.
    if (effect_shows() || (arrived && page_true(label, "window.__quorClickSeen === 'target'"))) break;
  }
  return desktop::wait_until(effect_shows, 30s);
}

bool click_until(const std::string& label, const std::string& selector, const std::string& effect) {
  return click_at_until(label, select(selector), effect);
}

Json invoke_from(const std::string& label, const std::string& command, const Json& args) {
  return page(label, "return await window.webkit.messageHandlers.ipc.postMessage(" +
                         Json{{"cmd", command}, {"args", args}}.dump() + ");");
}

void watch_events(const std::vector<std::string>& names, const std::string& label) {
  std::string subscribe;
  for (const auto& n : names)
    subscribe += "await window.webkit.messageHandlers.ipc.postMessage(" +
                 Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", n}}}}.dump() + ");";
  page(label,
       "if (!window.__seen) { window.__seen = []; const sink = window.__QUOR_IPC__; const orig = sink.event;"
       " sink.event = (m) => { window.__seen.push(m); if (orig) orig.call(sink, m); }; }" +
           subscribe + "return true;");
}

Json seen_events(const std::string& label) { return page(label, "return window.__seen;"); }

std::vector<std::string> seen(const std::string& name, const std::string& field, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& m : seen_events(label))
    if (m["event"] == name) out.push_back(field.empty() ? m["payload"].dump() : m["payload"][field].get<std::string>());
  return out;
}

void clear_events(const std::string& label) { page(label, "window.__seen = []; return true;"); }

Json overlay_command(const std::string& name) {
  Json reply = invoke_from("overlay", name);
  if (reply["ok"] != true) throw std::runtime_error(name + " failed: " + reply.dump());
  return reply["value"];
}
bool toggle_recording() { return overlay_command("toggle_recording") == true; }
void confirm_recording() { overlay_command("confirm_recording"); }
bool cancel_recording() { return overlay_command("cancel_recording") == true; }

void play(const std::string& wav) {
  int status = 0;
  desktop::sh("paplay --device=vmic_sink " + desktop::quote(wav), &status);
  if (status != 0) ADD_FAILURE() << "paplay failed for " << wav;
}

std::string history_file() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/com.vantor-voice.beta/transcript_history.json";
}

Json history_entries() {
  auto text = desktop::read_file(history_file());
  return text ? Json::parse(*text)["entries"] : Json::array();
}

int run_tests(int argc, char** argv, Options options) {
  desktop::init_in_session(argc, argv, options.session_options);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  static test::ServicePeer service(280);
  g_peer = &service;
  ::setenv("QUOR_SERVICE_URL", service.base().c_str(), 1);
  {
    // The system browser of the sign-in is the stand-in that answers it.
    const std::string dir = desktop::session_dir();
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nQUOR_BROWSER_LAUNCH='" << QUOR_EXECUTABLE
                                     << "' QUOR_BROWSER_RECORD='" << dir << "/browser.links' exec /usr/bin/python3 '"
                                     << QUOR_SOURCE_DIR << "/tests/peers/browser_opener.py' \"$1\"\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  }

  // The application's own logger, with the tests reading along.
  ::setenv("QUOR_LOG", "quor=debug", 1);
  if (auto e = log::init_tracing()) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  spdlog::default_logger()->sinks().push_back(std::make_shared<CollectingSink>());

  if (!make_fixtures()) return 1;
  if (options.dictation_ready) install_model();
  fs::create_directories(paths::data_dir());
  std::ofstream(paths::data_dir() / "settings.json") << options.settings_json;
  if (options.before_start) options.before_start();

  static int result = 1;
  static Options* opts = &options;
  shell::gtk::GtkShellOptions shell_options;
  shell_options.argv = {"vantor-vuzoz"};
  // The tests run beside the main loop; the process ends only once their
  // thread has, so that nothing of theirs meets the static destructors.
  static std::thread tests;
  shell_options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    tests = std::thread([&app] {
      // Dictation needs a signed-in account and the model.
      const auto& so = opts->session_options;
      const bool grants_all = std::find(so.begin(), so.end(), "--a11y") != so.end() &&
                              std::find(so.begin(), so.end(), "--pulse") != so.end();
      if (opts->dictation_ready && !sign_in(grants_all)) {
        std::fprintf(stderr, "sign-in through the service stand-in failed\n%s", log_text().c_str());
        app.exit(1);
        return;
      }
      // The model loads in the engine child, slowly on a busy machine; the
      // tests start from a ready machine.
      if (opts->dictation_ready && !wait_phase<dictation::phase::Idle>(120s)) {
        std::fprintf(stderr, "the model never became ready\n%s", log_text().c_str());
        app.exit(1);
        return;
      }
      // The overlay page must be up to collect events.
      wait_for_page("overlay");
      result = RUN_ALL_TESTS();
      if (g_exit_awaited.load()) {
        std::lock_guard lk(g_run_mu);
        if (g_run_returned) return;
        // The test saw the exit hang; the application cannot be ended from here.
        std::fprintf(stderr, "the application did not exit\n%s", log_text().c_str());
        std::fflush(nullptr);
        std::_Exit(result ? result : 1);
      }
      if (opts->before_exit) opts->before_exit(app);
      app.exit(result);
    });
  };
  const int status = quor::app::run(shell::gtk::make_gtk_shell(shell_options));
  {
    std::lock_guard lk(g_run_mu);
    g_run_returned = true;
    g_run_status = status;
  }
  g_run_cv.notify_all();
  if (tests.joinable()) tests.join();
  if (options.after_exit) {
    if (const char* fault = options.after_exit()) {
      std::fprintf(stderr, "%s\n", fault);
      return 1;
    }
  }
  return result;
}

}  // namespace quor::desktop::app
