#pragma once
// The application's local recognition backend: every operation is forwarded
// to a speech-engine child process (this executable with "--speech-engine").
// A child that went away while idle is replaced silently at the next call; a
// channel failure during a call marks the backend broken so the loaded backend
// quarantines it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/process/process.h"
#include "core/util/clock.h"
#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"
#include "speech/transcriber/backend.h"

namespace quor::speech_engine {

// Every call to a child has a deadline; a call still unanswered then ends the
// child, and the call fails as if the child had died during it. The deadline
// is the minimum (120 s) plus ten times the audio's length; a load gets 2.5
// times the minimum (300 s).
inline constexpr std::chrono::milliseconds kMinimumCallDeadline{120'000};
std::chrono::milliseconds call_deadline(bool load, std::size_t samples);
// Replaces the 120 s minimum (tests exercise a hung child quickly).
void set_minimum_call_deadline(std::chrono::milliseconds d);

// One running child with its two buffered pipe ends.
class Engine {
 public:
  explicit Engine(process::OwnedChild child);
  // One exchange; I/O failures (including an unparsable response) are errors.
  Result<Response> call(const Request& request, const float* samples, std::size_t count);
  // Non-blocking: true only while the child is known to be running.
  bool running();
  pid_t pid() const { return child_.pid(); }

 private:
  process::OwnedChild child_;
  FdWriter writer_;
  FdReader reader_;
};

// The program started as the engine; "/proc/self/exe" unless replaced (tests
// run the real application executable from a test binary).
void set_engine_program(std::string path);
std::string engine_program();

class EngineBackend final : public transcriber::TranscriberBackend {
 public:
  static Result<std::unique_ptr<EngineBackend>> start(std::string model_id, ModelLocation location,
                                                      Clock& clock = default_clock());

  Result<void> ensure_engine() const;
  Result<Response> request(const Request& request, const float* samples, std::size_t count) const;
  Result<Response> transcribe(Mode mode, const transcriber::Samples& samples,
                              const transcriber::TranscribeRequest& request) const;

  std::string model_id() const override { return model_id_; }
  Result<std::string> transcribe_request(const transcriber::Samples& samples,
                                         const transcriber::TranscribeRequest& request) const override;
  Result<transcriber::Transcript> transcribe_scored(const transcriber::Samples& samples,
                                                    const transcriber::TranscribeRequest& request) const override;
  Result<std::optional<std::vector<transcriber::TimedWord>>> transcribe_timed(
      const transcriber::Samples& samples, const transcriber::TranscribeRequest& request) const override;
  Result<void> warm_up() const override;
  Result<void> prepare() const override;
  bool release() const override;
  bool is_resident() const override { return engine_ != nullptr; }
  bool is_broken() const override { return broken_; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return load_time_; }

 private:
  EngineBackend(std::string model_id, ModelLocation location, Clock& clock)
      : model_id_(std::move(model_id)), location_(std::move(location)), clock_(clock) {}

  std::string model_id_;
  ModelLocation location_;
  Clock& clock_;
  // Not thread-safe: every call arrives under the LoadedBackend lock.
  mutable std::unique_ptr<Engine> engine_;
  mutable std::optional<std::chrono::nanoseconds> load_time_;
  mutable bool broken_ = false;
};

}  // namespace quor::speech_engine
