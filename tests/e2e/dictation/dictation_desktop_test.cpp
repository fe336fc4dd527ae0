// Dictation end to end on a virtual desktop. This process runs the
// application's start-up (app::run with the GTK shell and the real setup
// hook); the tests drive the dictation through the overlay's entry points,
// as the overlay's buttons do, and watch from outside: a GTK window of
// another process receives the text, xclip reads the clipboard, a page of
// the application collects the events that reach it, pactl removes the
// microphone.
#include "support/build_paths.h"
#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "account/account.h"
#include "app_state.h"
#include "audio/audio_state.h"
#include "dictation/dictation.h"
#include "dictation/services.h"
#include "shell/gtk/gtk_shell.h"
#include "speech_engine/engine_backend.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/peers/service_peer.h"
#include "support/speech_engine/tiny_whisper.h"
#include "windows/windows.h"
#include "model_files/catalogue.h"
#include "model_files/files.h"
#include "model_files/sha256.h"
#include "settings/hooks.h"
#include "util/paths.h"
#include "util/log.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

shell::AppHandle* g_app = nullptr;
test::ServicePeer* g_peer = nullptr;
std::string g_log;
std::mutex g_log_mu;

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
std::string g_model_path;
// What the exit in the middle of a recording left behind.
struct {
  bool started = false;
  std::size_t entries = 0;
  std::shared_ptr<AppState> state;
} g_exit;
std::string g_fixtures;

std::string log_text() {
  std::lock_guard lk(g_log_mu);
  return g_log;
}
std::size_t count_in_log(const std::string& needle, std::size_t from = 0) {
  std::string t = log_text();
  std::size_t n = 0;
  for (std::size_t p = t.find(needle, from); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
  return n;
}

Json page(const std::string& label, const std::string& body, std::chrono::milliseconds timeout = 5s) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  g_app->run_on_main([label, body, promise] {
    shell::gtk::evaluate_in(*g_app, label, body,
                            [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  });
  if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("page script timed out");
  auto [ok, text] = fut.get();
  if (!ok) throw std::runtime_error("page script failed: " + text);
  return Json::parse(text);
}

// The overlay page records every event the core delivers to it.
void watch_events(const std::vector<std::string>& names) {
  std::string subscribe;
  for (const auto& n : names)
    subscribe += "await window.webkit.messageHandlers.ipc.postMessage(" +
                 Json{{"cmd", "plugin:event|listen"}, {"args", {{"event", n}}}}.dump() + ");";
  page("overlay",
       "if (!window.__seen) { window.__seen = []; const sink = window.__QUOR_IPC__; const orig = sink.event;"
       " sink.event = (m) => { window.__seen.push(m); if (orig) orig.call(sink, m); }; }" +
           subscribe + "return true;");
}
Json seen_events() { return page("overlay", "return window.__seen;"); }
std::vector<std::string> seen(const std::string& name, const std::string& field) {
  std::vector<std::string> out;
  for (const auto& m : seen_events())
    if (m["event"] == name) out.push_back(field.empty() ? m["payload"].dump() : m["payload"][field].get<std::string>());
  return out;
}
void clear_events() { page("overlay", "window.__seen = []; return true;"); }

// A command of the overlay page, sent as its buttons send it.
Json overlay_command(const std::string& name) {
  Json reply = page("overlay", "return await window.webkit.messageHandlers.ipc.postMessage(" +
                                   Json{{"cmd", name}, {"args", Json::object()}}.dump() + ");");
  if (reply["ok"] != true) throw std::runtime_error(name + " failed: " + reply.dump());
  return reply["value"];
}
bool toggle_recording() { return overlay_command("toggle_recording") == true; }
void confirm_recording() { overlay_command("confirm_recording"); }
bool cancel_recording() { return overlay_command("cancel_recording") == true; }

// "Sign in" as the main page's button does it; true once signed in.
bool sign_in() {
  auto account = g_app->state()->account;
  for (int i = 0; i < 100; ++i) {
    try {
      if (page("main", "return !!window.__QUOR_IPC__;") == true) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  desktop::wait_until(
      [&] { return log_text().find("[account] launch restore: ") != std::string::npos; }, 10s);
  if (account->dictation_allowed()) return true;
  page("main", "return await window.webkit.messageHandlers.ipc.postMessage(" +
                   Json{{"cmd", "account_begin_sign_in"}, {"args", Json::object()}}.dump() + ");");
  return desktop::wait_until([&] { return account->payload().signed_in; }, 30s);
}

template <typename P>
bool wait_phase(std::chrono::milliseconds limit) {
  auto state = g_app->state();
  return desktop::wait_until(
      [&] {
        auto m = state->machine.lock_take_over();
        return std::holds_alternative<P>(m->phase());
      },
      limit);
}

// Plays a WAV into the virtual microphone and waits until it has been played.
void play(const std::string& wav) {
  int status = 0;
  desktop::sh("paplay --device=vmic_sink " + desktop::quote(wav), &status);
  ASSERT_EQ(status, 0) << "paplay failed for " << wav;
}

// Speech-engine children of this process.
std::vector<pid_t> engine_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = desktop::read_file(e.path().string() + "/stat");
    auto cmd = desktop::read_file(e.path().string() + "/cmdline");
    if (!stat || !cmd) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string st;
    pid_t ppid = 0;
    rest >> st >> ppid;
    if (ppid == ::getpid() && cmd->find("--speech-engine") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

std::string history_file() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/com.vantor-voice.beta/transcript_history.json";
}
Json history_entries() {
  auto text = desktop::read_file(history_file());
  return text ? Json::parse(*text)["entries"] : Json::array();
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    state = g_app->state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s)) << "the model never became ready";
    watch_events({"dictation-error", "audio-cue", "audio-level"});
    clear_events();
  }
  // A dictation started as the overlay's button starts it, with the audio
  // played while it records.
  void dictate(const std::string& wav) {
    ASSERT_TRUE(toggle_recording());
    play(wav);
    std::this_thread::sleep_for(300ms);
    confirm_recording();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  }
  std::shared_ptr<AppState> state;
};

TEST_F(Dictation, SpeechIsDecodedCleanedAndPastedIntoTheFocusedWindow) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "speech");
  ASSERT_NE(target.window, 0u);
  desktop::write_file(desktop::tmp("before"), "kept clipboard");
  desktop::Child owner = desktop::xclip_owner(desktop::tmp("before"), "UTF8_STRING");
  const std::size_t log_at = log_text().size();
  dictate(g_fixtures + "/speech.wav");
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(seen("audio-level", "").empty());
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // The engine child decoded the recording once, with the steered text.
  EXPECT_EQ(count_in_log("[batch] chunk decoded", log_at), 1u) << log_text().substr(log_at);
  // One history entry with the cleaned text of the steered decode.
  ASSERT_TRUE(desktop::wait_until([&] { return desktop::read_file(history_file()).has_value(); }, 10s));
  auto history = Json::parse(*desktop::read_file(history_file()));
  ASSERT_EQ(history["entries"].size(), 1u) << history.dump();
  EXPECT_EQ(history["entries"][0]["text"], "So it was great.");
  EXPECT_EQ(history["entries"][0]["model"], "tiny");
  // Pasted once into the window that had the focus; the clipboard as before.
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == "So it was great."; }, 10s))
      << "got: " << target.contents();
  EXPECT_EQ(desktop::xclip_read("UTF8_STRING"), "kept clipboard");
}

TEST_F(Dictation, RecordingsWithoutSpeechEndWithTheirMessages) {
  // A second of silence; a dictation of 0.3 s with a soft blip in it; a
  // single loud sample in 0.6 s of silence, which the start cue's frame rule
  // refuses.
  {
    clear_events();
    const std::size_t log_at = log_text().size();
    dictate(g_fixtures + "/silence.wav");
    EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"no_speech_detected"});
    EXPECT_EQ(count_in_log("[batch] decoding chunk", log_at), 0u);
  }
  {
    clear_events();
    const std::size_t log_at = log_text().size();
    ASSERT_TRUE(toggle_recording());
    std::thread player([] { play(g_fixtures + "/quiet-blip.wav"); });
    std::this_thread::sleep_for(300ms);
    confirm_recording();
    player.join();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));
    EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
    EXPECT_EQ(count_in_log("[batch] decoding chunk", log_at), 0u);
  }
  // The single sample lands in one 20 ms frame unless the resampled click
  // straddles a frame boundary, which the gate's log line shows; then the
  // dictation is repeated.
  for (int attempt = 0; attempt < 4; ++attempt) {
    clear_events();
    const std::size_t log_at = log_text().size();
    dictate(g_fixtures + "/click.wav");
    const std::string tail = log_text().substr(log_at);
    if (tail.find("capture gate: verdict=TooFewActiveFrames") == std::string::npos &&
        tail.find("[batch] decoding chunk") != std::string::npos && attempt < 3)
      continue;
    EXPECT_NE(tail.find("verdict=TooFewActiveFrames cue_enabled=true"), std::string::npos) << tail;
    EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"too_little_speech"});
    break;
  }
}

TEST_F(Dictation, ALongRecordingIsDecodedInTwoChunksWhileRecording) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "long");
  ASSERT_NE(target.window, 0u);
  const std::size_t entries_before = history_entries().size();
  const std::size_t log_at = log_text().size();
  ASSERT_TRUE(toggle_recording());
  play(g_fixtures + "/long.wav");  // 40 s, speech everywhere but one pause
  // The first chunk was cut and decoded while the user was still speaking.
  EXPECT_EQ(count_in_log("[batch] chunk decoded", log_at), 1u) << log_text().substr(log_at);
  std::smatch m;
  std::string tail = log_text().substr(log_at);
  ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(\[batch\] chunk cut block=(\d+) window_energy=([0-9.e+-]+))")))
      << tail;
  // Cut inside the one silent pause: nothing quieter exists between 15 and 25 s.
  EXPECT_LT(std::stod(m[2].str()), 0.01);
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_EQ(count_in_log("[batch] chunk decoded", log_at), 2u);
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // One paste and one history entry for the whole recording; the two chunks
  // decode to the same steered words, which the clean-up folds into one.
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  const std::string text = history_entries().back()["text"];
  EXPECT_EQ(text, "So it was great.");
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == text; }, 10s)) << "got: " << target.contents();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(target.contents(), text);
}

TEST_F(Dictation, CancelEndsTheRecordingWithoutText) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "cancel");
  ASSERT_NE(target.window, 0u);
  const std::size_t entries_before = history_entries().size();
  ASSERT_TRUE(toggle_recording());
  play(g_fixtures + "/speech.wav");
  const std::size_t log_at = log_text().size();
  EXPECT_TRUE(cancel_recording());
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s));
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_in_log("[batch] chunk decoded", log_at), 0u);
  EXPECT_EQ(target.contents(), "");
  EXPECT_EQ(history_entries().size(), entries_before);
}

TEST_F(Dictation, RemovingTheMicrophoneMidDictationEndsItWithCaptureFault) {
  ASSERT_TRUE(toggle_recording());
  std::this_thread::sleep_for(500ms);
  int status = 0;
  std::string module = desktop::sh("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  desktop::sh("pactl unload-module " + module, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s));
  ASSERT_TRUE(desktop::wait_until([] { return !seen("dictation-error", "reason").empty(); }, 5s));
  EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"capture_fault"});
  // The microphone comes back for the tests after this one.
  desktop::sh("pactl load-module module-remap-source master=vmic_sink.monitor source_name=vmic", &status);
  desktop::sh("pactl set-default-source vmic");
}

TEST_F(Dictation, AKilledEngineChildGivesAnErrorAndTheNextDictationWorks) {
  ASSERT_TRUE(toggle_recording());
  play(g_fixtures + "/speech.wav");
  // The decode of the final chunk starts at the stop; the child dies under it.
  const std::size_t log_at = log_text().size();
  std::thread killer([log_at] {
    desktop::wait_until([&] { return count_in_log("[batch] decoding chunk", log_at) > 0; }, 10s);
    for (pid_t pid : engine_children()) ::kill(pid, SIGKILL);
  });
  confirm_recording();
  killer.join();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"transcription_failed"});
  clear_events();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));
  const std::size_t again = log_text().size();
  dictate(g_fixtures + "/speech.wav");
  EXPECT_EQ(count_in_log("[batch] chunk decoded", again), 1u);
  EXPECT_TRUE(seen("dictation-error", "reason").empty());
}

TEST_F(Dictation, ASignedOutStartIsRefusedAndShowsTheMainWindow) {
  // The window layer is asked for the main window's "home" section; signed
  // out, it shows the main window (with its sign-in screen) whatever the
  // onboarding and the permissions say.
  auto saved_show = settings::hooks().show_main_section_for;
  auto sections = std::make_shared<std::vector<std::string>>();
  settings::hooks().show_main_section_for = [sections, saved_show](shell::AppHandle& app, std::string_view section) {
    sections->emplace_back(section);
    if (saved_show)
      saved_show(app, section);
    else
      (void)app.window_command("main", "show", Json::object());
  };
  auto saved = dictation::services().dictation_allowed;
  auto saved_gate = windows::hooks().dictation_allowed;
  auto signed_out = [](AppState&) { return false; };
  dictation::services().dictation_allowed = signed_out;
  windows::hooks().dictation_allowed = signed_out;
  EXPECT_FALSE(toggle_recording());
  dictation::services().dictation_allowed = saved;
  EXPECT_TRUE(desktop::wait_until([&] { return !sections->empty(); }, 5s));
  g_app->run_on_main([saved_show, saved_gate] {
    settings::hooks().show_main_section_for = saved_show;
    windows::hooks().dictation_allowed = saved_gate;
  });
  EXPECT_EQ(*sections, std::vector<std::string>{"home"});
  EXPECT_TRUE(wait_phase<dictation::phase::Idle>(2s));
  EXPECT_TRUE(desktop::wait_until(
      [] { return g_app->window_command("main", "is_visible", Json::object()).value_or(Json(false)) == true; }, 5s));
  EXPECT_TRUE(seen("audio-cue", "kind").empty());
}

// Cloud transcription chosen and consented to, for one test; the local model
// stays loaded for the tests after it.
class CloudDictation : public Dictation {
 protected:
  void SetUp() override {
    Dictation::SetUp();
    state->dictation.transcription_source.set(TranscriptionSource::Cloud);
    state->dictation.cloud_audio_consent.set(true);
  }
  void TearDown() override {
    wait_phase<dictation::phase::Idle>(10s);
    state->dictation.transcription_source.set(TranscriptionSource::LocalModel);
    state->dictation.cloud_audio_consent.set(false);
  }
  static std::string header(const Json& headers, const std::string& name) {
    for (const auto& h : headers)
      if (h[0] == name) return h[1];
    return "";
  }
};

TEST_F(CloudDictation, StreamedToTheRelayThenPastedAndSaved) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "cloud");
  ASSERT_NE(target.window, 0u);
  const std::size_t sessions_before = g_peer->relay_log().size();
  const std::size_t entries_before = history_entries().size();
  const std::size_t log_at = log_text().size();
  g_peer->relay(Json::array({{{"transcript", "so the relay heard this"}}}));
  dictate(g_fixtures + "/speech.wav");
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  const Json entry = history_entries().front();  // newest first
  EXPECT_EQ(entry["model"], "scribe-v2-realtime");
  EXPECT_NE(entry["text"].get<std::string>().find("relay heard this"), std::string::npos) << entry.dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == entry["text"]; }, 10s))
      << "got: " << target.contents();
  Json sessions = g_peer->relay_log();
  ASSERT_EQ(sessions.size(), sessions_before + 1);
  const Json& s = sessions.back();
  EXPECT_FALSE(s["frames"].empty());
  EXPECT_EQ(s["controls"], Json::array({R"({"type":"commit"})", R"({"type":"ack"})"}));
  EXPECT_EQ(count_in_log("[batch] decoding chunk", log_at), 0u) << "the local engine was not asked";
  EXPECT_EQ(log_text().find("relay heard this", log_at), std::string::npos) << "no transcript in the logs";
}

TEST_F(CloudDictation, ARelayDropUploadsTheRecordingWithTheSameRequestId) {
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "cloud-drop");
  ASSERT_NE(target.window, 0u);
  const std::size_t log_before = g_peer->log().size();
  const std::size_t entries_before = history_entries().size();
  g_peer->config({{"transcript", "so the upload heard this"}});
  g_peer->relay(Json::array({{{"after_frames", 2}, {"during_audio", "drop"}}}));
  dictate(g_fixtures + "/speech.wav");
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  const Json entry = history_entries().front();  // newest first
  EXPECT_EQ(entry["model"], "platform-transcribe");
  EXPECT_NE(entry["text"].get<std::string>().find("upload heard this"), std::string::npos) << entry.dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == entry["text"]; }, 10s))
      << "got: " << target.contents();
  std::string relay_id, upload_id;
  Json log = g_peer->log();
  for (std::size_t i = log_before; i < log.size(); ++i) {
    if (log[i]["path"] == "/api/v1/transcript/realtime") relay_id = header(log[i]["headers"], "x-request-id");
    if (log[i]["path"] == "/api/v1/transcript/transcribe") upload_id = header(log[i]["headers"], "x-request-id");
  }
  EXPECT_EQ(relay_id.size(), 36u);
  EXPECT_EQ(upload_id, relay_id);
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  quor::desktop::reexec_in_session(argc, argv, {"--pulse", "--keyring"});
  using namespace quor;
  static test::ServicePeer peer(280);
  g_peer = &peer;
  ::setenv("QUOR_SERVICE_URL", peer.base().c_str(), 1);
  {
    const std::string dir = desktop::session_dir();
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nQUOR_BROWSER_LAUNCH='" << QUOR_EXECUTABLE
                                     << "' QUOR_BROWSER_RECORD='" << dir << "/browser.links' exec /usr/bin/python3 '"
                                     << QUOR_SOURCE_DIR << "/tests/peers/browser_opener.py' \"$1\"\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  }

  // The application's own logger, with this test reading along.
  ::setenv("QUOR_LOG", "quor=debug", 1);
  if (auto e = log::init_tracing()) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  spdlog::default_logger()->sinks().push_back(std::make_shared<CollectingSink>());

  // The fixtures: speech from espeak-ng, silence and blips from sox.
  g_fixtures = desktop::session_dir() + "/fixtures";
  fs::create_directories(g_fixtures);
  const std::string f = g_fixtures;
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
      "sox " + f + "/speech.wav -r 16000 -c 1 " + f + "/speech16.wav",
      "sox -n -r 16000 -c 1 -b 16 " + f + "/gap.wav trim 0 0.8",
      "sox " + f + "/speech16.wav " + f + "/speech16.wav " + f + "/speech16.wav " + f + "/speech16.wav " + f +
          "/speech16.wav " + f + "/speech16.wav " + f + "/speech16.wav " + f + "/speech16.wav " + f +
          "/half.wav",
      "sox " + f + "/half.wav " + f + "/gap.wav " + f + "/half.wav " + f + "/long-untrimmed.wav",
      "sox " + f + "/long-untrimmed.wav " + f + "/long.wav trim 0 40",
  };
  for (const auto& c : cmds) {
    int status = 0;
    desktop::sh(c, &status);
    if (status != 0) {
      std::fprintf(stderr, "fixture command failed: %s\n", c.c_str());
      return 1;
    }
  }

  // The engine child is the application executable; the model is the tiny
  // generated one, steered to a known text, already in the model cache under
  // the catalogue row "tiny" and selected in the settings, so start-up loads
  // it as it loads any downloaded model.
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  g_model_path = test::tiny_whisper_model("--text ' um so it was great'", "tiny-whisper-steered.bin");
  {
    const std::string bytes = test::read_file(g_model_path);
    model_files::Sha256 h;
    h.update(bytes.data(), bytes.size());
    model_files::add_test_row("tiny", "ggml-tiny.bin", h.hex_digest(), bytes.size());
    fs::create_directories(model_files::model_cache_dir());
    test::write_file((model_files::model_cache_dir() / "ggml-tiny.bin").string(), bytes);
    fs::create_directories(paths::data_dir());
    std::ofstream(paths::data_dir() / "settings.json") << R"({"schema_version": 20, "model": "tiny"})";
  }

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"vantor-vuzoz"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    std::thread([&app] {
      // Dictation needs a signed-in account: sign in through the loopback
      // stand-in of the service, the browser stand-in answering.
      if (!sign_in()) {
        std::fprintf(stderr, "sign-in through the service stand-in failed\n%s", log_text().c_str());
        app.exit(1);
        return;
      }
      // The overlay page must be up to collect events.
      for (int i = 0; i < 100; ++i) {
        try {
          if (page("overlay", "return !!window.__QUOR_IPC__;") == true) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(50ms);
      }
      result = RUN_ALL_TESTS();
      // Last, the application quits in the middle of a recording.
      g_exit.started = toggle_recording();
      play(g_fixtures + "/speech.wav");
      g_exit.entries = history_entries().size();
      g_exit.state = app.state();
      app.exit(result);
    }).detach();
  };
  int code = app::run(shell::gtk::make_gtk_shell(options));
  (void)code;
  // The recording was thrown away: the machine shut down, nothing was saved,
  // and the engine child ended with the application.
  const char* fault = nullptr;
  if (!g_exit.started) {
    fault = "the recording before the exit did not start";
  } else if (!std::holds_alternative<dictation::phase::ShutDown>(g_exit.state->machine.lock_take_over()->phase())) {
    fault = "the machine is not shut down after the exit";
  } else if (history_entries().size() != g_exit.entries) {
    fault = "the recording cut short by the exit was saved";
  } else if (!desktop::wait_until([] { return engine_children().empty(); }, 10s)) {
    fault = "the engine child outlived the application";
  }
  if (fault) {
    std::fprintf(stderr, "exit during a recording: %s\n", fault);
    return 1;
  }
  return result;
}
