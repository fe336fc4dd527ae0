// Dictation end to end on a virtual desktop. This process runs the
// application's start-up (app::run with the GTK shell and the real setup
// hook); the tests drive the dictation through the overlay's entry points,
// as the overlay's buttons do, and watch from outside: a GTK window of
// another process receives the text, xclip reads the clipboard, a page of
// the application collects the events that reach it, pactl removes the
// microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/services.h"
#include "settings/preferences/hooks.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/peers/service_peer.h"
#include "ui/windows/windows.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
namespace fs = std::filesystem;

// What the exit in the middle of a recording left behind.
struct {
  bool started = false;
  std::size_t entries = 0;
  std::shared_ptr<AppState> state;
} g_exit;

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

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s)) << "the model never became ready";
    watch_events({"dictation-error", "audio-cue"});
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
  dictate(fixtures() + "/speech.wav");
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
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
    dictate(fixtures() + "/silence.wav");
    EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"no_speech_detected"});
    EXPECT_EQ(count_in_log("[batch] decoding chunk", log_at), 0u);
  }
  // Only a recording shorter than 0.4 s ends silently; a crowded machine may
  // still stop later than that, which the gate's raw sample count shows, and
  // then the dictation is repeated. Each attempt's outcome must match the
  // length the gate counted, so a machine too crowded ever to stop that soon
  // still checks the longer recording's message.
  bool short_seen = false;
  for (int attempt = 0; attempt < 6 && !short_seen; ++attempt) {
    clear_events();
    const std::size_t log_at = log_text().size();
    ASSERT_TRUE(toggle_recording());
    std::thread player([] { play(fixtures() + "/quiet-blip.wav"); });
    // Stopped as soon as the meter shows the first captured sound, so that
    // even a crowded machine's late stop stays short.
    ASSERT_TRUE(desktop::wait_until([&] { return state->overlay.meter_level->load() > 0; }, 10s));
    confirm_recording();
    player.join();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));
    ASSERT_TRUE(desktop::wait_until([&] {
      return log_text().find("capture gate: verdict=", log_at) != std::string::npos;
    }, 10s));
    const std::string tail = log_text().substr(log_at);
    std::smatch raw;
    ASSERT_TRUE(std::regex_search(tail, raw, std::regex(R"(raw_samples=(\d+))"))) << tail;
    EXPECT_EQ(count_in_log("[batch] decoding chunk", log_at), 0u);
    if (std::stoull(raw[1].str()) >= dictation::kMinSamplesForNoSpeechMessage) {
      EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"no_speech_detected"}) << tail;
      continue;
    }
    EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
    short_seen = true;
  }
  if (!short_seen) std::cerr << "every quiet dictation stopped past 0.4 s on this machine\n";
  // The single sample lands in one 20 ms frame unless the resampled click
  // straddles a frame boundary, which the gate's log line shows; then the
  // dictation is repeated.
  for (int attempt = 0; attempt < 4; ++attempt) {
    clear_events();
    const std::size_t log_at = log_text().size();
    dictate(fixtures() + "/click.wav");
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
  play(fixtures() + "/long.wav");  // 40 s, speech everywhere but one pause
  // The first chunk is cut and decoded while the recording goes on: the
  // recording is stopped only once that decode is in the log. A crowded
  // machine may still be decoding when the speech ends, so the wait is
  // bounded only by what a hang reaches (and a late stop may cut a second).
  EXPECT_TRUE(desktop::wait_until([&] { return count_in_log("[batch] chunk decoded", log_at) >= 1; }, 180s))
      << log_text().substr(log_at);
  std::smatch m;
  std::string tail = log_text().substr(log_at);
  ASSERT_TRUE(std::regex_search(tail, m, std::regex(R"(\[batch\] chunk cut block=(\d+) window_energy=([0-9.e+-]+))")))
      << tail;
  // Cut inside the one silent pause: nothing quieter exists between 15 and 25 s.
  EXPECT_LT(std::stod(m[2].str()), 0.01);
  confirm_recording();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s));
  EXPECT_GE(count_in_log("[batch] chunk decoded", log_at), 2u);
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
  play(fixtures() + "/speech.wav");
  const std::size_t log_at = log_text().size();
  EXPECT_TRUE(cancel_recording());
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s));
  EXPECT_EQ(seen("audio-cue", "kind"), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  // A decode would be the finisher's: once it is done, there is none to come.
  ASSERT_TRUE(desktop::wait_until([] { return dictation::finishers_in_flight() == 0; }, 10s));
  EXPECT_EQ(count_in_log("[batch] chunk decoded", log_at), 0u);
  EXPECT_EQ(target.contents(), "");
  EXPECT_EQ(history_entries().size(), entries_before);
}

TEST_F(Dictation, RemovingTheMicrophoneMidDictationEndsItWithCaptureFault) {
  ASSERT_TRUE(toggle_recording());
  // The microphone goes once the meter shows the recording's sound.
  std::thread player([] { play(fixtures() + "/quiet-blip.wav"); });
  const bool heard = desktop::wait_until([&] { return state->overlay.meter_level->load() > 0; }, 10s);
  player.join();
  ASSERT_TRUE(heard);
  int status = 0;
  std::string module = desktop::sh("pactl list short modules | awk '/module-remap-source/ {print $1}'");
  desktop::sh("pactl unload-module " + module, &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(10s));
  ASSERT_TRUE(desktop::wait_until([] { return !seen("dictation-error", "reason").empty(); }, 30s));
  EXPECT_EQ(seen("dictation-error", "reason"), std::vector<std::string>{"capture_fault"});
  // The microphone comes back for the tests after this one.
  desktop::sh("pactl load-module module-remap-source master=vmic_sink.monitor source_name=vmic", &status);
  desktop::sh("pactl set-default-source vmic");
}

TEST_F(Dictation, AKilledEngineChildGivesAnErrorAndTheNextDictationWorks) {
  ASSERT_TRUE(toggle_recording());
  play(fixtures() + "/speech.wav");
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
  dictate(fixtures() + "/speech.wav");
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
  EXPECT_TRUE(desktop::wait_until([&] { return !sections->empty(); }, 30s));
  handle().run_on_main([saved_show, saved_gate] {
    settings::hooks().show_main_section_for = saved_show;
    windows::hooks().dictation_allowed = saved_gate;
  });
  EXPECT_EQ(*sections, std::vector<std::string>{"home"});
  EXPECT_TRUE(wait_phase<dictation::phase::Idle>(2s));
  EXPECT_TRUE(desktop::wait_until(
      [] { return handle().window_command("main", "is_visible", Json::object()).value_or(Json(false)) == true; }, 30s));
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
  const std::size_t sessions_before = peer().relay_log().size();
  const std::size_t entries_before = history_entries().size();
  const std::size_t log_at = log_text().size();
  peer().relay(Json::array({{{"transcript", "so the relay heard this"}}}));
  dictate(fixtures() + "/speech.wav");
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  const Json entry = history_entries().front();  // newest first
  EXPECT_EQ(entry["model"], "scribe-v2-realtime");
  EXPECT_NE(entry["text"].get<std::string>().find("relay heard this"), std::string::npos) << entry.dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == entry["text"]; }, 10s))
      << "got: " << target.contents();
  Json sessions = peer().relay_log();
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
  const std::size_t log_before = peer().log().size();
  const std::size_t entries_before = history_entries().size();
  peer().config({{"transcript", "so the upload heard this"}});
  peer().relay(Json::array({{{"after_frames", 2}, {"during_audio", "drop"}}}));
  dictate(fixtures() + "/speech.wav");
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();
  ASSERT_TRUE(desktop::wait_until([&] { return history_entries().size() == entries_before + 1; }, 10s));
  const Json entry = history_entries().front();  // newest first
  EXPECT_EQ(entry["model"], "platform-transcribe");
  EXPECT_NE(entry["text"].get<std::string>().find("upload heard this"), std::string::npos) << entry.dump();
  EXPECT_TRUE(desktop::wait_until([&] { return target.contents() == entry["text"]; }, 10s))
      << "got: " << target.contents();
  std::string relay_id, upload_id;
  Json log = peer().log();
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
  using namespace quor;
  using namespace quor::desktop::app;
  using namespace std::chrono_literals;
  Options options;
  // Last, the application quits in the middle of a recording.
  options.before_exit = [](shell::AppHandle& app) {
    g_exit.started = toggle_recording();
    play(fixtures() + "/speech.wav");
    g_exit.entries = history_entries().size();
    g_exit.state = app.state();
  };
  // The recording was thrown away: the machine shut down, nothing was saved,
  // and the engine child ended with the application.
  options.after_exit = []() -> const char* {
    if (!g_exit.started) return "exit during a recording: the recording before the exit did not start";
    if (!std::holds_alternative<dictation::phase::ShutDown>(g_exit.state->machine.lock_take_over()->phase()))
      return "exit during a recording: the machine is not shut down after the exit";
    if (history_entries().size() != g_exit.entries)
      return "exit during a recording: the recording cut short by the exit was saved";
    if (!desktop::wait_until([] { return engine_children().empty(); }, 10s))
      return "exit during a recording: the engine child outlived the application";
    return nullptr;
  };
  return desktop::app::run_tests(argc, argv, std::move(options));
}
