#pragma once
// Cloud transcription without the realtime relay: the failure and result
// types of all cloud transcription, the consent and access gates, language
// normalisation, the key-terms header from the user dictionary, the WAV
// encoding and the batch upload. With the cloud source selected, failures
// are shown to the user; nothing falls back to the local engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/json.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::cloud_transcribe {

struct CloudTranscribeFailure {
  std::string code;
  std::string message;
  bool transport = false;  // the realtime path failed in transport: the batch upload may follow

  static CloudTranscribeFailure failure(std::string code, std::string message) {
    return {std::move(code), std::move(message), false};
  }
  static CloudTranscribeFailure transport_failure(std::string code) {
    return {std::move(code), "Realtime cloud transcription was interrupted. Retrying securely.", true};
  }
};

struct CloudTranscript {
  std::string text;
  bool realtime = false;
};

using CloudTranscribeResult = std::variant<CloudTranscript, CloudTranscribeFailure>;

inline constexpr std::size_t kMaxSamples = 4'800'000;  // 300 s at 16 kHz
inline constexpr std::size_t kMaxTranscriptBytes = 100'000;

// Nothing, or "consent_required".
std::optional<CloudTranscribeFailure> ensure_cloud_voice_consent(AppState& state);
// The consent gate, then the sign-in rule.
std::optional<CloudTranscribeFailure> ensure_cloud_voice_access(AppState& state);

// "en", "cs", "de", "fr", "es", "it", "pt", "nl", "ru", "uk", or nothing.
std::optional<std::string> normalized_cloud_transcribe_language(std::string_view language);

// The dictionary's words as Base64 of a compact JSON array, for the
// key-terms header; nothing when no word qualifies or the dictionary cannot be read.
std::optional<std::string> dictionary_keyterms_header(std::size_t max_chars_per_term);
// The same rule over a given list of words, newest first.
std::optional<std::string> keyterms_header_for(const std::vector<std::string>& words, std::size_t max_chars_per_term);

std::int16_t float_to_pcm_sample(float x);
// 44-byte header and 16-bit mono PCM at 16 kHz.
std::string encode_wav(const std::vector<float>& samples);
// min(ceil(samples / 16000) × 500, 50000) + 10000
std::int64_t client_timeout_ms(std::size_t samples);
std::optional<std::string> transcript_from_response(const json::Json& response);

// The whole recording (mono floats at 16 kHz) uploaded as a WAV file. With a
// request id (an upload after a realtime session) "rate_limited" is retried
// after 500, 800 and 1200 ms.
CloudTranscribeResult transcribe_audio_cloud_inner(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                   const std::vector<float>& samples, std::string_view language,
                                                   const std::optional<std::string>& request_id);

}  // namespace quor::cloud_transcribe
