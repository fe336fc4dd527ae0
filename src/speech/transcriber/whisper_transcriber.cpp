/*
 * Runs Whisper decodes on one loaded context and keeps the decode state between calls.
 * transcribe_request(), transcribe_scored() and warm_up() all funnel into
 * transcribe_scored_with(), which picks options by model id and length, makes or reuses the state
 * and hands both to whisper_model::full(). That shared state changes even though the methods are
 * const, so calls must not overlap.
 */
#include "speech/transcriber/whisper_transcriber.h"

#include <spdlog/spdlog.h>
#include <whisper.h>

namespace quor::transcriber {

Result<std::unique_ptr<Transcriber>> Transcriber::load_from_path(const std::string& path, const std::string& model_id) {
  auto first = whisper_model::load(path, true, true);
  if (!first.ok()) {
    // Any failure is retried, even a file that cannot be opened, so both messages go into the
    // final error.
    spdlog::warn("[transcribe] model load failed ({}); retrying without flash attention", first.error());
    auto second = whisper_model::load(path, true, false);
    if (!second.ok())
      return errf("Failed to load model: {} (retry without flash attention also failed: {})", first.error(),
                  second.error());
    return std::unique_ptr<Transcriber>(new Transcriber(model_id, *second));
  }
  return std::unique_ptr<Transcriber>(new Transcriber(model_id, *first));
}

Transcriber::~Transcriber() {
  if (state_) whisper_free_state(state_);
  if (ctx_) whisper_free(ctx_);
}

std::optional<int> Transcriber::cached_state_audio_ctx() const {
  if (!state_) return std::nullopt;
  return state_audio_ctx_;
}

Result<Transcript> Transcriber::transcribe_scored_with(const Samples& samples, const std::string& language,
                                                       const std::optional<std::string>& initial_prompt) const {
  DecodeOptions options = decode_options_for(model_id_, samples.size());
  options.language = language;
  options.initial_prompt = initial_prompt;
  options.temperature_inc = 0.0f;
  options.word_timestamps = false;

  // The state is rebuilt only when the audio context changes: for large-v3-turbo, 100'000 samples
  // followed by 150'000 move it from 768 to 1024, while the small models stay at 0 and reuse it.
  if (!state_ || state_audio_ctx_ != options.audio_ctx) {
    if (state_) whisper_free_state(state_);
    // Cleared before the new allocation, so that if it fails the destructor does not free the old
    // state a second time.
    state_ = nullptr;
    whisper_state* s = whisper_init_state(ctx_);
    if (!s) return err("State error: failed to allocate decode state");
    state_ = s;
    state_audio_ctx_ = options.audio_ctx;
  }
  return whisper_model::full(ctx_, state_, options, samples);
}

Result<std::string> Transcriber::transcribe_request(const Samples& samples, const TranscribeRequest& request) const {
  auto r = transcribe_scored_with(samples, request.language, request.initial_prompt);
  if (!r.ok()) return std::move(r).take_error();
  return std::move(r->text);
}

Result<Transcript> Transcriber::transcribe_scored(const Samples& samples, const TranscribeRequest& request) const {
  return transcribe_scored_with(samples, request.language, request.initial_prompt);
}

Result<std::optional<std::vector<TimedWord>>> Transcriber::transcribe_timed(const Samples&,
                                                                            const TranscribeRequest&) const {
  // Whisper segments are not timed per word here; callers fall back to text.
  return std::optional<std::vector<TimedWord>>{};
}

Result<void> Transcriber::warm_up() const {
  // 19'200 samples fall in the shortest large-v3-turbo class, so the state left behind has
  // audio_ctx 768, ready for short dictations.
  static const Samples silence(19'200, 0.0f);
  auto r = transcribe_scored_with(silence, "en", std::nullopt);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

}  // namespace quor::transcriber
