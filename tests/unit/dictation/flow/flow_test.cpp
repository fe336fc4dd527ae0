// The dictation flow against fakes of its neighbours and a scripted
// microphone: capture start and its refusals, teardown by mode, the batch and
// plain finishers with the capture gate, and the events the pages receive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/batch.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/errors.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/services.h"
#include "dictation/flow/snapshot.h"
#include "settings/preferences/hooks.h"
#include "speech/audio/audio_state.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/audio/fake_audio.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::dictation {
namespace {

using namespace std::chrono_literals;
using json::Json;
using transcriber::Samples;
using transcriber::TranscribeRequest;
using transcriber::Transcript;
using dictation_pipeline::PipelineRequest;

// A reported error, comparable.
struct Reported {
  std::string reason;
  std::string message;
  bool operator==(const Reported&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Reported& r) { return o << r.reason << ": " << r.message; }

// What the fake engine answers and what it was asked. The test and ScriptedBackend share one
// instance, so the requests can still be inspected once the dictation is over; mu guards it
// because a decode may run on another thread than the test.
struct Script {
  std::mutex mu;
  // The leading space exercises trimming: the pipeline request is expected to carry "um so it was
  // great".
  std::string text = " um so it was great";
  std::vector<std::size_t> decoded_lengths;
  std::vector<std::optional<std::string>> prompts;
  bool fail = false;
};

// Only transcribe_scored follows the script. transcribe_request fails outright, so a flow that
// took that road instead would end in an error rather than yield text.
class ScriptedBackend final : public transcriber::TranscriberBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string model_id() const override { return "small"; }
  Result<std::string> transcribe_request(const Samples&, const TranscribeRequest&) const override { return err("x"); }
  Result<Transcript> transcribe_scored(const Samples& samples, const TranscribeRequest& req) const override {
    std::lock_guard lk(s_->mu);
    // Recorded before the fail switch is looked at, so a decode that is told to fail still shows
    // up here.
    s_->decoded_lengths.push_back(samples.size());
    s_->prompts.push_back(req.initial_prompt);
    if (s_->fail) return err("engine said no");
    return Transcript{s_->text, -0.2f};
  }
  Result<std::optional<std::vector<transcriber::TimedWord>>> transcribe_timed(const Samples&,
                                                                             const TranscribeRequest&) const override {
    return std::optional<std::vector<transcriber::TimedWord>>{};
  }
  Result<void> warm_up() const override { return ok(); }
  Result<void> prepare() const override { return ok(); }
  bool release() const override { return false; }
  bool is_resident() const override { return true; }
  bool is_broken() const override { return false; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

 private:
  std::shared_ptr<Script> s_;
};

// A sine of about 380 Hz at 16 kHz, so speech(2.0) is 32000 samples. A 320-sample frame spans more
// than seven periods, which gives each whole frame a peak close to amp and an rms of about 0.7 of
// it.
std::vector<float> speech(double seconds, float amp = 0.3f) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = amp * std::sin(static_cast<float>(i) * 0.15f);
  return v;
}

// Services and hooks are shared by the whole process and their lambdas capture this fixture.
// TearDown therefore waits for Idle and for the finishers, then resets both, before the members
// below are destroyed.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_services();
    settings::reset_hooks();
    // The device delivers the 16 kHz mono the tests count in, so samples played and samples
    // decoded can be compared exactly. A chunk of 320 frames is 20 ms.
    mic = host->add_device({.name = std::string("Built-in Microphone"), .sample_rate = 16000, .channels = 1,
                            .chunk_frames = 320});
    host->set_default_input(mic);
    state->audio = std::make_shared<audio::AudioState>(host, clock);
    app = std::make_unique<test::TestApp>(state);
    install_audio_callbacks(*app, *state);

    auto& s = services();
    // Read at each call, so a test can sign out and in again between two starts.
    s.dictation_allowed = [this](AppState&) { return signed_in.load(); };
    s.frontmost_app = [] { return platform::FrontmostApp{4242, "gedit"}; };
    s.present_lifecycle = [this](AppState&, shell::AppHandle&) { ++lifecycle; };
    s.reconcile_after_dictation = [this](AppState&, shell::AppHandle&) { ++reconciles; };
    s.emit_overlay_error = [this](shell::AppHandle&, const std::string& m) {
      std::lock_guard lk(mu);
      overlay_errors.push_back(m);
    };
    s.sync_overlay_for_state = [this](shell::AppHandle&, const std::string& st) {
      std::lock_guard lk(mu);
      overlay_states.push_back(st);
    };
    s.list_words = [](shell::AppHandle&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"Vantor", "Vuzoz"};
    };
    s.complete_dictation = [this](shell::AppHandle&, const std::shared_ptr<AppState>&, const PipelineRequest& r,
                                  const dictation_pipeline::DictationFacts& f) {
      // Thrown before mu is taken and before anything is recorded, so a crashed pipeline leaves
      // requests and facts as they were.
      if (pipeline_throws) throw std::runtime_error("pipeline crashed");
      std::lock_guard lk(mu);
      requests.push_back(r);
      facts.push_back(f);
      return true;
    };
    settings::hooks().show_main_section_for = [this](shell::AppHandle&, std::string_view section) {
      std::lock_guard lk(mu);
      main_sections.emplace_back(section);
    };

    // The slot and the machine learn about the model separately, and a start needs both. One test
    // below empties the slot while the machine still counts the model as ready; another tells the
    // machine there is no model while the slot stays filled.
    state->model.slot.set(transcriber::LoadedBackend::create(std::make_unique<ScriptedBackend>(script)));
    step(*state, event::ModelState::ready());
  }

  void TearDown() override {
    wait_phase<phase::Idle>();
    // A finisher still reporting its end reads the services being replaced.
    for (int i = 0; i < 5000 && finishers_in_flight() > 0; ++i) std::this_thread::sleep_for(1ms);
    reset_services();
    settings::reset_hooks();
  }

  // Polls every 2 ms, so a phase that is entered and left between two looks can be missed. It
  // suits phases the machine rests in, such as Idle and ShutDown.
  template <typename P>
  bool wait_phase(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // The guard ends with this inner block, before the sleep. Held across the sleep, it would
        // keep the machine locked against the very threads that have to change its phase.
        auto m = state->machine.lock_take_over();
        if (std::holds_alternative<P>(m->phase())) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The predicate runs with no lock held, so it must itself lock whatever it reads. It must also
  // be cheap to repeat, as it is called every 2 ms or so.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Rebuilt from the events since SetUp on each call, so the list grows during a test. The raw
  // text is compared as well, since reading the fields by name would not reveal a swapped order.
  std::vector<Reported> errors() {
    std::vector<Reported> out;
    for (const auto& e : app->events())
      if (e.event == "dictation-error") {
        // The page gets the reason first, then the message.
        EXPECT_EQ(e.text, "{\"reason\":" + e.payload["reason"].dump() + ",\"message\":" + e.payload["message"].dump() + "}");
        out.push_back({e.payload["reason"], e.payload["message"]});
      }
    return out;
  }
  std::vector<std::string> cues() {
    std::vector<std::string> out;
    for (const auto& e : app->events())
      if (e.event == "audio-cue") {
        EXPECT_EQ(e.target, "overlay");
        out.push_back(e.payload["kind"]);
      }
    return out;
  }

  // One dictation from the overlay with these samples, stopped afterwards.
  void dictate(const std::vector<float>& samples) {
    // A failed ASSERT here leaves dictate, not the calling test, which then goes on to its own
    // expectations.
    ASSERT_TRUE(toggle_recording_from_overlay(*app));
    mic->play(samples);
    ASSERT_TRUE(mic->wait_idle(5000ms));
    std::this_thread::sleep_for(20ms);
    stop_recording(*app);
    ASSERT_TRUE(wait_phase<phase::Idle>());
    // The machine is idle before its finisher has reconciled and let go.
    for (int i = 0; i < 10000 && finishers_in_flight() > 0; ++i) std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  std::shared_ptr<test::FakeAudioDevice> mic;
  std::shared_ptr<test::FastClock> clock = std::make_shared<test::FastClock>(10);
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<test::TestApp> app;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::atomic<bool> signed_in{true};
  std::atomic<int> lifecycle{0};
  std::atomic<int> reconciles{0};
  // Guards the vectors below, which the service lambdas fill while a test may be reading them. The
  // counters and switches are atomics and are read without it.
  std::mutex mu;
  std::atomic<bool> pipeline_throws{false};
  std::vector<std::string> overlay_errors, overlay_states, main_sections;
  std::vector<PipelineRequest> requests;
  std::vector<dictation_pipeline::DictationFacts> facts;
};

TEST_F(Flow, ADictationIsDecodedCleanedInsertedAndSavedOnce) {
  dictate(speech(2.0));
  std::lock_guard lk(mu);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transcript, "um so it was great");  // trimmed
  EXPECT_EQ(requests[0].target_pid, 4242);
  EXPECT_EQ(requests[0].target_app_name, "gedit");
  EXPECT_EQ(requests[0].language, "en");
  EXPECT_TRUE(requests[0].audio_cue_enabled);
  EXPECT_TRUE(requests[0].cloud_refinement_allowed);
  // A loose lower bound: 32000 samples less the 1920 skipped for the cue leave 30080, which is 94
  // whole frames.
  EXPECT_GT(requests[0].active_frames, 50u);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].model, "small");
  EXPECT_EQ(facts[0].duration_seconds, 2u);  // 32000 - 1920 samples, rounded up
  EXPECT_FALSE(facts[0].cloud_transcribed);
  {
    std::lock_guard sl(script->mu);
    ASSERT_EQ(script->decoded_lengths.size(), 1u);
    EXPECT_EQ(script->decoded_lengths[0], 32000u - kCueSkipSamples);
    EXPECT_EQ(script->prompts[0], "Vantor, Vuzoz");
  }
  EXPECT_EQ(cues(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_TRUE(errors().empty());
  // Exact because dictate has waited for the finishers; the reconcile comes after the machine is
  // already Idle.
  EXPECT_EQ(reconciles.load(), 1);
  EXPECT_GE(lifecycle.load(), 3);  // admitted, stop, released
}

TEST_F(Flow, RecordingsWithoutSpeechEndWithTheirGateMessage) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool cue;
    std::vector<Reported> expected;
  };
  std::vector<float> blip(8000, 0.0f);
  // With the cue on, analysis starts at sample 1920. The blip starts 1920 samples later, six whole
  // frames on, so it fills the seventh frame without touching a neighbour.
  for (std::size_t i = 3840; i < 4160; ++i) blip[i] = 0.5f;  // exactly one analysed frame
  std::vector<Case> cases = {
      {"silence", std::vector<float>(16000, 0.0f), true, {{reason::kNoSpeech, message::kNoSpeech}}},
      {"0.3 s recording below the gate", speech(0.3, 0.006f), true, {}},
      {"one-frame blip with the cue", blip, true, {{reason::kTooLittleSpeech, message::kTooLittleSpeech}}},
  };
  for (const auto& c : cases) {
    state->overlay.audio_feedback_enabled.set(c.cue);
    // Errors pile up across the cases of this one fixture, so just the part added by the current
    // dictation is compared.
    const std::size_t before = errors().size();
    dictate(c.samples);
    auto all = errors();
    EXPECT_EQ(std::vector<Reported>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.expected)
        << c.name;
    std::lock_guard lk(mu);
    EXPECT_TRUE(requests.empty()) << c.name;
  }
}

TEST_F(Flow, RefusedStartsReportAndLeaveTheMachineIdle) {
  signed_in = false;
  EXPECT_FALSE(toggle_recording_from_overlay(*app));
  // Runs the work queued for the main thread, which has to happen before main_sections is read.
  app->drain_main();
  EXPECT_TRUE(wait_phase<phase::Idle>());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(main_sections, std::vector<std::string>{"home"});
  }
  signed_in = true;

  state->transform.running = true;
  EXPECT_FALSE(toggle_recording_from_overlay(*app));
  state->transform.running = false;
  {
    std::lock_guard lk(mu);
    // This refusal goes to the overlay alone. The count of one dictation-error after the cloud
    // case below confirms that it sent the page nothing.
    EXPECT_EQ(overlay_errors, std::vector<std::string>{overlay_text::kTransformRunning});
  }

  // Cloud chosen with consent, and no cloud client in this build.
  state->dictation.transcription_source.set(TranscriptionSource::Cloud);
  state->dictation.cloud_audio_consent.set(true);
  EXPECT_FALSE(toggle_recording_from_overlay(*app));
  // Back to the local model, so that the last refusal below is caused by the empty slot and not by
  // the cloud choice again.
  state->dictation.transcription_source.set(TranscriptionSource::LocalModel);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].reason, "client_configuration_error");

  // No backend in the slot: refused without a message.
  state->model.slot.set(nullptr);
  EXPECT_FALSE(toggle_recording_from_overlay(*app));
  EXPECT_EQ(errors().size(), 1u);
  // The four are: signed out, transform running, cloud without a client, and empty slot.
  EXPECT_EQ(reconciles.load(), 4);  // every aborted start reconciles the model
  EXPECT_TRUE(cues().empty());
}

TEST_F(Flow, NoModelRefusalOpensTheMainWindowOnlyWhenSignedOut) {
  step(*state, event::ModelState::none());  // Idle → Unavailable
  // The sections expected are running totals, because main_sections is not cleared between cases.
  // The signed-in case has to come first: after the signed-out one it would find 1 instead of 0.
  struct Case {
    bool signed_in;
    std::size_t sections;
  } cases[] = {{true, 0}, {false, 1}};
  for (const auto& c : cases) {
    signed_in = c.signed_in;
    // step changes the machine and returns the effects; run carries them out. Without run the
    // refusal would open no window.
    run(*app, *state, step(*state, event::Hotkey{default_clock().now(), false, 3}));
    run(*app, *state, step(*state, event::Hotkey{default_clock().now(), false, 0}));
    app->drain_main();
    std::lock_guard lk(mu);
    EXPECT_EQ(main_sections.size(), c.sections);
  }
  signed_in = true;
  // Leaves Unavailable again. Otherwise the wait for Idle in TearDown would use up its five
  // seconds.
  step(*state, event::ModelState::ready());
}

TEST_F(Flow, CancelPlaysTheStopCueAndDiscardsTheAudio) {
  ASSERT_TRUE(toggle_recording_from_overlay(*app));
  mic->play(speech(1.0));
  ASSERT_TRUE(mic->wait_idle(5000ms));
  EXPECT_TRUE(cancel_recording(*app));
  ASSERT_TRUE(wait_phase<phase::Idle>());
  EXPECT_EQ(cues(), (std::vector<std::string>{"start", "stop"}));
  std::lock_guard lk(mu);
  // One second of speech would pass the gate, so an empty list shows that the cancel dropped the
  // audio.
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(overlay_states, std::vector<std::string>{"idle"});
}

TEST_F(Flow, ExitDuringARecordingDiscardsItSilently) {
  ASSERT_TRUE(toggle_recording_from_overlay(*app));
  mic->play(speech(1.0));
  ASSERT_TRUE(mic->wait_idle(5000ms));
  shutdown(*app);
  // The second call checks that shutting down twice does no harm: no further cue, no error.
  shutdown(*app);
  EXPECT_TRUE(wait_phase<phase::ShutDown>());
  // The absence of an event cannot be waited for, so a late stop cue or error gets 50 ms to appear
  // before the checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cues(), std::vector<std::string>{"start"});
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(mic->streams_open(), 0);
  std::lock_guard lk(mu);
  EXPECT_TRUE(requests.empty());
  // The machine stays shut down; reset it for TearDown.
  state->machine.lock_take_over().get() = Machine{};
  // The fresh Machine has to be told about the model, just as in SetUp, for TearDown to find it
  // Idle.
  step(*state, event::ModelState::ready());
}

TEST_F(Flow, AStreamFaultEndsTheDictationWithItsError) {
  ASSERT_TRUE(toggle_recording_from_overlay(*app));
  mic->play(speech(1.0));
  ASSERT_TRUE(mic->wait_idle(5000ms));
  mic->inject_error(platform::StreamErrorKind::DeviceNotAvailable, "unplugged");
  ASSERT_TRUE(wait_for([&] { return !errors().empty(); }));
  ASSERT_TRUE(wait_phase<phase::Idle>());
  auto e = errors();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), (Reported{reason::kCaptureFault, message::kCaptureFault}));
  // Other errors may come before the fault, but the fault has to be the last one and be reported
  // once, even though both the fault and the teardown end the recording.
  EXPECT_EQ(std::count(e.begin(), e.end(), Reported{reason::kCaptureFault, message::kCaptureFault}), 1);
}

TEST_F(Flow, ASlowMicrophoneReleaseRefusesTheNextStart) {
  ASSERT_TRUE(toggle_recording_from_overlay(*app));
  mic->play(speech(1.0));
  ASSERT_TRUE(mic->wait_idle(5000ms));
  // Holds the stream open before the cancel, so the release cannot finish. The cancel still
  // succeeds and the machine still reaches Idle; it is the next start that is refused, with a
  // different reason.
  mic->block_close();
  EXPECT_TRUE(cancel_recording(*app));
  ASSERT_TRUE(wait_for([&] { return !errors().empty(); }));
  EXPECT_EQ(errors()[0], (Reported{reason::kMicReleaseTimeout, message::kMicReleaseShort}));
  ASSERT_TRUE(wait_phase<phase::Idle>());
  EXPECT_FALSE(toggle_recording_from_overlay(*app));
  EXPECT_EQ(errors().back(), (Reported{reason::kMicResetting, message::kMicResetting}));
  mic->unblock_close();
  // The late release has to be over first, or the start inside dictate would be refused like the
  // one above.
  ASSERT_TRUE(wait_for([&] { return !state->audio->teardown_in_flight(); }));
  dictate(speech(1.0));
  std::lock_guard lk(mu);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(Flow, AFailedDecodeReportsTranscriptionFailed) {
  // Set without the lock because no decode is running yet. The engine's own text, "engine said
  // no", is not what the page gets; it sees the general transcription error.
  script->fail = true;
  dictate(speech(1.0));
  EXPECT_EQ(errors(), (std::vector<Reported>{{reason::kTranscriptionFailed, message::kTranscriptionFailed}}));
  std::lock_guard lk(mu);
  EXPECT_TRUE(requests.empty());
}

TEST_F(Flow, BacklogFallsBehindOnlyPastOneHundredTwentySeconds) {
  auto session = BatchDictationSession::start_with(*state->audio, 99, false, {}, {});
  ASSERT_TRUE(session);
  // The limit itself is still in time: 120.000 s passes and 120.001 s, written in microseconds on
  // the next line, does not.
  EXPECT_FALSE(session->check_backlog(std::chrono::milliseconds(120'000)));
  EXPECT_TRUE(session->check_backlog(std::chrono::microseconds(120'001'000)));
  EXPECT_TRUE(session->check_backlog(std::chrono::seconds(1)));  // stays latched
  // Cancel first, then take the capture out of the audio state if it was still armed, then join.
  // The result keeps fell_behind although the session was cancelled.
  session->cancel();
  if (state->audio->disarm()) (void)state->audio->take_capture_with_status();
  auto r = session->join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->fell_behind);
}

TEST_F(Flow, AFinisherThatThrowsStillReturnsTheMachineToIdle) {
  ASSERT_TRUE(toggle_recording_from_overlay(*app));
  // Safe to set after the start, since the pipeline is reached after the stop. The audio itself is
  // good, so the throw comes from complete_dictation and not from an earlier refusal.
  pipeline_throws = true;
  mic->play(speech(1.0));
  ASSERT_TRUE(mic->wait_idle(5000ms));
  stop_recording(*app);
  EXPECT_TRUE(wait_phase<phase::Idle>());
  // Idle is set before the finisher's release effect reconciles the model.
  EXPECT_TRUE(wait_for([&] { return reconciles.load() >= 1; }));
  EXPECT_EQ(reconciles.load(), 1);
}

}  // namespace
}  // namespace quor::dictation

namespace quor::dictation {
namespace {

// A hands-free start in live mode runs the live session: here no paste and no
// clipboard exist, so every segment is buffered and the hand-off at stop
// fails; the finisher says so, the machine returns to Idle and the dictation
// is still saved, and the batch road is not taken.
TEST_F(Flow, ALiveDictationWhoseTextFindsNoWayOutIsReportedAndSaved) {
  test::TempHome home;
  state->dictation.insertion_mode.set(InsertionMode::Live);
  std::vector<float> samples = speech(1.5);
  // One second of silence between 1.5 s and 1.0 s of speech is long enough for a pause cut, so the
  // live session has at least two segments to decode.
  samples.resize(samples.size() + 16000, 0.0f);
  auto more = speech(1.0);
  samples.insert(samples.end(), more.begin(), more.end());
  dictate(samples);
  ASSERT_TRUE(wait_for([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), (std::vector<Reported>{{reason::kHandoffFailed, message::kHandoffFailed}}));
  EXPECT_EQ(cues(), (std::vector<std::string>{"start", "stop"}));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(requests.empty()) << "the batch road was not taken";
  }
  EXPECT_GE(script->decoded_lengths.size(), 2u);
  bool saved = false;
  for (const auto& e : app->events()) saved = saved || e.event == "history-updated";
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace quor::dictation
