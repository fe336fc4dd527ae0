// Cloud dictation through the dictation flow against the loopback stand-in of
// the service and its realtime relay: streaming, commit, approval and
// acknowledgement; the batch upload after a transport failure with the same
// request id; the failures shown to the user; a tap overflow; consent
// withdrawn mid-dictation; cancel; and the secure relay's certificate checks.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "cloud/account/commands.h"
#include "cloud/cloud_transcribe/flow.h"
#include "cloud/cloud_transcribe/realtime.h"
#include "cloud/cloud_transcribe/relay.h"
#include "core/app_state.h"
#include "core/deep_link/auth_deeplink.h"
#include "core/store/kv_store.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/services.h"
#include "settings/preferences/hooks.h"
#include "speech/audio/audio_state.h"
#include "speech/audio/resampler.h"
#include "support/account/fakes.h"
#include "support/audio/fake_audio.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/peers/peer_sign_in.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"
#include "text/dictionary/dictionary.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using cloud_transcribe::CloudTranscribeFailure;

// Plays sound from a fake microphone through the real dictation flow into a loopback relay, and
// judges the outcome by what was delivered, shown to the user, uploaded and logged. The relay and
// the upload answer with different texts, so the delivered one tells which path produced it. Both
// contain "canary", so one search of the log finds either if it leaks. Later tests leave the flow
// aside and drive the realtime worker through its channels, or the secure connection directly.
constexpr const char* kRelayText = "canary words from the relay";
constexpr const char* kBatchText = "canary words from the upload";

// Speech-like sine at the device rate of 48 kHz.
std::vector<float> speech(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 48000));
  // 0.05 radians a sample is about 382 Hz at 48 kHz, and an amplitude of 0.3 stays well inside the
  // range of -1 to 1.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  return v;
}

struct Reported {
  std::string reason, message;
  bool operator==(const Reported&) const = default;
};
// Lets a failed comparison print reason and message instead of raw bytes; it sits in the type's
// own namespace so that gtest finds it.
std::ostream& operator<<(std::ostream& o, const Reported& r) { return o << r.reason << ": " << r.message; }

// A test usually calls start(), play() and stop(), or dictate() for the three together, and then
// reads errors(), uploads(), relay_session() and delivered_texts(). SetUp replaces process-wide
// services, hooks, timings and the logger, which TearDown puts back once the flow has come to
// rest. Tests that loop over cases in one fixture set marks first, so that the readers skip what
// earlier cases left.
class CloudDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    store::JsonStore::reset_registry();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("quor", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    auto& t = cloud_transcribe::realtime_timings();
    // A copy of the process-wide timings, taken before they are changed, for TearDown to restore.
    saved_timings = t;
    // Short waits let a stalled step fail in 1.5 s. finish_wait is longer than a single wait, so
    // the step's own limit runs out first.
    t.commit_wait = t.transcript_wait = t.approval_wait = t.confirmation_wait = 1500ms;
    t.finish_wait = 5s;

    // Clears what an earlier test may have installed; it has to come before the services are
    // filled in below, or it would wipe them.
    dictation::reset_services();
    settings::reset_hooks();
    // 480 frames at 48 kHz make buffers of 10 ms, the unit in which the overflow test counts.
    mic = host->add_device({.name = std::string("USB Microphone"), .sample_rate = 48000, .channels = 1,
                            .chunk_frames = 480});
    host->set_default_input(mic);
    state->audio = std::make_shared<audio::AudioState>(host);
    state->account = std::make_shared<account::AccountClient>(
        account::PlatformApi(peer.base()), std::make_unique<test::FakeTokenStore>(keychain),
        std::make_shared<SystemClock>());
    state->dictation.transcription_source.set(TranscriptionSource::Cloud);
    state->dictation.cloud_audio_consent.set(true);
    state->dictation.language.set("en-US");
    app = std::make_unique<test::TestApp>(state);
    dictation::install_audio_callbacks(*app, *state);
    auto& s = dictation::services();
    s.dictation_allowed = [this](AppState&) { return state->account->dictation_allowed(); };
    s.frontmost_app = [] { return platform::FrontmostApp{4242, "gedit"}; };
    // Takes the place of the last stage of a dictation: the transcript is noted rather than typed
    // anywhere. The flow may call this from a thread of its own, hence the lock.
    s.complete_dictation = [this](shell::AppHandle&, const std::shared_ptr<AppState>&,
                                  const dictation_pipeline::PipelineRequest& r,
                                  const dictation_pipeline::DictationFacts& f) {
      std::lock_guard lk(mu);
      delivered.push_back(r.transcript);
      cloud_facts.push_back(f.cloud_transcribed);
      return true;
    };
    cloud_transcribe::install_dictation_cloud(s);
    // Tells the state machine that no local model is needed, since the cloud does the
    // transcription.
    dictation::step(*state, dictation::event::ModelState::not_required());
    sign_in();
    // The answer to a batch upload, whichever test triggers one.
    peer.config({{"transcript", kBatchText}});
  }

  void TearDown() override {
    // The order matters: the flow comes to rest first, then the finishers end, and only then are
    // the services they use reset.
    wait_idle();
    // A finisher still reporting its end reads the services being replaced.
    test::wait_until([] { return dictation::finishers_in_flight() == 0; }, 5s, 1ms);
    dictation::reset_services();
    settings::reset_hooks();
    cloud_transcribe::realtime_timings() = saved_timings;
    // The test's logger writes into the member logs and must be gone before that is destroyed.
    spdlog::set_default_logger(previous);
  }

  void sign_in() { test::sign_in_through_peer(*state->account, home.path()); }

  // Returns false once the limit has passed, so a caller has to check the result; the condition
  // may run many times and should be cheap.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    return test::wait_until(pred, limit, 5ms);
  }
  // The machine is locked afresh for each look and released right after, so the flow can move on
  // between two looks.
  bool wait_idle() {
    return wait_for([&] {
      auto m = state->machine.lock_take_over();
      return std::holds_alternative<dictation::phase::Idle>(m->phase());
    });
  }
  // Returns once a recording exists, so sound played next is captured. A failed ASSERT in a helper
  // leaves only the helper; the calling test goes on.
  void start() {
    ASSERT_TRUE(dictation::toggle_recording_from_overlay(*app));
    ASSERT_TRUE(wait_for([&] {
      auto m = state->machine.lock_take_over();
      return m->recording() != nullptr;
    }));
  }
  // The fake microphone runs faster than real time: the overflow test plays 12 s within this wait
  // of 5 s.
  void play(double seconds) {
    mic->play(speech(seconds));
    ASSERT_TRUE(mic->wait_idle(5000ms));
  }
  // Waits until the flow is idle again, so the delivered text or the shown error can be checked
  // right after.
  void stop() {
    std::this_thread::sleep_for(20ms);
    dictation::stop_recording(*app);
    ASSERT_TRUE(wait_idle());
  }
  void dictate(double seconds = 1.0) {
    start();
    play(seconds);
    stop();
  }

  // The stand-in's records since the last mark.
  void mark_peer() {
    relay_mark = peer.relay_log().size();
    log_mark = peer.log().size();
  }
  Json relay_sessions() {
    auto l = peer.relay_log();
    Json out = Json::array();
    for (std::size_t i = relay_mark; i < l.size(); ++i) out.push_back(l[i]);
    return out;
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value; with no session it
  // reports the failure and returns an empty object.
  Json relay_session() {
    auto l = relay_sessions();
    EXPECT_EQ(l.size(), 1u) << l.dump();
    return l.empty() ? Json::object() : l[0];
  }
  std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    auto l = peer.log();
    for (std::size_t i = log_mark; i < l.size(); ++i)
      if (l[i]["path"] == path) out.push_back(l[i]);
    return out;
  }
  std::vector<Json> uploads() { return requests_to("/api/v1/transcript/transcribe"); }
  // Compares names without regard to case. A missing header gives an empty string, so two missing
  // ones would look equal; callers check the id's length first.
  static std::string header(const Json& headers, const std::string& name) {
    for (auto& h : headers) {
      std::string n = h[0];
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) return h[1];
    }
    return "";
  }
  // The dictation errors shown since the last mark.
  std::vector<Reported> errors() {
    std::vector<Reported> out;
    auto events = app->events();
    for (std::size_t i = events_mark; i < events.size(); ++i)
      if (events[i].event == "dictation-error") out.push_back({events[i].payload["reason"], events[i].payload["message"]});
    return out;
  }
  void mark_events() { events_mark = app->events().size(); }
  // Returns a copy made under the lock, as the flow may still be adding to the original.
  std::vector<std::string> delivered_texts() {
    std::lock_guard lk(mu);
    return delivered;
  }

  test::TempHome home;
  test::ServicePeer peer;
  std::ostringstream logs;
  std::shared_ptr<spdlog::logger> previous;
  cloud_transcribe::RealtimeTimings saved_timings;
  std::shared_ptr<test::FakeTokenStore::Shared> keychain = std::make_shared<test::FakeTokenStore::Shared>();
  std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
  std::shared_ptr<test::FakeAudioDevice> mic;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<test::TestApp> app;
  // Guards delivered and cloud_facts, which the completion hook fills.
  std::mutex mu;
  std::vector<std::string> delivered;
  std::vector<bool> cloud_facts;
  std::size_t events_mark = 0;
  std::size_t relay_mark = 0;
  std::size_t log_mark = 0;
};

TEST_F(CloudDictation, StreamsFramesCommitsAndDeliversTheConfirmedText) {
  ASSERT_TRUE(dictionary::add_word("Kubernetes").ok());
  ASSERT_TRUE(dictionary::add_word("a much longer term here").ok());  // 23 characters: batch only
  // The relay's text is wrapped in spaces and a line break, and the delivery below expects it
  // trimmed.
  peer.relay(Json::array({{{"transcript", std::string("  ") + kRelayText + "\n"}}}));
  // Kept in a variable, unlike in play(), because the expected audio is computed from the same
  // samples further down.
  const auto samples = speech(1.0);
  start();
  mic->play(samples);
  ASSERT_TRUE(mic->wait_idle(5000ms));
  stop();

  EXPECT_EQ(delivered_texts(), std::vector<std::string>{kRelayText});
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(uploads().empty()) << "nothing uploaded after a realtime success";
  // The relay may note the acknowledgement a little after the flow has gone idle, so it is waited
  // for before the session is read.
  ASSERT_TRUE(wait_for([&] { return peer.relay_log()[0]["outcome"] == "acknowledged"; }));
  Json s = relay_session();

  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& h : s["headers"]) {
    std::string n = h[0];
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The upgrade brings headers of its own, which are left out; what remains is compared in
    // order.
    if (n == "authorization" || n.rfind("x-", 0) == 0) ours.emplace_back(n, h[1]);
  }
  auto token = state->account->current_tokens().value().first.access_token;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer " + token},
      {"x-request-id", s["request_id"]},
      {"x-language", "en"},
      {"x-sample-rate", "16000"},
      {"x-app-version", std::string(account::kAppVersion)},
      {"x-contract-version", "2026-08-02.realtime-r2"},
      {"x-keyterms", cloud_transcribe::keyterms_header_for({"Kubernetes"}, 20).value()}};
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(s["request_id"].get<std::string>().size(), 36u);

  // With the start cue on, the first 120 ms (5760 samples at 48 kHz) stay
  // home; the rest is the 16 kHz conversion of the capture, frame by frame.
  auto rest = std::span<const float>(samples).subspan(5760);
  // Converted in one go, while the flow converts piece by piece; the bytes must agree, so a seam
  // between two pieces would show.
  auto converted = audio::resample(rest, 48000, 16000);
  std::string pcm;
  for (float x : converted) {
    // Going through an unsigned type gives the two's complement bytes of a negative sample, low
    // byte first: -32767 becomes 0x8001 and is sent as 01 80.
    auto v = static_cast<std::uint16_t>(cloud_transcribe::float_to_pcm_sample(x));
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  EXPECT_EQ(test::decode_base64(s["audio_b64"]), pcm);
  auto frames = s["frames"].get<std::vector<std::size_t>>();
  ASSERT_FALSE(frames.empty());
  // 3200 bytes are 1600 samples, or 100 ms at 16 kHz. The last frame is left out because it holds
  // whatever remains. Writing i + 1 keeps the comparison from wrapping around at size zero.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i], 3200u) << i;
  // Commit, then the acknowledgement, and no cancel.
  EXPECT_EQ(s["controls"], Json::array({R"({"type":"commit"})", R"({"type":"ack"})"}));

  // Waiting for the latency line makes sure the session's end has been logged before the log is
  // searched for what must not be in it.
  ASSERT_TRUE(wait_for([&] { return logs.str().find("[cloud-realtime] latency") != std::string::npos; }));
  const std::string text = logs.str();
  EXPECT_EQ(text.find("delivery confirmation missing"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("canary"), std::string::npos);
}

// A failure of the connection, or an answer that makes no sense, costs the user nothing: the
// capture is uploaded instead and no error is shown. The cases share one fixture, so each starts
// by setting marks and emptying the delivered texts.
TEST_F(CloudDictation, TransportFailuresUploadTheCaptureWithTheSameRequestId) {
  struct Case {
    const char* what;
    Json relay;   // relay session script
    Json script;  // HTTP behaviours
  } cases[] = {
      {"ready for another session", {{"ready", "other_id"}}, Json::array()},
      {"ready that is not JSON", {{"ready", "not_json"}}, Json::array()},
      {"upgrade refused with 503", Json::object(), Json::array({{{"path", "realtime"}, {"status", 503}}})},
      {"drop mid-stream", {{"after_frames", 2}, {"during_audio", "drop"}}, Json::array()},
      {"relay error service_unavailable", {{"ready", {{"error", "service_unavailable"}}}}, Json::array()},
      {"no transcript after the commit", {{"on_commit", "none"}}, Json::array()},
      {"blank transcript", {{"on_commit", "blank"}}, Json::array()},
      {"binary frame during the audio", {{"after_frames", 1}, {"during_audio", "binary"}}, Json::array()},
      {"oversize message during the audio", {{"after_frames", 1}, {"during_audio", "oversize"}}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark_peer();
    {
      std::lock_guard lk(mu);
      delivered.clear();
    }
    mark_events();
    // A refused upgrade never reaches the relay, so it takes no relay script.
    if (c.script.empty()) peer.relay(Json::array({c.relay}));
    peer.script(c.script);
    dictate(1.0);
    EXPECT_EQ(delivered_texts(), std::vector<std::string>{kBatchText});
    EXPECT_TRUE(errors().empty());
    auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    std::string relay_id;
    // Read from the HTTP log and not from the relay's, because a refused upgrade leaves a request
    // there but no relay session.
    for (auto& r : requests_to("/api/v1/transcript/realtime")) relay_id = header(r["headers"], "x-request-id");
    // Also rules out an empty id, which would make the next comparison pass on two missing
    // headers.
    EXPECT_EQ(relay_id.size(), 36u);
    EXPECT_EQ(header(sent[0]["headers"], "x-request-id"), relay_id);
  }
  EXPECT_EQ(logs.str().find("canary"), std::string::npos);
}

TEST_F(CloudDictation, AMissingConfirmationStillDeliversTheTextAndIsLogged) {
  peer.relay(Json::array({{{"on_ack", "none"}, {"transcript", kRelayText}}}));
  dictate(1.0);
  // The text is delivered although the relay stays silent after the acknowledgement; only the log
  // tells of it.
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{kRelayText});
  // Built after the dictation, because the line ends with the request id that the relay saw.
  const std::string line = "[cloud-realtime] delivery confirmation missing; usage was charged before the text was "
                           "sent failure_reason=usage_confirmation_missing request_id=" +
                           relay_session()["request_id"].get<std::string>();
  EXPECT_TRUE(wait_for([&] { return logs.str().find(line) != std::string::npos; })) << logs.str();
}

// Here the service has made a decision, and an upload would not change it, so its code goes to the
// user. Compare the upgrade refused with 503 in the test before, which does upload: a 403 counts
// as a rejection of the session.
TEST_F(CloudDictation, OtherFailuresShowTheirCodeAndUploadNothing) {
  struct Case {
    const char* what;
    Json relay;
    Json script;
    Reported shown;
  } cases[] = {
      {"relay refuses with rate_limited",
       {{"ready", {{"error", "rate_limited"}}}},
       Json::array(),
       {"rate_limited", "Cloud transcription is temporarily rate limited. Try again shortly."}},
      {"upgrade refused with 403",
       Json::object(),
       Json::array({{{"path", "realtime"}, {"status", 403}}}),
       {"realtime_rejected", "Cloud transcription rejected this session. Sign in again or use a local model."}},
      {"language mismatch during the audio",
       {{"after_frames", 2}, {"during_audio", {{"error", "language_mismatch"}}}},
       Json::array(),
       {"language_mismatch",
        "Cloud transcription detected a different language. Check your language setting and try again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mark_peer();
    mark_events();
    // A refused upgrade never reaches the relay, so it takes no relay script.
    if (c.script.empty()) peer.relay(Json::array({c.relay}));
    peer.script(c.script);
    dictate(1.0);
    // The list is not emptied between cases, so this also holds for the ones before.
    EXPECT_TRUE(delivered_texts().empty());
    EXPECT_EQ(errors(), std::vector<Reported>{c.shown});
    EXPECT_TRUE(uploads().empty());
  }
}

TEST_F(CloudDictation, ATapOverflowEndsTheSessionAndTheUploadDeliversTheDictation) {
  // The relay is slow to get ready while the microphone delivers more than
  // the tap holds (1024 buffers of 10 ms).
  peer.relay(Json::array({{{"ready_delay", 1.5}}}));
  start();
  // 12 s make 1200 buffers of 10 ms, 176 more than the tap can hold, while the relay is not yet
  // ready to take a frame.
  play(12.0);
  // Waited for before the recording is stopped, which shows that the overflow ended the session
  // and not the stop.
  ASSERT_TRUE(wait_for([&] {
    auto l = peer.relay_log();
    return !l.empty() && l[0]["outcome"] == "cancelled";
  }));
  stop();
  EXPECT_EQ(delivered_texts(), std::vector<std::string>{kBatchText});
  EXPECT_TRUE(errors().empty());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  Json s = relay_session();
  // The upload goes on under the id of the ended session.
  EXPECT_EQ(header(sent[0]["headers"], "x-request-id"), s["request_id"]);
  // The whole capture went up: 12 s at 16 kHz, less the cue's 120 ms.
  EXPECT_EQ(test::decode_base64(sent[0]["body_b64"]).size(), 44u + 2 * (192'000u - 1920u));
  // Cancel and nothing else: the incomplete stream is not committed.
  EXPECT_EQ(s["controls"], Json::array({R"({"type":"cancel"})"}));
}

TEST_F(CloudDictation, WithdrawnConsentStopsAtTheNextFrame) {
  start();
  play(0.5);
  // Of the 500 ms played, 380 remain after the cue, enough for three full frames; two are waited
  // for, so the stream is clearly running.
  ASSERT_TRUE(wait_for([&] {
    auto l = peer.relay_log();
    return !l.empty() && l[0]["frames"].size() >= 2;
  }));
  state->dictation.cloud_audio_consent.set(false);
  // Read after the withdrawal, so a frame sent just before it is already counted.
  const std::size_t before = peer.relay_log()[0]["frames"].size();
  // More sound is needed for another frame to come up, since that is where the withdrawal takes
  // effect.
  play(0.5);
  ASSERT_TRUE(wait_for([&] { return peer.relay_log()[0]["outcome"] == "cancelled"; }));
  stop();
  Json s = relay_session();
  EXPECT_LE(s["frames"].size(), before + 1) << "at most the frame in flight";
  EXPECT_EQ(s["controls"], Json::array({R"({"type":"cancel"})"}));
  EXPECT_EQ(errors(), (std::vector<Reported>{{"consent_required",
                                              "Cloud voice consent is required. Enable it in Settings before using "
                                              "cloud transcription."}}));
  // The withdrawal covers the upload too: what was captured before it does not leave by the other
  // path.
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(delivered_texts().empty());
}

TEST_F(CloudDictation, CancelSendsCancelAndDeliversNothing) {
  start();
  play(0.5);
  // A frame must have reached the relay first, so that there is an open session for the cancel to
  // end.
  ASSERT_TRUE(wait_for([&] {
    auto l = peer.relay_log();
    return !l.empty() && !l[0]["frames"].empty();
  }));
  ASSERT_TRUE(dictation::cancel_recording(*app));
  ASSERT_TRUE(wait_idle());
  // The flow can be idle before the relay has noted the cancel, so this is waited for separately.
  ASSERT_TRUE(wait_for([&] { return peer.relay_log()[0]["outcome"] == "cancelled"; }));
  EXPECT_EQ(relay_session()["controls"], Json::array({R"({"type":"cancel"})"}));
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(delivered_texts().empty());
}

// The worker's own waits, driven from its two channels with no microphone:
// the audio ends at once, so what follows depends only on the actions given.
TEST_F(CloudDictation, EachWaitOfTheWorkerEndsInItsOwnFailure) {
  // A reference to the process-wide timings; TearDown puts the saved ones back.
  auto& t = cloud_transcribe::realtime_timings();
  t.commit_wait = t.approval_wait = 800ms;
  // Longer than the 2.5 s by which the relay delays its transcript in the last case, so that case
  // ends by the finish wait of 1 s and not by this one.
  t.transcript_wait = 4s;
  t.finish_wait = 1s;
  using Kind = cloud_transcribe::RealtimeAction::Kind;
  using Session = cloud_transcribe::RealtimeSession;
  auto act = [](Session& s, Kind k) { s.actions.send({k, cloud_transcribe::RelayClock::now()}); };
  // After the join the result is already in its channel, so one try without waiting is enough. If
  // nothing is there, the code "no result" matches none of the expected ones.
  auto wait_result = [this](Session& s) -> cloud_transcribe::CloudTranscribeResult {
    if (s.worker.joinable()) s.worker.join();
    cloud_transcribe::RealtimeWorkerResult r;
    if (s.results.try_recv(r) != audio::RecvStatus::Received) return CloudTranscribeFailure{"no result", "", false};
    if (auto* ok = std::get_if<cloud_transcribe::RealtimeWorkerSuccess>(&r))
      return cloud_transcribe::CloudTranscript{ok->text, true};
    return std::get<CloudTranscribeFailure>(r);
  };
  struct Case {
    const char* what;
    Json relay;
    // Takes the session by value because the last case moves it into finish_realtime_session.
    std::function<cloud_transcribe::CloudTranscribeResult(std::shared_ptr<Session>)> drive;
    std::string code;
    bool transport;
    Json controls;
  } cases[] = {
      {"no commit after the audio ended", Json::object(),
       [&](std::shared_ptr<Session> s) { return wait_result(*s); }, "cancelled", false,
       Json::array({R"({"type":"cancel"})"})},
      {"no approval after the transcript", Json::object(),
       [&](std::shared_ptr<Session> s) {
         // A commit with no approval after it: the transcript arrives and then the approval wait
         // runs out.
         act(*s, Kind::Commit);
         return wait_result(*s);
       },
       "delivery_gate_timeout", false, Json::array({R"({"type":"commit"})", R"({"type":"cancel"})"})},
      {"actions closed after the transcript", Json::object(),
       [&](std::shared_ptr<Session> s) {
         act(*s, Kind::Commit);
         // The transcript must be in before the channel is closed, or the worker would still be in
         // an earlier wait.
         EXPECT_TRUE(wait_for([&] { return s->transcript_received->load(); }));
         s->actions.close();
         return wait_result(*s);
       },
       "worker_stopped", true, Json::array({R"({"type":"commit"})", R"({"type":"cancel"})"})},
      {"the transcript later than the finish wait", {{"transcript_delay", 2.5}},
       [&](std::shared_ptr<Session> s) { return cloud_transcribe::finish_realtime_session(std::move(s)); },
       "result_timeout", true, Json::array({R"({"type":"commit"})", R"({"type":"cancel"})"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes relay_session() see this case alone; the new mark also serves as the number in the
    // request id below.
    mark_peer();
    peer.relay(Json::array({c.relay}));
    auto [tx, rx] = audio::make_channel<audio::AudioChunk>(cloud_transcribe::kTapChunks);
    audio::AudioTap tap{std::move(rx), std::make_shared<std::atomic<bool>>(false), 48000, {}};
    auto session = cloud_transcribe::start_realtime_worker(*app, state, std::move(tap), false, "rid-" + std::to_string(relay_mark), "en");
    tx.close();
    auto result = c.drive(session);
    ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(result));
    const auto& f = std::get<CloudTranscribeFailure>(result);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.transport, c.transport);
    // Polled because the last control may reach the relay's record only after the result is out.
    ASSERT_TRUE(wait_for([&] { return relay_session()["controls"] == c.controls; })) << relay_session().dump();
  }
  EXPECT_TRUE(delivered_texts().empty());
}

// A CA and a server certificate for "localhost" made for this test.
struct TestCa {
  // Runs openssl three times in the test's directory: a self-signed CA, a request for the server,
  // and the server certificate signed by that CA. The steps are joined with &&, so the first
  // failure ends the script and leaves ok false, which the test asserts before using the files.
  explicit TestCa(const std::filesystem::path& dir) {
    ca = (dir / "ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    const std::string d = desktop::quote(dir.string());
    const std::string script =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=quor-test-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext 2>/dev/null";
    // Starts as a failure, so a script that could not be run does not pass for a success.
    int status = -1;
    desktop::sh(script, &status);
    ok = status == 0;
  }
  std::string ca, cert, key;
  bool ok = false;
};

TEST_F(CloudDictation, SecureRelayChecksTheCertificateAndTheHostName) {
  TestCa ca(home.path());
  ASSERT_TRUE(ca.ok);
  // A second peer beside the fixture's own, with the certificate made above, so its log holds the
  // requests of this test only.
  test::ServicePeer secure(60, ca.cert, ca.key);
  ASSERT_GT(secure.tls_port(), 0);
  const std::string port = std::to_string(secure.tls_port());
  // The relay checks the bearer against its own tokens: any text will do for
  // a refusal, and the ready below needs none (the upgrade is refused 401
  // only after TLS stood).
  cloud_transcribe::RealtimeHandshake h{"not-a-token", "rid-tls", "en", "1", std::nullopt};
  // A function and not a value, so that each attempt gets its five seconds counted from its own
  // start.
  auto deadline = [] { return cloud_transcribe::RelayClock::now() + 5s; };
  const std::string path = "/api/v1/transcript/realtime";

  auto trusted = cloud_transcribe::connect_realtime_socket(*state, "wss://localhost:" + port + path, h, deadline(),
                                                           {ca.ca});
  ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(trusted));
  // The refusal is an HTTP answer, and that can only arrive over a finished TLS connection.
  EXPECT_EQ(std::get<CloudTranscribeFailure>(trusted).code, "auth_required") << "TLS stood; the relay refused";

  // Same address and server but without the test's CA, so the certificate has no known issuer.
  auto untrusted =
      cloud_transcribe::connect_realtime_socket(*state, "wss://localhost:" + port + path, h, deadline());
  ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(untrusted));
  EXPECT_EQ(std::get<CloudTranscribeFailure>(untrusted).code, "connect_failed");

  // The CA is accepted and the same server is reached, but the certificate does not name this
  // host.
  auto wrong_name = cloud_transcribe::connect_realtime_socket(*state, "wss://127.0.0.1:" + port + path, h,
                                                              deadline(), {ca.ca});
  ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(wrong_name));
  EXPECT_EQ(std::get<CloudTranscribeFailure>(wrong_name).code, "connect_failed");
  // The bearer travels with the upgrade request, so a count of one shows that it was not sent over
  // the two failed connections.
  std::size_t upgrades = 0;
  for (auto& r : secure.log())
    if (r["path"] == path) ++upgrades;
  EXPECT_EQ(upgrades, 1u) << "only the verified connection sent its upgrade";
}

}  // namespace
}  // namespace quor
