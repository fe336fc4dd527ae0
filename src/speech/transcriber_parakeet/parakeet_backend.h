/*
 * Declares a backend that holds its model in memory for its whole life: from_dir creates the
 * recogniser and the destructor frees it. That is why the residency methods answer constants, with
 * nothing to prepare, release or restore in between. The two free functions work on plain values
 * and can be called without a model.
 */
#pragma once
// The Parakeet backend: an int8 NeMo transducer run by sherpa-onnx's offline
// recogniser inside the speech-engine child.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech/transcriber/backend.h"
#include "speech/transcriber_parakeet/sherpa_api.h"

namespace quor::parakeet {

inline constexpr const char* kModelId = "parakeet-tdt-v3-int8";

// Recogniser threads for a host with c cores (0: unknown).
int recognizer_threads(unsigned cores);

// sherpa-onnx tokens and their start times into timed words; starts are
// held within [0, audio_seconds].
std::vector<transcriber::TimedWord> assemble_words(const std::vector<std::string>& tokens,
                                                   const std::vector<float>& timestamps, float audio_seconds);

class ParakeetBackend final : public transcriber::TranscriberBackend {
 public:
  static Result<std::unique_ptr<ParakeetBackend>> from_dir(const std::filesystem::path& dir);
  ~ParakeetBackend() override;
  // A copy would hold the same recogniser pointer and destroy it a second time.
  ParakeetBackend(const ParakeetBackend&) = delete;
  ParakeetBackend& operator=(const ParakeetBackend&) = delete;

  std::string model_id() const override { return kModelId; }
  Result<std::string> transcribe_request(const transcriber::Samples& samples,
                                         const transcriber::TranscribeRequest& request) const override;
  Result<transcriber::Transcript> transcribe_scored(const transcriber::Samples& samples,
                                                    const transcriber::TranscribeRequest& request) const override;
  Result<std::optional<std::vector<transcriber::TimedWord>>> transcribe_timed(
      const transcriber::Samples& samples, const transcriber::TranscribeRequest& request) const override;
  Result<void> warm_up() const override { return ok(); }
  Result<void> prepare() const override { return ok(); }
  // Nothing is given up here; the recogniser's memory comes back only when the backend is
  // destroyed.
  bool release() const override { return false; }
  bool is_resident() const override { return true; }
  bool is_broken() const override { return false; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

 private:
  // An unset list means the result had no such array, which differs from an empty one. Where both
  // are set, equal indexes describe the same token.
  struct Decoded {
    std::string text;
    std::optional<std::vector<std::string>> tokens;
    std::optional<std::vector<float>> timestamps;
  };
  // Takes over r, which must not be null because the destructor passes it on unchecked.
  ParakeetBackend(const sherpa::Api* api, const sherpa::Recognizer* r) : api_(api), recognizer_(r) {}
  Result<Decoded> decode(const transcriber::Samples& samples) const;

  // Borrowed: it points to the one static table that sherpa::api() answers and is not freed here.
  const sherpa::Api* api_;
  const sherpa::Recognizer* recognizer_;
};

}  // namespace quor::parakeet
