/*
 * Uploads a finished recording as one WAV file and answers with its transcript or with a failure
 * holding a code and a user message. transcribe_audio_cloud_inner runs the gates and limits,
 * builds headers and body once, then posts until it gets an answer, a final failure or runs out of
 * rate-limit waits. The consent and sign-in gates, the language rule, the key-terms header and the
 * sample conversion also serve the realtime path, so a change to them affects both.
 */
#include "cloud/cloud_transcribe/batch.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "cloud/account/commands.h"
#include "core/app_state.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/utf8.h"
#include "text/dictionary/dictionary.h"

namespace quor::cloud_transcribe {

namespace {

constexpr std::array<std::string_view, 10> kLanguages = {"en", "cs", "de", "fr", "es", "it", "pt", "nl", "ru", "uk"};
constexpr std::size_t kMaxTerms = 50;
constexpr std::size_t kMaxTermWords = 5;
constexpr std::size_t kMaxHeaderBytes = 8192;
// Waits before the second, third and fourth attempt, 2.5 seconds in total.
constexpr std::array<std::chrono::milliseconds, 3> kRateLimitWaits = {std::chrono::milliseconds(500),
                                                                      std::chrono::milliseconds(800),
                                                                      std::chrono::milliseconds(1200)};

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 8 characters.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, as WAV fields require, whatever the byte order of the host.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

std::size_t scalar_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    utf8::next(s, i);
    ++n;
  }
  return n;
}

std::size_t word_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  bool in_word = false;
  while (i < s.size()) {
    bool space = utf8::is_white_space(utf8::next(s, i));
    // Counts the steps from space to non-space, so repeated spaces between words add nothing.
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

std::optional<CloudTranscribeFailure> ensure_cloud_voice_consent(AppState& state) {
  if (state.dictation.cloud_audio_consent.get("cloud audio consent lock poisoned")) return std::nullopt;
  return CloudTranscribeFailure::failure(
      "consent_required", "Cloud voice consent is required. Enable it in Settings before using cloud transcription.");
}

namespace {
// The sign-in rule on one reading of the account: a sign-in or restore that
// completes meanwhile cannot make the check and its answer disagree.
std::optional<CloudTranscribeFailure> ensure_signed_in(AppState& state) {
  if (state.account && state.account->dictation_allowed()) return std::nullopt;
  std::string text = state.account ? *state.account->signed_out_error().refusal : std::string(account::kSignInText);
  return CloudTranscribeFailure::failure("auth_required", std::move(text));
}
}  // namespace

std::optional<CloudTranscribeFailure> ensure_cloud_voice_access(AppState& state) {
  // Consent comes first, so a user lacking both is told about consent before sign-in.
  if (auto f = ensure_cloud_voice_consent(state)) return f;
  return ensure_signed_in(state);
}

std::optional<std::string> normalized_cloud_transcribe_language(std::string_view language) {
  std::string t(utf8::trim(language));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Cuts the region at the first underscore or hyphen: "pt-BR" and "pt_BR" both give "pt". Without
  // a separator the whole string is kept.
  t = t.substr(0, t.find_first_of("_-"));
  for (auto code : kLanguages)
    if (t == code) return t;
  return std::nullopt;
}

// Adds one term at a time and re-encodes the whole array, keeping the last version that fitted.
// Words earlier in the list therefore win when the count or size limit is reached.
std::optional<std::string> keyterms_header_for(const std::vector<std::string>& words, std::size_t max_chars) {
  json::Json terms = json::Json::array();
  std::optional<std::string> header;
  for (const auto& w : words) {
    if (terms.size() >= kMaxTerms) break;
    std::string_view term = utf8::trim(w);
    // Unsuitable words are skipped and do not use up one of the 50 places. Length is counted in
    // decoded characters, not bytes.
    if (term.empty() || scalar_count(term) > max_chars || word_count(term) > kMaxTermWords) continue;
    if (term.find_first_of("<>[\\]{}") != std::string_view::npos) continue;
    terms.push_back(std::string(term));
    std::string encoded;
    try {
      encoded = base64(terms.dump());
    } catch (const json::Json::exception&) {
      // dump throws on text that is not valid UTF-8. The whole header is then given up, including
      // terms already accepted.
      return std::nullopt;
    }
    // The limit applies to the Base64 text: 8192 characters hold at most 6144 bytes of JSON. The
    // first term that exceeds it ends the list, even if a shorter one follows.
    if (encoded.size() > kMaxHeaderBytes) break;
    header = std::move(encoded);
  }
  return header;
}

std::optional<std::string> dictionary_keyterms_header(std::size_t max_chars_per_term) {
  auto words = dictionary::list_words();
  if (!words.ok()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(words.value().size());
  for (auto& w : words.value()) texts.push_back(std::move(w.word));
  return keyterms_header_for(texts, max_chars_per_term);
}

std::int16_t float_to_pcm_sample(float x) {
  // NaN passes both range tests below, and converting it to an integer would be undefined.
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  // Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
  // 16383 after truncation.
  return static_cast<std::int16_t>(std::trunc(static_cast<double>(x) * 32767.0));
}

std::string encode_wav(const std::vector<float>& samples) {
  const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its first 8 bytes, hence 36 and not 44. One second of audio has 32000
  // data bytes, a size field of 32036 and 32044 bytes overall.
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  // Bytes per second: 16000 samples of 2 bytes. This, the sample rate, the block size and the bit
  // depth must change together.
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(float_to_pcm_sample(s)));
  return out;
}

std::int64_t client_timeout_ms(std::size_t samples) {
  // Rounds up to whole seconds: 16001 samples count as 2 s and give 11000 ms. The 50000 ms cap is
  // reached at 100 s of audio, so the longest timeout is 60000 ms.
  auto seconds = static_cast<std::int64_t>((samples + 15'999) / 16'000);
  return std::min<std::int64_t>(seconds * 500, 50'000) + 10'000;
}

std::optional<std::string> transcript_from_response(const json::Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("text");
  if (it == response.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // A blank transcript counts as unusable, which the caller reports as a malformed response.
  // Accepted text is returned untrimmed.
  if (text.size() > kMaxTranscriptBytes || utf8::blank(text)) return std::nullopt;
  return text;
}

CloudTranscribeResult transcribe_audio_cloud_inner(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                   const std::vector<float>& samples, std::string_view language,
                                                   const std::optional<std::string>& request_id) {
  using F = CloudTranscribeFailure;
  if (auto f = ensure_cloud_voice_consent(*state)) return *f;
  // Problems with the recording or language are reported before the sign-in state, and all of them
  // before an id is made or the dictionary is read.
  if (samples.empty()) return F::failure("invalid_request", "Nothing was captured. Try dictating again.");
  if (samples.size() > kMaxSamples)
    return F::failure("audio_too_long", "This dictation is longer than the 5-minute cloud limit. Try a shorter one.");
  auto lang = normalized_cloud_transcribe_language(language);
  if (!lang)
    return F::failure("unsupported_language",
                      "Cloud transcription isn't available for this language. Use a local model.");
  if (auto f = ensure_signed_in(*state)) return *f;

  std::string id;
  if (request_id) {
    // An upload after a realtime session reuses that session's id. Its presence also enables the
    // rate-limit retries below.
    id = *request_id;
  } else {
    try {
      id = ids::uuid_v4();
    } catch (const std::exception& e) {
      spdlog::warn("[cloud-transcribe] request id generation failed error={}", e.what());
      return F::failure("invalid_request", "Couldn't prepare the cloud request. Try again.");
    }
  }
  const std::int64_t timeout = client_timeout_ms(samples.size());
  http::Headers headers = {{"x-request-id", id},
                           {"x-language", *lang},
                           {"x-client-timeout-ms", std::to_string(timeout)},
                           {"x-app-version", std::string(account::kAppVersion)},
                           {"x-contract-version", std::string(account::kContractVersion)}};
  if (auto terms = dictionary_keyterms_header(50)) headers.emplace_back("x-keyterms", *terms);
  // Encoded once; every attempt sends these same bytes.
  const http::Body wav = http::body_of(encode_wav(samples));

  std::size_t waits_used = 0;
  for (;;) {
    // Checked again before each attempt, because consent may have been withdrawn during a wait.
    if (auto f = ensure_cloud_voice_consent(*state)) return *f;
    auto r = account::authorized_cloud_post_audio(app, state, account::PlatformEndpoint::TranscriptTranscribe, wav,
                                                  headers, std::chrono::milliseconds(timeout));
    if (auto* answer = std::get_if<json::Json>(&r)) {
      auto text = transcript_from_response(*answer);
      if (!text) return F::failure("malformed_response", "Unexpected response from the Vantor service.");
      return CloudTranscript{std::move(*text), false};
    }
    auto& failure = std::get<account::CloudRequestFailure>(r);
    // With an id there are at most four attempts; a fourth rate limit is returned as the failure.
    // Without an id the first one is final.
    if (failure.code == "rate_limited" && request_id && waits_used < kRateLimitWaits.size()) {
      spdlog::warn("[cloud-realtime] batch fallback waiting for the relay to settle reason={}", failure.code);
      default_clock().sleep_for(kRateLimitWaits[waits_used++]);
      continue;
    }
    return F::failure(failure.code, failure.message);
  }
}

}  // namespace quor::cloud_transcribe
