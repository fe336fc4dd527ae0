#pragma once
// Batch dictation: while the user speaks, a worker receives the microphone
// through a tap, converts it to 16 kHz, cuts it into chunks of 15 to about
// 25 seconds at the quietest 300 ms, and decodes each chunk while the
// recording goes on. The finisher joins the worker for the joined text and
// the energy statistics the capture gate needs.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/clock.h"
#include "core/util/result.h"
#include "speech/audio/audio_state.h"
#include "speech/audio/resampler.h"

namespace quor {
struct AppState;
}
namespace quor::shell {
class AppHandle;
}
namespace quor::transcriber {
class LoadedBackend;
struct TranscribeRequest;
struct Transcript;
}  // namespace quor::transcriber

namespace quor::dictation {

struct DictationSpec;

inline constexpr std::size_t kCutThreshold = 400'000;  // 25 s
// The worker takes the captured buffers up to this many at a time (about a
// quarter of a second), fewer as the next cut nears: nothing is decoded
// before 25 s are in, so waking for each buffer would only cost wake-ups.
inline constexpr std::size_t kWorkerWakeBuffers = 8;
inline constexpr std::size_t kAnalysisBlocks = 1250;
inline constexpr std::size_t kBlockSamples = 320;
inline constexpr std::size_t kSearchHalfWindow = 7;  // 15 blocks, 300 ms
inline constexpr std::size_t kFirstCandidate = 750;  // 15.0 s
inline constexpr std::size_t kLastCandidate = 1242;  // 24.84 s
inline constexpr double kBacklogLimitSeconds = 120.0;

struct BatchDictationResult {
  std::string text;
  std::optional<std::string> model;
  std::uint64_t active_frames = 0;
  float rms = 0.0f;
  float peak = 0.0f;
  std::uint64_t raw_samples = 0;
  std::uint64_t analysis_samples = 0;
  std::uint64_t decoded_chunks = 0;
  std::uint64_t failed_chunks = 0;
  bool fell_behind = false;
};

using ChunkQueue = std::deque<std::vector<float>>;

// The cut position, in blocks, for a buffer of at least 25 s: the centre of
// the 300 ms window of least energy between 15 s and 24.84 s (the later one
// on a tie); `energy` receives that window's energy.
std::size_t quietest_cut_block(const std::vector<float>& buffer, double* energy = nullptr);

struct Intake {
  audio::StreamingResampler resampler;
  std::vector<float> buffer;
  std::uint64_t skip = 0;
  std::uint64_t total = 0;

  // Appends new 16 kHz samples (emptied) and moves every cut chunk to the queue.
  void push_resampled(std::vector<float>& incoming, ChunkQueue& queue);
};

// A decoded chunk: the model id that answered and its text, or a failure code.
using ChunkDecoder =
    std::function<Result<std::pair<std::string, std::string>>(const std::vector<float>& chunk)>;

// The worker body. `end_background` is called at most once, on the first
// failed chunk while the tap is still open.
BatchDictationResult run_worker(audio::TapReceiver& tap, std::uint32_t device_rate, bool cue_enabled,
                                const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& processed,
                                const ChunkDecoder& decode, const std::function<void()>& end_background);

class BatchDictationSession {
 public:
  // Opens the tap for the generation and starts "quor-batch-dictation";
  // nullptr when either fails.
  static std::shared_ptr<BatchDictationSession> start(shell::AppHandle& app, std::shared_ptr<AppState> state,
                                                      std::shared_ptr<const DictationSpec> spec,
                                                      std::uint64_t generation, bool cue_enabled);
  // The same with the worker's two callbacks given (tests).
  static std::shared_ptr<BatchDictationSession> start_with(audio::AudioState& audio, std::uint64_t generation,
                                                           bool cue_enabled, ChunkDecoder decode,
                                                           std::function<void()> end_background);
  ~BatchDictationSession();
  BatchDictationSession(const BatchDictationSession&) = delete;
  BatchDictationSession& operator=(const BatchDictationSession&) = delete;

  // True once decoding lags the recording by more than 120 s (and from then on).
  bool check_backlog(Clock::Duration elapsed);
  // The worker stops at its next check and answers an empty result.
  void cancel();
  // Waits for the worker; an error when it failed outside a decode.
  Result<BatchDictationResult> join();

  std::uint64_t processed_samples() const { return processed_->load(std::memory_order_acquire); }

 private:
  BatchDictationSession() = default;
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<std::atomic<std::uint64_t>> processed_;
  std::atomic<bool> fell_behind_{false};
  std::thread worker_;
};

}  // namespace quor::dictation
