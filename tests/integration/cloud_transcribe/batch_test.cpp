// The batch upload of cloud transcription against the loopback stand-in of
// the service, signed in through the stand-in's sign-in page; and the rules
// the upload is built from.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud/account/commands.h"
#include "cloud/cloud_transcribe/batch.h"
#include "core/app_state.h"
#include "core/deep_link/auth_deeplink.h"
#include "core/store/kv_store.h"
#include "support/account/fakes.h"
#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/fake_clock.h"
#include "support/peers/peer_sign_in.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "text/dictionary/dictionary.h"

namespace quor {
namespace {

using cloud_transcribe::CloudTranscribeFailure;
using cloud_transcribe::CloudTranscript;
using json::Json;
using namespace std::chrono_literals;

// Uploads made-up recordings to the loopback peer and compares what arrived, what came back and
// what was logged. The constructor puts a fake clock and a capturing logger in the process-wide
// places, builds the state on top of them and signs in last, so a test starts ready to upload.
// upload() makes the samples and calls the transcription; uploads() returns the peer's full
// records of it, headers and body included. Retry pauses land on the fake clock, so they are
// recorded instead of waited for.
class CloudBatch : public ::testing::Test {
 protected:
  CloudBatch() {
    store::JsonStore::reset_registry();
    clock = std::make_shared<test::FakeClock>();
    set_default_clock(clock);
    // The sink writes into the member logs by reference, so this logger must be taken out again
    // before the fixture's members are destroyed.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("quor", sink);
    // At trace level no message is dropped, so a search of the log for a token or a transcript
    // covers whatever was logged.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    state = std::make_shared<AppState>();
    // The account gets a real clock of its own: token times do not follow the fake clock that the
    // retry pauses use.
    state->account = std::make_shared<account::AccountClient>(
        account::PlatformApi(peer.base()), std::make_unique<test::FakeTokenStore>(keychain),
        std::make_shared<SystemClock>());
    state->dictation.cloud_audio_consent.set(true);
    app = std::make_unique<test::TestApp>(state);
    sign_in();
  }
  // Clock and logger are process-wide, and both are put back here while clock, logs and previous
  // still exist.
  ~CloudBatch() override {
    set_default_clock(nullptr);
    spdlog::set_default_logger(previous);
  }
  void sign_in() { test::sign_in_through_peer(*state->account, home.path()); }
  // An id stands for the request id of an earlier realtime session and allows retries; without one
  // the upload makes a fresh id and tries once.
  cloud_transcribe::CloudTranscribeResult upload(std::size_t n, std::optional<std::string> id = std::nullopt,
                                                 std::string language = "en-GB") {
    std::vector<float> samples(n);
    // A sawtooth from -1.0 to 0.99 that repeats after 200 samples: index 0 gives -1.0, 100 gives
    // 0.0 and 199 gives 0.99.
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>((i % 200) / 100.0 - 1.0);
    return cloud_transcribe::transcribe_audio_cloud_inner(*app, state, samples, language, id);
  }
  std::vector<Json> uploads() {
    std::vector<Json> out;
    for (auto& r : peer.log())
      if (r["path"] == "/api/v1/transcript/transcribe") out.push_back(r);
    return out;
  }

  test::TempHome home;
  test::ServicePeer peer;
  std::shared_ptr<test::FakeClock> clock;
  std::ostringstream logs;
  std::shared_ptr<spdlog::logger> previous;
  // Initialised here, so it is ready when the constructor body builds the account, and a test can
  // hand the same token contents to a second client.
  std::shared_ptr<test::FakeTokenStore::Shared> keychain = std::make_shared<test::FakeTokenStore::Shared>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestApp> app;
};

TEST_F(CloudBatch, UploadCarriesTheWavTheHeadersAndTheKeyTerms) {
  // Of the four entries two are expected in the header, newest first: this one, trimmed, after
  // "Vantor Vuzoz". The phrase of six words and the entry with braces are left out.
  ASSERT_TRUE(dictionary::add_word("  Kubernetes  ").ok());
  ASSERT_TRUE(dictionary::add_word("one two three four five six").ok());
  ASSERT_TRUE(dictionary::add_word("a{b}").ok());
  ASSERT_TRUE(dictionary::add_word("Vantor Vuzoz").ok());
  peer.config({{"transcript", "  the cloud heard this  "}});
  // One sample more than a second at 16 kHz, which moves the time limit up to the next step: 11000
  // ms instead of 10500.
  auto r = upload(16'001, std::string("rid-1"));
  // The failure is read only if the assertion fails; std::get<1> on a transcript would throw.
  ASSERT_TRUE(std::holds_alternative<CloudTranscript>(r)) << std::get<1>(r).code;
  // The outer spaces stay: this layer returns the service's text as it came.
  EXPECT_EQ(std::get<0>(r).text, "  the cloud heard this  ");
  EXPECT_FALSE(std::get<0>(r).realtime);

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // Keeps the order of arrival, so the comparison below covers the order of the headers too. Names
  // are lower-cased first, and headers that the HTTP client adds by itself, such as host, are left
  // out.
  std::vector<std::pair<std::string, std::string>> ours;
  for (auto& h : sent[0]["headers"]) {
    std::string name = h[0];
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "accept" || name == "content-type" || name == "authorization" || name.rfind("x-", 0) == 0)
      ours.emplace_back(name, h[1]);
  }
  auto token = state->account->current_tokens().value().first.access_token;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "application/json"},
      {"content-type", "audio/wav"},
      {"authorization", "Bearer " + token},
      {"x-request-id", "rid-1"},
      {"x-language", "en"},
      {"x-client-timeout-ms", "11000"},
      {"x-app-version", "0.8.0-beta.137.1"},
      {"x-contract-version", "2026-08-02.realtime-r2"},
      {"x-keyterms", cloud_transcribe::keyterms_header_for({"Vantor Vuzoz", "Kubernetes"}, 50).value()}};
  EXPECT_EQ(ours, expected);
  // The expected header was made by the same builder as the sent one, so it is decoded here to
  // check its content independently.
  EXPECT_EQ(test::decode_base64(expected.back().second), R"(["Vantor Vuzoz","Kubernetes"])");

  std::string wav = test::decode_base64(sent[0]["body_b64"]);
  // 44 bytes of header and two for each sample: 44 + 32002 = 32046.
  ASSERT_EQ(wav.size(), 44u + 2 * 16'001);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0x26, 0x7d, 0, 0,  'W', 'A', 'V', 'E', 'f', 'm', 't',
                                    ' ', 16,  0,   0,   0,    1,    0, 1,  0,   0x80, 0x3e, 0,   0,   0,   0x7d,
                                    0,   0,   2,   0,   16,   0,    'd', 'a', 't', 'a', 0x02, 0x7d, 0,   0};
  // The length is given explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(wav.substr(0, 44), std::string(reinterpret_cast<const char*>(header), 44));
  // The first sample is -1.0: -32767.
  EXPECT_EQ(static_cast<unsigned char>(wav[44]), 0x01);
  // -32767 is 0x8001 in two's complement, stored low byte first: 0x01, then 0x80.
  EXPECT_EQ(static_cast<unsigned char>(wav[45]), 0x80);
  std::string text = logs.str();
  // Neither the access token nor the dictated words may show up in the log, whatever its level.
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("the cloud heard this"), std::string::npos);
}

TEST_F(CloudBatch, RateLimitRetriesOnlyAfterARealtimeSession) {
  Json limited = {{"path", "transcribe"}, {"status", 429}, {"error", {{"code", "rate_limited"}, {"message", "Busy."}}}};
  // Three refusals are scripted, so the fourth attempt gets the peer's normal answer.
  peer.script(Json::array({limited, limited, limited}));
  auto r = upload(1600, std::string("rid-2"));
  ASSERT_TRUE(std::holds_alternative<CloudTranscript>(r));
  // One pause before each retry, so three pauses belong to the four attempts counted below. They
  // are read from the fake clock.
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{500ms, 800ms, 1200ms}));
  EXPECT_EQ(uploads().size(), 4u);
  for (auto& u : uploads())
    for (auto& h : u["headers"])
      if (h[0] == "x-request-id") EXPECT_EQ(h[1], "rid-2") << "the same id on every attempt";

  // A fourth refusal uses up the first try and its three retries; the code and message of the
  // answer then reach the caller.
  peer.script(Json::array({limited, limited, limited, limited}));
  r = upload(1600, std::string("rid-3"));
  ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(r));
  EXPECT_EQ(std::get<1>(r).code, "rate_limited");
  EXPECT_EQ(std::get<1>(r).message, "Busy.");
  // The service did answer, so this is not a transport failure.
  EXPECT_FALSE(std::get<1>(r).transport);

  // The reset empties the peer's log, so the count below starts at nothing; signing in is repeated
  // because the peer starts afresh.
  peer.reset();
  sign_in();
  // One refusal is enough: a retry would meet the normal answer, and the expected failure would
  // turn into a transcript.
  peer.script(Json::array({limited}));
  r = upload(1600);
  ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(r));
  EXPECT_EQ(uploads().size(), 1u) << "without a realtime request id: one attempt";
  // A fresh id of the right shape was made.
  for (auto& h : uploads()[0]["headers"])
    if (h[0] == "x-request-id") EXPECT_EQ(h[1].get<std::string>().size(), 36u);
}

// A recording of minutes is megabytes: every attempt of an upload sends the
// one encoded WAV, shared with the request rather than copied into it.
TEST_F(CloudBatch, EveryAttemptSendsTheOneEncodedWav) {
  // Runs in the same process and sees the request objects themselves. The loopback peer sees only
  // bytes and could not tell a shared buffer from a copy.
  test::FakeService service;
  state->account = std::make_shared<account::AccountClient>(
      account::PlatformApi("http://127.0.0.1:9", service.transport()), std::make_unique<test::FakeTokenStore>(keychain),
      std::make_shared<SystemClock>());
  // The session is filled in by hand in place of a sign-in. The tokens last one and two hours from
  // the account's own now, so they are still valid for the upload.
  state->account->with_session([&](account::Session& s) {
    s.auth = account::AuthState::SignedIn;
    s.tokens = account::StoredTokens{"access", "refresh", state->account->now_ms() + 3'600'000,
                                     state->account->now_ms() + 7'200'000};
  });
  const std::string path = "/api/v1/transcript/transcribe";
  const std::string limited = R"({"error":{"code":"rate_limited","message":"Busy."}})";
  service.answer(path, {429, limited});
  service.answer(path, {429, limited});
  service.answer(path, {200, R"({"text":"shared"})"});
  // The id is what allows the retries: two refusals and the success make three attempts.
  auto r = upload(16'000, std::string("rid-shared"));
  ASSERT_TRUE(std::holds_alternative<CloudTranscript>(r));
  const auto seen = service.seen(path);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& attempt : seen) {
    ASSERT_TRUE(attempt.shared_body);
    EXPECT_EQ(attempt.shared_body->size(), 44u + 2 * 16'000);
    // Equal pointers, not just equal bytes: the attempts hold one and the same buffer.
    EXPECT_EQ(attempt.shared_body.get(), seen[0].shared_body.get()) << "a copy of the WAV was sent";
  }
}

TEST_F(CloudBatch, RefusalsBeforeAnyTraffic) {
  struct Case {
    std::size_t samples;
    std::string language;
    bool consent, signed_in;
    std::string code, message;
  } cases[] = {
      {0, "en", true, true, "invalid_request", "Nothing was captured. Try dictating again."},
      {4'800'001, "en", true, true, "audio_too_long",
       "This dictation is longer than the 5-minute cloud limit. Try a shorter one."},
      {100, "auto", true, true, "unsupported_language",
       "Cloud transcription isn't available for this language. Use a local model."},
      {100, "en", false, true, "consent_required",
       "Cloud voice consent is required. Enable it in Settings before using cloud transcription."},
      {100, "en", true, false, "auth_required", "Sign in to use cloud features."},
  };
  // Each row breaks a single condition. 4'800'001 samples are one more than five minutes: 300 *
  // 16000 = 4'800'000. The signed-out row has to stay last, since nothing signs in again after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Set on every round, so the row without consent does not spoil the one after it.
    state->dictation.cloud_audio_consent.set(c.consent);
    if (!c.signed_in) (void)state->account->clear_if(*account::host(*app), std::nullopt);
    // Counts the whole log and not just uploads, so a request of another kind before the refusal
    // would show as well.
    auto before = peer.log().size();
    auto r = upload(c.samples, std::nullopt, c.language);
    ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(r));
    EXPECT_EQ(std::get<1>(r).code, c.code);
    EXPECT_EQ(std::get<1>(r).message, c.message);
    EXPECT_EQ(peer.log().size(), before);
  }
}

TEST_F(CloudBatch, AnswersWithoutAUsableText) {
  // A blank text, a number, an empty object and a text of 100'001 characters: the status is 200
  // each time, yet the caller gets the same malformed_response.
  for (Json body : {Json{{"text", "   "}}, Json{{"text", 5}}, Json::object(), Json{{"text", std::string(100'001, 'a')}}}) {
    peer.script(Json::array({{{"path", "transcribe"}, {"status", 200}, {"body", body.dump()}}}));
    auto r = upload(100);
    ASSERT_TRUE(std::holds_alternative<CloudTranscribeFailure>(r));
    EXPECT_EQ(std::get<1>(r).code, "malformed_response");
    EXPECT_EQ(std::get<1>(r).message, "Unexpected response from the Vantor service.");
  }
}

TEST(CloudRules, TimeoutsSamplesLanguagesAndKeyTerms) {
  using namespace cloud_transcribe;
  // The values fit 10 s plus half a second for each started second of audio, held at 60 s. 16'001
  // samples start a second one: 10'000 + 2 * 500 = 11'000. 1'584'000 samples are 99 s and give
  // 59'500; from 100 s on it stays at 60'000.
  for (auto [n, ms] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {16'000, 10'500}, {16'001, 11'000}, {1'584'000, 59'500}, {1'600'000, 60'000}, {4'800'000, 60'000}})
    EXPECT_EQ(client_timeout_ms(n), ms) << n;
  // Scaled by 32767 and cut off, not rounded: 0.99999 * 32767 is about 32766.7 and gives 32766.
  // Values outside the range are clamped first, so -32768 does not come out, and NaN becomes
  // silence.
  for (auto [x, s] : std::vector<std::pair<float, std::int16_t>>{
           {1.0f, 32767}, {-1.0f, -32767}, {0.99999f, 32766}, {2.0f, 32767}, {-7.0f, -32767}, {NAN, 0}, {0.0f, 0}})
    EXPECT_EQ(float_to_pcm_sample(x), s) << x;
  // Spaces and case are ignored and a region goes after a hyphen or an underscore alike. An
  // unserved language, "auto" and "eng" give nothing.
  for (auto [in, out] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" EN-us ", "en"}, {"pt_BR", "pt"}, {"uk", "uk"}, {"ja", std::nullopt}, {"auto", std::nullopt},
           {"", std::nullopt}, {"eng", std::nullopt}})
    EXPECT_EQ(normalized_cloud_transcribe_language(in), out) << in;
  // 21 characters are too many for the realtime header (20), fine for the upload (50).
  std::string long_term(21, 'x');
  EXPECT_FALSE(keyterms_header_for({long_term}, 20));
  EXPECT_TRUE(keyterms_header_for({long_term}, 50));
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back("w" + std::to_string(i));
  auto first50 = keyterms_header_for(many, 50);
  std::vector<std::string> expected(many.begin(), many.begin() + 50);
  // Sixty terms give the same header as the first fifty, w0 to w49: the surplus is cut from the
  // end.
  EXPECT_EQ(first50, keyterms_header_for(expected, 50));
  // When no term is left after the blank and the bracketed ones are dropped, there is no header at
  // all rather than an empty list.
  EXPECT_FALSE(keyterms_header_for({"", "   ", "<b>"}, 50));
  // The header stops below 8192 bytes: the previous value stands.
  std::vector<std::string> big;
  for (int i = 0; i < 50; ++i) big.push_back(std::string(50, static_cast<char>('a' + i % 26)) + "");
  auto capped = keyterms_header_for(big, 50);
  ASSERT_TRUE(capped);
  EXPECT_LE(capped->size(), 8192u);
}

}  // namespace
}  // namespace quor
