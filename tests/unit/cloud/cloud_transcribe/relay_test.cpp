// The realtime relay's rules that need no connection: how failure codes,
// relay errors and refused upgrades become the user's failure, which header
// values may travel, and which relay messages are readable.
#include <gtest/gtest.h>

#include "cloud/cloud_transcribe/relay.h"

namespace quor::cloud_transcribe {
namespace {

// Shared by the rows below whose transport flag is true, in both the code table and the status
// table. The rows with their own text, with kConfig or with kStopped carry false, so text and flag
// have to change together.
constexpr const char* kTransport = "Realtime cloud transcription was interrupted. Retrying securely.";
constexpr const char* kConfig = "Cloud transcription isn't configured correctly. Use a local model and try again later.";
constexpr const char* kStopped = "Realtime cloud transcription stopped. Use a local model and try again.";

// Field for field what a CloudTranscribeFailure must hold. The code is listed apart from the input
// because the two can differ: "invalid_access_token" goes in and "client_configuration_error"
// comes out.
struct Expected {
  std::string code;
  std::string message;
  bool transport;
};

// Uses EXPECT rather than ASSERT so that one bad row does not hide the rows after it. Each row
// fails on the same source line, so the text in what is the only thing that tells which input went
// wrong.
void expect(const CloudTranscribeFailure& f, const Expected& e, const std::string& what) {
  EXPECT_EQ(f.code, e.code) << what;
  EXPECT_EQ(f.message, e.message) << what;
  EXPECT_EQ(f.transport, e.transport) << what;
}

TEST(RelayFailures, CodesMapToTheirTextAndTransportFlag) {
  // Most codes come back unchanged, but the four invalid_ codes about the URLs, the token and the
  // metadata fold into client_configuration_error. A code that neither table knows, such as
  // "unsupported_sample_rate", ends as realtime_failed with the stopped text and no transport
  // flag.
  const std::pair<std::string, Expected> cases[] = {
      {"cancelled", {"cancelled", "Dictation was cancelled.", false}},
      {"consent_required",
       {"consent_required",
        "Cloud voice consent is required. Enable it in Settings before using cloud transcription.", false}},
      {"audio_overflow",
       {"audio_overflow", "This recording could not be processed safely. Try dictating again.", false}},
      {"delivery_gate_timeout",
       {"delivery_gate_timeout", "Cloud dictation took too long to finish. Please try again.", false}},
      {"invalid_relay_url", {"client_configuration_error", kConfig, false}},
      {"invalid_provider_url", {"client_configuration_error", kConfig, false}},
      {"invalid_access_token", {"client_configuration_error", kConfig, false}},
      {"invalid_relay_metadata", {"client_configuration_error", kConfig, false}},
      {"auth_failed", {"auth_failed", kTransport, true}},
      {"send_failed", {"send_failed", kTransport, true}},
      {"network_error", {"network_error", kTransport, true}},
      {"connect_failed", {"connect_failed", kTransport, true}},
      {"receive_failed", {"receive_failed", kTransport, true}},
      {"result_timeout", {"result_timeout", kTransport, true}},
      {"worker_stopped", {"worker_stopped", kTransport, true}},
      {"malformed_event", {"malformed_event", kTransport, true}},
      {"malformed_ready", {"malformed_ready", kTransport, true}},
      {"receive_timeout", {"receive_timeout", kTransport, true}},
      {"malformed_response", {"malformed_response", kTransport, true}},
      // Service reasons go through their own table.
      {"auth_required", {"auth_required", "Sign in to use cloud transcription.", false}},
      {"rate_limited",
       {"rate_limited", "Cloud transcription is temporarily rate limited. Try again shortly.", false}},
      {"invalid_request",
       {"invalid_request", "Cloud transcription rejected this recording. Try dictating again.", false}},
      {"request_too_large",
       {"request_too_large", "This recording is too large for cloud transcription. Try a shorter one.", false}},
      {"unsupported_language",
       {"unsupported_language", "Cloud transcription isn't available for this language. Use a local model.", false}},
      {"language_mismatch",
       {"language_mismatch",
        "Cloud transcription detected a different language. Check your language setting and try again.", false}},
      {"provider_unavailable", {"provider_unavailable", kTransport, true}},
      {"service_unavailable", {"service_unavailable", kTransport, true}},
      {"timeout", {"timeout", kTransport, true}},
      {"audio_too_long",
       {"audio_too_long", "This dictation is longer than the 5-minute cloud limit. Try a shorter one.", false}},
      {"unsupported_sample_rate", {"realtime_failed", kStopped, false}},
      {"", {"realtime_failed", kStopped, false}},
  };
  for (const auto& [code, e] : cases) expect(realtime_failure(code), e, code);
}

TEST(RelayFailures, RefusedUpgradesMapByStatus) {
  // 401, 408, 429 and 504 have meanings of their own and must be picked out before the general
  // ranges. 499 and 500 sit on either side of the line between a rejected session and an
  // unavailable service. 200 is a failure too, since a WebSocket upgrade succeeds only with 101.
  const std::pair<unsigned, Expected> cases[] = {
      {401, {"auth_required", "Sign in to use cloud transcription.", false}},
      {408, {"timeout", kTransport, true}},
      {504, {"timeout", kTransport, true}},
      {429, {"rate_limited", "Cloud transcription is temporarily rate limited. Try again shortly.", false}},
      {403,
       {"realtime_rejected", "Cloud transcription rejected this session. Sign in again or use a local model.", false}},
      {499,
       {"realtime_rejected", "Cloud transcription rejected this session. Sign in again or use a local model.", false}},
      {500, {"service_unavailable", kTransport, true}},
      {503, {"service_unavailable", kTransport, true}},
      {302, {"connect_failed", kTransport, true}},
      {200, {"connect_failed", kTransport, true}},
  };
  for (const auto& [status, e] : cases) expect(realtime_handshake_failure(status), e, std::to_string(status));
}

TEST(RelayMessages, ErrorsCountOnlyForThisSession) {
  using json::Json;
  // The type and the request id decide whether the message counts at all; only then is the code
  // looked at. For session r1 an unknown, missing or numeric code still reports an error, as
  // service_unavailable, while the same message for r2, or without an id, yields the caller's
  // default.
  const std::pair<Json, std::string> cases[] = {
      {{{"type", "error"}, {"request_id", "r1"}, {"code", "rate_limited"}}, "rate_limited"},
      {{{"type", "error"}, {"request_id", "r1"}, {"code", "service_unavailable"}}, "service_unavailable"},
      {{{"type", "error"}, {"request_id", "r1"}, {"code", "made_up"}}, "service_unavailable"},
      {{{"type", "error"}, {"request_id", "r1"}}, "service_unavailable"},
      {{{"type", "error"}, {"request_id", "r1"}, {"code", 7}}, "service_unavailable"},
      {{{"type", "error"}, {"request_id", "r2"}, {"code", "rate_limited"}}, "dflt"},
      {{{"type", "error"}, {"code", "rate_limited"}}, "dflt"},
      {{{"type", "ready"}, {"request_id", "r1"}}, "dflt"},
      {Json::array(), "dflt"},
  };
  // "dflt" is no real reason, so seeing it proves that the payload was passed over and not that it
  // happened to carry the same code.
  for (const auto& [payload, code] : cases) EXPECT_EQ(relay_error_reason(payload, "r1", "dflt"), code) << payload;
}

TEST(RelayMessages, OnlyTextJsonWithinTheSizeLimitIsRead) {
  // The result holds either the parsed payload or a failure code as a string. Folding the payload
  // into the word "json" lets both outcomes be compared as plain strings.
  auto code_of = [](const RelayMessage& m) {
    auto p = relay_payload_from_message(m);
    return std::holds_alternative<std::string>(p) ? std::get<std::string>(p) : std::string("json");
  };
  // {"p":"xxx..."} padded to an exact size.
  auto sized = [](std::size_t n) { return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}"; };
  // The wrapper around the padding takes 8 bytes, 6 before the x's and 2 after, so n - 8 of them
  // make a message of exactly n bytes. The limit itself is still accepted and one byte more is
  // refused.
  EXPECT_EQ(code_of({RelayMessage::Kind::Text, sized(kMaxRelayMessageBytes)}), "json");
  EXPECT_EQ(code_of({RelayMessage::Kind::Text, sized(kMaxRelayMessageBytes + 1)}), "malformed_event");
  EXPECT_EQ(code_of({RelayMessage::Kind::Text, "", true}), "malformed_event");
  EXPECT_EQ(code_of({RelayMessage::Kind::Text, "ready!"}), "malformed_event");
  // The body is valid JSON, so this refusal can come only from the message kind.
  EXPECT_EQ(code_of({RelayMessage::Kind::Binary, "{}"}), "malformed_event");
  EXPECT_EQ(code_of({RelayMessage::Kind::Close, ""}), "malformed_event");
}

TEST(RelayHandshake, HeadersGoInOrderAndControlBytesAreRefused) {
  // The fields are filled by position and four of them are plain text, so swapping members of the
  // struct would still compile and send values under the wrong header. The distinct values here
  // make such a swap show up.
  RealtimeHandshake h{"tok", "rid", "de", "1.2.3", std::string("a2V5")};
  auto headers = realtime_upgrade_headers(h);
  // Must stop the test on failure, because std::get on the other alternative throws.
  ASSERT_TRUE(std::holds_alternative<HeaderList>(headers));
  // The sample rate and the contract version are expected although nothing in h supplies them
  // here.
  HeaderList expected = {{"authorization", "Bearer tok"},   {"x-request-id", "rid"},
                         {"x-language", "de"},              {"x-sample-rate", "16000"},
                         {"x-app-version", "1.2.3"},        {"x-contract-version", "2026-08-02.realtime-r2"},
                         {"x-keyterms", "a2V5"}};
  EXPECT_EQ(std::get<HeaderList>(headers), expected);
  h.keyterms.reset();
  // Without keyterms the header is left out instead of being sent empty, which takes the count
  // from 7 to 6.
  EXPECT_EQ(std::get<HeaderList>(realtime_upgrade_headers(h)).size(), 6u);

  // From here on h is changed step by step and keeps earlier values. Each bad field is made valid
  // again before the next one is spoiled, so each error has a single cause.
  h.app_version = "1.2\n3";
  EXPECT_EQ(std::get<std::string>(realtime_upgrade_headers(h)), "invalid_relay_metadata");
  // Follows the refusal on to what the user gets: the code from the header check is one that
  // realtime_failure knows as a configuration error.
  EXPECT_EQ(realtime_failure("invalid_relay_metadata").code, "client_configuration_error");
  h.app_version = "1.2\t3";  // a tab may travel
  EXPECT_TRUE(std::holds_alternative<HeaderList>(realtime_upgrade_headers(h)));
  // 0x7f is a control byte that lies above the printable range, so a check for bytes under 0x20
  // alone would let it through.
  h.request_id = std::string("r\x7f");
  EXPECT_EQ(std::get<std::string>(realtime_upgrade_headers(h)), "invalid_relay_metadata");
  h.request_id = "rid";
  // Sent as it stands, the CR LF would end the authorization line and turn the rest into a header
  // of its own. The token has a separate error code from the other fields.
  h.access_token = "t\r\nx-evil: 1";
  EXPECT_EQ(std::get<std::string>(realtime_upgrade_headers(h)), "invalid_access_token");
}

}  // namespace
}  // namespace quor::cloud_transcribe
