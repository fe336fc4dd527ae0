/*
 * Declares a backend that holds one whisper.cpp context from load_from_path() until destruction
 * and never unloads in between: prepare() has nothing to restore and release() always declines. A
 * caller goes through the factory, since the constructor is private, then optionally warm_up(),
 * then the transcribe methods, one call at a time.
 */
#pragma once
// The Whisper backend that runs inside the speech-engine child.
#include <memory>
#include <optional>
#include <string>

#include "speech/transcriber/backend.h"
#include "speech/transcriber/whisper_model.h"

namespace quor::transcriber {

class Transcriber final : public TranscriberBackend {
 public:
  static Result<std::unique_ptr<Transcriber>> load_from_path(const std::string& path, const std::string& model_id);
  ~Transcriber() override;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  Result<Transcript> transcribe_scored_with(const Samples& samples, const std::string& language,
                                            const std::optional<std::string>& initial_prompt) const;

  std::string model_id() const override { return model_id_; }
  Result<std::string> transcribe_request(const Samples& samples, const TranscribeRequest& request) const override;
  Result<Transcript> transcribe_scored(const Samples& samples, const TranscribeRequest& request) const override;
  Result<std::optional<std::vector<TimedWord>>> transcribe_timed(const Samples& samples,
                                                                 const TranscribeRequest& request) const override;
  Result<void> warm_up() const override;
  Result<void> prepare() const override { return ok(); }
  // False means nothing was freed, so LoadedBackend::try_release_if_idle() also reports false for
  // this backend.
  bool release() const override { return false; }
  bool is_resident() const override { return true; }
  bool is_broken() const override { return false; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

  // The audio context the cached decode state was made for (tests).
  std::optional<int> cached_state_audio_ctx() const;

 private:
  Transcriber(std::string model_id, whisper_context* ctx) : model_id_(std::move(model_id)), ctx_(ctx) {}

  std::string model_id_;
  whisper_context* ctx_;
  // Mutable because const calls create and replace it. No lock guards it here;
  // LoadedBackend::decode() supplies one.
  mutable whisper_state* state_ = nullptr;
  // Has meaning only while state_ is set, since 0 is also a real context value.
  mutable int state_audio_ctx_ = 0;
};

}  // namespace quor::transcriber
