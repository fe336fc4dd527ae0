#pragma once
// Live dictation: while a hands-free local dictation records, a worker cuts
// the microphone into segments at pauses, decodes each with the audio just
// before it as context, holds a segment's closing punctuation back until the
// next one shows whether the sentence goes on, runs it through the text
// pipeline and pastes it while the target still has the focus. Once a paste
// is impossible the rest is buffered; at stop whatever was not inserted is
// decoded if need be and handed to the clipboard in one piece.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_types.h"
#include "core/util/clock.h"
#include "core/util/result.h"
#include "diagnostics/health/paste_health.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "dictation/flow/events.h"
#include "dictation/flow/live_segmenter.h"
#include "dictation/paste/paste.h"
#include "speech/audio/audio_state.h"

namespace quor {
struct AppState;
}
namespace quor::shell {
class AppHandle;
}

namespace quor::dictation {

struct DictationSpec;

struct LiveDictationConfig {
  std::string target_app;
  std::shared_ptr<const DictationSpec> spec;
  std::uint64_t session_id = 0;
  std::int32_t target_pid = 0;
  bool cue_enabled = false;
};

enum class SegmentState : std::uint8_t {
  AwaitingDecode = 0,
  Decoded = 1,
  Pasting = 2,
  Inserted = 3,
  HandedOff = 4,
  Empty = 5,
  Failed = 6,
};
inline bool unfinished(SegmentState s) { return s <= SegmentState::Pasting; }

struct PendingSegment {
  std::vector<float> samples;
  std::string prefix;
  std::optional<std::string> text;
  std::optional<std::string> processed_text;
  std::optional<std::string> insert_text;
  Clock::TimePoint ready_at{};
  std::uint64_t index = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t active_frames = 0;
  float rms = 0.0f;
  float peak = 0.0f;
  std::optional<std::string> failure_reason;
  bool post_processed = false;
  bool is_final = false;
  PostProcessMode mode = PostProcessMode::Off;
  SegmentState state = SegmentState::AwaitingDecode;
};

// Every segment of one dictation, in order; the mutex is held only for
// bookkeeping, never across a decode, a pipeline run or a paste.
struct SegmentQueue {
  std::mutex mu;
  std::deque<PendingSegment> segments;
};

enum class LivePasteMode : std::uint8_t { TargetChanged = 0, PasteFailed = 1, Live = 2 };

struct RecoveryReport {
  std::optional<std::string> failure_reason;
  LivePasteMode paste_mode = LivePasteMode::Live;
  bool clipboard_handoff = false;
  bool clipboard_handoff_failed = false;
  bool incomplete = false;
};

struct LiveDictationSummary {
  std::string raw_text;
  std::string processed_text;
  std::string inserted_text;
  std::string leftover_text;
  bool post_processed = false;
  PostProcessMode mode = PostProcessMode::Off;
};

struct LiveDictationResult {
  std::vector<PendingSegment> segments;
  std::string target_app;
  std::string model_id;
  std::string language;
  std::uint64_t audio_seconds = 0;
  std::optional<std::string> failure_reason;
  bool overflow = false;
  bool incomplete = false;
  bool cancelled = false;
  bool fell_behind = false;
  bool clipboard_handoff = false;
  bool clipboard_handoff_failed = false;
  bool worker_failed = false;
  LivePasteMode paste_mode = LivePasteMode::Live;

  std::optional<LiveDictationSummary> summary() const;
};

// What the live code needs of the running application; the application's
// ports come from app_live_ports, tests give fakes.
struct LivePorts {
  // LiveHost: "dictation-segment-inserted" to all windows; the clipboard copy.
  std::function<void(const SegmentInsertedPayload&)> segment_inserted;
  std::function<Result<void>(const std::string&)> copy_to_clipboard;
  // Pastes only while the target is frontmost.
  std::function<paste::FrontmostPasteResult(const std::string& text, std::int32_t pid, const std::atomic<bool>& cancel)>
      paste_if_frontmost;
  std::function<dictation_pipeline::PipelineOutcome(const dictation_pipeline::PipelineRequest&,
                                                    const dictation_pipeline::LiveTextContext&)>
      run_pipeline;
  std::function<void(const diagnostics::PasteHealth&)> record_paste_health;
  // A dictation that ends without its own closing mark gets "." when the
  // sentence rules apply and the target's profile is formal (or formatting
  // per application is off).
  std::function<bool(const LiveDictationConfig&)> closing_period_applies;
  // Ends the dictation as a worker failure (end_background reason 1).
  std::function<void(std::uint64_t session_id)> end_for_worker_failure;
  // Held around each paste so the injected chord is not a hotkey press.
  std::function<std::shared_ptr<void>()> begin_synthetic_input;
  Clock* clock = nullptr;

  Clock& time() const { return clock ? *clock : default_clock(); }
};
LivePorts app_live_ports(shell::AppHandle& app, std::shared_ptr<AppState> state);

// The decoded text of a segment and the punctuation the decoder put at the
// end of the context before it, when the decode was timed.
struct SegmentDecode {
  std::string model_id;
  std::string text;
  std::optional<std::string> boundary;
};

// The audio of a segment kept as context for the next one (2 s), and the
// shortest input a segment's decode is padded to (1.2 s), at 16 kHz.
inline constexpr std::size_t kLiveContextSamples = 32000;
inline constexpr std::size_t kLivePaddedSamples = 19200;

struct DecodeContext {
  std::vector<float> samples;
  std::uint64_t end_position = 0;
  bool carried = false;
};
// The context's audio, at most 1 s of silence for the gap, then the
// segment's; and the time at which the segment's own words begin.
std::pair<std::vector<float>, double> audio_before(const DecodeContext& context, const LiveSegment& segment);

dictation_pipeline::LiveTextContext advance_context(const dictation_pipeline::LiveTextContext& context,
                                                    const std::string& text);

class SegmentWorker {
 public:
  SegmentWorker(const LiveDictationConfig& config, const LivePorts& ports,
                std::shared_ptr<SegmentQueue> queue, std::shared_ptr<std::atomic<bool>> cancelled,
                Clock::TimePoint started_at);

  // True when it queued a final segment with text.
  bool handle_segment(const LiveSegment& segment, std::uint64_t offset);
  Result<SegmentDecode> decode(const LiveSegment& segment) const;
  // Offers a pause candidate for a speculative decode.
  void consider_candidate(const LiveSegment& candidate);
  std::uint64_t push_segment(PendingSegment segment);
  void process(std::uint64_t index, std::uint64_t sample_count);
  // The closing punctuation at the end of the stream, when no final segment
  // brought text.
  void close_stream();

  // Where the recording's sample 0 lies in time; segments are ready at this
  // plus their end.
  void set_started_at(Clock::TimePoint t) { started_at_ = t; }
  bool has_decode_failure() const { return decode_failure_.has_value(); }
  const std::optional<std::string>& decode_failure() const { return decode_failure_; }
  LivePasteMode paste_mode() const { return paste_mode_; }
  const std::string& model_id() const { return model_id_; }

 private:
  struct Provisional {
    SegmentDecode decode;
    std::uint64_t start = 0, end = 0, length = 0;
  };
  const dictation_pipeline::LiveTextContext& current_context() const {
    return buffered_ ? *buffered_ : committed_;
  }

  const LiveDictationConfig& config_;
  const LivePorts& ports_;
  std::shared_ptr<SegmentQueue> queue_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  Clock::TimePoint started_at_;
  std::string model_id_;
  dictation_pipeline::LiveTextContext committed_;
  std::string held_;
  std::optional<dictation_pipeline::LiveTextContext> buffered_;
  std::optional<Provisional> provisional_;
  std::optional<DecodeContext> decode_context_;
  std::optional<std::string> decode_failure_;
  LivePasteMode paste_mode_ = LivePasteMode::Live;
};

// The segment through the text pipeline; its insertion text (prefix and
// final text), or none when there is nothing to insert.
std::optional<std::string> run_segment_pipeline(const LiveDictationConfig& config, const LivePorts& ports,
                                                SegmentQueue& queue, std::uint64_t index,
                                                const dictation_pipeline::LiveTextContext& context);

// The stop-time recovery: decodes what never was, runs the pipeline where it
// did not, and hands every text not inserted to the clipboard in one piece.
RecoveryReport recover_pending_segments(SegmentQueue& queue, const LiveDictationConfig& config,
                                        const LivePorts& ports, std::string& model_id);

LiveDictationResult result_from_queue(SegmentQueue& queue, const LiveDictationConfig& config, std::string model_id,
                                      const RecoveryReport& report, std::uint64_t audio_seconds, bool cancelled,
                                      bool overflow, bool worker_failed);

// The worker body: the tap through the resampler into the segmenter, each
// segment to the segment worker, the end of the stream, the recovery.
LiveDictationResult run_live_worker(const LiveDictationConfig& config, const LivePorts& ports, audio::AudioTap tap, std::shared_ptr<std::atomic<bool>> cancelled,
                                    std::shared_ptr<std::atomic<std::uint64_t>> processed,
                                    std::shared_ptr<SegmentQueue> queue);

class LiveDictationSession {
 public:
  // Opens the tap and starts "quor-live-dictation"; nullptr when either fails.
  static std::shared_ptr<LiveDictationSession> start(shell::AppHandle& app, std::shared_ptr<AppState> state,
                                                     LiveDictationConfig config);
  static std::shared_ptr<LiveDictationSession> start_with(audio::AudioState& audio, LiveDictationConfig config,
                                                          LivePorts ports);
  ~LiveDictationSession();
  LiveDictationSession(const LiveDictationSession&) = delete;
  LiveDictationSession& operator=(const LiveDictationSession&) = delete;

  // True once the worker lags the recording by more than 120 s (and from then on).
  bool check_backlog(Clock::Duration elapsed);
  void cancel() { cancelled_->store(true, std::memory_order_seq_cst); }
  // After the capture was disarmed: waits for the worker and answers its
  // result, recovering the queue when the worker failed.
  LiveDictationResult join();

 private:
  LiveDictationSession() = default;
  struct Outcome;
  LiveDictationConfig config_;
  LivePorts ports_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::shared_ptr<std::atomic<std::uint64_t>> processed_;
  std::atomic<bool> fell_behind_{false};
  std::shared_ptr<SegmentQueue> queue_;
  std::shared_ptr<Outcome> outcome_;
  std::thread worker_;
};

}  // namespace quor::dictation
