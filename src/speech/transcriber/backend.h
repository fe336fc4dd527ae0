#pragma once
// The one interface every local recogniser sits behind: the application's
// engine backend (which forwards to the speech-engine child) and, inside the
// child, the native backends. Operations are const; implementations keep their
// changing parts in mutable members and rely on LoadedBackend for exclusion.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace quor::transcriber {

struct TranscribeRequest {
  std::string language;
  std::optional<std::string> initial_prompt;
};

struct Transcript {
  std::string text;
  std::optional<float> avg_logprob;
};

// A word with its start in seconds from the beginning of the audio.
struct TimedWord {
  std::string text;
  float start = 0.0f;
  bool operator==(const TimedWord&) const = default;
};

using Samples = std::vector<float>;

class TranscriberBackend {
 public:
  virtual ~TranscriberBackend() = default;

  virtual std::string model_id() const = 0;
  virtual Result<std::string> transcribe_request(const Samples& samples, const TranscribeRequest& request) const = 0;
  virtual Result<Transcript> transcribe_scored(const Samples& samples, const TranscribeRequest& request) const = 0;
  // nullopt when the backend cannot time words.
  virtual Result<std::optional<std::vector<TimedWord>>> transcribe_timed(const Samples& samples,
                                                                         const TranscribeRequest& request) const = 0;
  virtual Result<void> warm_up() const = 0;
  // Makes the backend ready again after release().
  virtual Result<void> prepare() const = 0;
  // Gives up what prepare() can restore; true when something was released.
  virtual bool release() const = 0;
  virtual bool is_resident() const = 0;
  virtual bool is_broken() const = 0;
  virtual std::optional<std::chrono::nanoseconds> restore_cost() const = 0;
};

}  // namespace quor::transcriber
