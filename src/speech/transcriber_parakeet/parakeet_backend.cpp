/*
 * Turns audio samples into text or timed words with a recogniser loaded once per backend. from_dir
 * checks the model files, obtains the library's function table and creates the recogniser, which
 * the destructor hands back. The three transcribe methods all go through decode, which uses a
 * fresh stream for each call and reads the result back as JSON. Plain and scored requests keep
 * only the text; timed requests pass tokens and timestamps on to assemble_words.
 */
#include "speech/transcriber_parakeet/parakeet_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/util/log.h"
#include "core/util/utf8.h"
#include "speech/transcriber_parakeet/model_dir.h"

namespace quor::parakeet {

namespace {

constexpr int kSampleRate = 16000;
constexpr std::size_t kPadding = 8000;  // 0.5 s of silence lets the last word finish
constexpr const char* kNoResult = "Failed to get Parakeet recognition result.";
constexpr std::string_view kBoundary = "\xE2\x96\x81";  // U+2581, the word-start marker

// Swaps each three-byte marker for one space, so "\xE2\x96\x81the" becomes " the". Other bytes are
// copied one at a time; near the end substr returns fewer than three bytes, which cannot match the
// marker.
std::string replace_boundaries(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    if (token.substr(i, kBoundary.size()) == kBoundary) {
      out += ' ';
      i += kBoundary.size();
    } else {
      out += token[i++];
    }
  }
  return out;
}

}  // namespace

// Half the cores from six upwards, held between 2 and 8: 4 cores give 2, 6 give 3, 12 give 6 and
// 32 give 8. An unknown count is taken as one core and so also gives 2.
int recognizer_threads(unsigned cores) {
  int c = cores == 0 ? 1 : static_cast<int>(cores);
  int n = c > 5 ? c / 2 : 2;
  return std::min(n, 8);
}

// A token that begins with white space opens a new word; one that does not is glued to the word
// before it. With the marker shown as a space, " he" at 0.1, "llo" at 0.2, " " at 0.3 and "wor" at
// 0.4 give "hello" at 0.1 and "wor" at 0.3.
std::vector<transcriber::TimedWord> assemble_words(const std::vector<std::string>& tokens,
                                                   const std::vector<float>& timestamps, float audio_seconds) {
  // NaN and infinity become 0. The inner max keeps the upper bound from falling below the lower
  // one, which std::clamp requires.
  auto clamp = [&](float t) { return std::isfinite(t) ? std::clamp(t, 0.0f, std::max(audio_seconds, 0.0f)) : 0.0f; };
  std::vector<transcriber::TimedWord> words;
  bool pending = false;
  float pending_start = 0.0f;
  // Tokens and timestamps pair up by index; the surplus of the longer list is ignored.
  const std::size_t n = std::min(tokens.size(), timestamps.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float at = clamp(timestamps[i]);
    std::string piece = replace_boundaries(tokens[i]);
    if (!piece.empty() && utf8::is_white_space(utf8::first(piece))) {
      // A marker may arrive as a token of its own, so the start is remembered until text follows.
      // In a run of blank tokens the first one's time counts.
      if (!pending) pending_start = at;
      pending = true;
    }
    std::string trimmed(utf8::trim(piece));
    if (trimmed.empty()) continue;
    // The very first text opens a word even without a marker, as there is nothing to append to; it
    // then takes its own token's time.
    if (!words.empty() && !pending) {
      words.back().text += trimmed;
    } else {
      words.push_back({trimmed, pending ? pending_start : at});
    }
    pending = false;
  }
  return words;
}

Result<std::unique_ptr<ParakeetBackend>> ParakeetBackend::from_dir(const std::filesystem::path& dir) {
  // The config below holds bare pointers into these strings, so they must outlive the create call.
  // The indexes follow the order of kRequiredFiles: encoder, decoder, joiner, tokens.
  std::string paths[4];
  for (int i = 0; i < 4; ++i) {
    auto p = required_model_file(dir, kRequiredFiles[i]);
    if (!p.ok()) return std::move(p).take_error();
    paths[i] = std::move(*p);
  }
  auto api = sherpa::api();
  // The detailed reason goes to the log; the caller gets the same short message as for a
  // recogniser that could not be created.
  if (!api.ok()) {
    spdlog::error("[transcriber] {}", api.error());
    return err("Failed to create Parakeet recognizer.");
  }
  sherpa::RecognizerConfig config;
  // The fields not set below must reach the library as null or zero, the opaque model families
  // included, rather than as stack garbage.
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 80;  // the model's own feature size takes its place
  config.model_config.transducer.encoder = paths[0].c_str();
  config.model_config.transducer.decoder = paths[1].c_str();
  config.model_config.transducer.joiner = paths[2].c_str();
  config.model_config.tokens = paths[3].c_str();
  config.model_config.model_type = "nemo_transducer";
  config.model_config.provider = "cpu";
  config.model_config.num_threads = recognizer_threads(std::thread::hardware_concurrency());
  const sherpa::Recognizer* r = nullptr;
  try {
    // ONNX Runtime throws through the C interface on a network it cannot
    // read (a truncated or damaged file); that is a failed create here.
    r = (*api)->CreateOfflineRecognizer(&config);
  } catch (const std::exception& e) {
    spdlog::error("[transcriber] Parakeet recognizer refused the model: {}", e.what());
  } catch (...) {
    spdlog::error("[transcriber] Parakeet recognizer refused the model");
  }
  // Reached with null both when the library answered null and when it threw, since r is assigned
  // only by a call that returns.
  if (!r) return err("Failed to create Parakeet recognizer.");
  return std::unique_ptr<ParakeetBackend>(new ParakeetBackend(*api, r));
}

ParakeetBackend::~ParakeetBackend() { api_->DestroyOfflineRecognizer(recognizer_); }

// Decodes the samples followed by the silence: 16000 samples go in as 24000. Only a string "text"
// is required of the result; tokens and timestamps stay unset when their arrays are absent.
Result<ParakeetBackend::Decoded> ParakeetBackend::decode(const transcriber::Samples& samples) const {
  std::vector<float> padded(samples.size() + kPadding, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  const sherpa::Stream* stream = api_->CreateOfflineStream(recognizer_);
  if (!stream) return err(kNoResult);
  api_->AcceptWaveformOffline(stream, kSampleRate, padded.data(), static_cast<std::int32_t>(padded.size()));
  padded = {};
  api_->DecodeOfflineStream(recognizer_, stream);
  const char* json = api_->GetOfflineStreamResultAsJson(stream);
  // Starts out as the failure, so a null result, a failed parse or a missing text all fall through
  // to the stream's release below.
  Result<Decoded> out = err(kNoResult);
  if (json) {
    // Parsed while the stream lives; a token the library writes as bytes
    // that are not UTF-8 fails the parse and is reported as no result.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    // The parsed document holds its own copies, so the library's string can go back before the
    // fields are read.
    api_->DestroyOfflineStreamResultJson(json);
    if (doc.is_object() && doc.contains("text") && doc["text"].is_string()) {
      Decoded d;
      d.text = doc["text"].get<std::string>();
      if (doc.contains("tokens") && doc["tokens"].is_array()) {
        std::vector<std::string> tokens;
        // An entry of the wrong type becomes an empty string instead of being skipped: skipping it
        // would shift every later token against its timestamp.
        for (const auto& t : doc["tokens"]) tokens.push_back(t.is_string() ? t.get<std::string>() : std::string());
        d.tokens = std::move(tokens);
      }
      if (doc.contains("timestamps") && doc["timestamps"].is_array()) {
        std::vector<float> ts;
        for (const auto& t : doc["timestamps"]) ts.push_back(t.is_number() ? t.get<float>() : 0.0f);
        d.timestamps = std::move(ts);
      }
      out = std::move(d);
    }
  }
  api_->DestroyOfflineStream(stream);
  return out;
}

// The request is not used: its language and prompt have no influence on this recogniser.
Result<std::string> ParakeetBackend::transcribe_request(const transcriber::Samples& samples,
                                                        const transcriber::TranscribeRequest&) const {
  auto d = decode(samples);
  if (!d.ok()) return std::move(d).take_error();
  return std::string(utf8::trim(d->text));
}

Result<transcriber::Transcript> ParakeetBackend::transcribe_scored(const transcriber::Samples& samples,
                                                                   const transcriber::TranscribeRequest& request) const {
  auto text = transcribe_request(samples, request);
  if (!text.ok()) return std::move(text).take_error();
  // The result read by decode carries no score, so the second field stays empty.
  return transcriber::Transcript{std::move(*text), std::nullopt};
}

Result<std::optional<std::vector<transcriber::TimedWord>>> ParakeetBackend::transcribe_timed(
    const transcriber::Samples& samples, const transcriber::TranscribeRequest&) const {
  auto d = decode(samples);
  if (!d.ok()) return std::move(d).take_error();
  // No timestamps means no timing is available, answered as nullopt; timestamps without any words
  // give an empty list instead.
  if (!d->timestamps) return std::optional<std::vector<transcriber::TimedWord>>{};
  // Counted from the samples without the padding, so a word placed in the added silence is pulled
  // back: 32000 samples are 2.0 s, and a start of 2.3 becomes 2.0.
  const float seconds = static_cast<float>(samples.size()) / kSampleRate;
  return std::optional<std::vector<transcriber::TimedWord>>{
      assemble_words(d->tokens.value_or(std::vector<std::string>{}), *d->timestamps, seconds)};
}

}  // namespace quor::parakeet
