/*
 * Decodes a recording in chunks while capture still goes on, so that less is left to do when it
 * stops. A worker thread resamples the buffers from the audio tap, cuts the growing signal at
 * quiet places, passes over near-silent chunks and decodes the others in order, joining their
 * texts with spaces. The session shares a cancel flag, a count of processed samples and a result
 * slot with the worker, and reads the slot only after joining the thread. The worker ends when the
 * tap is closed and its queue is empty, or when it notices a cancel, so one of these must come
 * before a join.
 */
#include "dictation/flow/batch.h"

#include <cmath>
#include <limits>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/snapshot.h"
#include "shell/app_handle.h"
#include "speech/transcriber/loaded_backend.h"

namespace quor::dictation {

// Sums the energy over a window of blocks around each candidate and picks the quietest, so one
// quiet block amid speech does not win alone. With a half window of 1, energies 5, 1, 0, 1, 5 give
// the middle block a sum of 2. The buffer must hold at least kAnalysisBlocks * kBlockSamples
// samples. The caller cuts at the start of the returned block.
std::size_t quietest_cut_block(const std::vector<float>& buffer, double* energy) {
  std::vector<double> e(kAnalysisBlocks, 0.0);
  for (std::size_t i = 0; i < kAnalysisBlocks; ++i) {
    double s = 0.0;
    const float* b = buffer.data() + i * kBlockSamples;
    for (std::size_t k = 0; k < kBlockSamples; ++k) s += static_cast<double>(b[k]) * b[k];
    e[i] = s;
  }
  std::size_t best = kFirstCandidate;
  // Starting at infinity makes the first candidate win, so `best` and `min` belong together from
  // then on.
  double min = std::numeric_limits<double>::infinity();
  for (std::size_t c = kFirstCandidate; c <= kLastCandidate; ++c) {
    double w = 0.0;
    for (std::size_t k = c - kSearchHalfWindow; k <= c + kSearchHalfWindow; ++k) w += e[k];
    // The later candidate wins a tie; a window that is not a number replaces the choice too.
    if (!(w > min)) {
      min = w;
      best = c;
    }
  }
  if (energy) *energy = min;
  return best;
}

// The skip may span several calls: with 100 to skip and two pushes of 60, the first is dropped
// whole and the second keeps its last 20. `total` is raised before the skip and so includes the
// dropped samples.
void Intake::push_resampled(std::vector<float>& incoming, ChunkQueue& queue) {
  total += incoming.size();
  const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, incoming.size()));
  skip -= drop;
  buffer.insert(buffer.end(), incoming.begin() + static_cast<std::ptrdiff_t>(drop), incoming.end());
  incoming.clear();
  // One push can hold enough for several cuts. What follows a cut stays in the buffer and begins
  // the next chunk, so no samples are lost or repeated.
  while (buffer.size() >= kCutThreshold) {
    double energy = 0.0;
    const std::size_t block = quietest_cut_block(buffer, &energy);
    spdlog::debug("[batch] chunk cut block={} window_energy={}", block, energy);
    const std::size_t cut = block * kBlockSamples;
    queue.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
  }
}

// Each turn of the loop takes in the waiting audio and then handles at most one chunk, so intake
// goes on between decodes. A cancel gives an empty result, dropping texts already decoded.
BatchDictationResult run_worker(audio::TapReceiver& tap, std::uint32_t device_rate, bool cue_enabled,
                                const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& processed,
                                const ChunkDecoder& decode, const std::function<void()>& end_background) {
  auto resampler = audio::StreamingResampler::create(device_rate, audio::kTargetSampleRate);
  if (!resampler.ok()) panic("the audio device sample rate was validated before capture");
  Intake intake{std::move(resampler.value()), {}, cue_enabled ? kCueSkipSamples : 0, 0};
  ChunkQueue queue;
  std::vector<float> resampled;
  // Buffers to wait for before the worker wakes: as many as keep it short
  // of the next cut, at most kWorkerWakeBuffers, so a cut is never late.
  std::size_t wake_after = 1;
  auto feed = [&](const audio::AudioChunk& chunk) {
    intake.resampler.push_into(chunk.span(), resampled);
    // Must be read before push_resampled, which clears the vector. The minimum of 1 avoids a
    // division by zero when the resampler gave nothing yet.
    const std::size_t per_buffer = std::max<std::size_t>(1, resampled.size());
    intake.push_resampled(resampled, queue);
    const std::size_t left = intake.buffer.size() < kCutThreshold ? kCutThreshold - intake.buffer.size() : 0;
    // With 4,000 samples left and 160 per buffer this is 25, subject to the upper limit. Rounding
    // down wakes the worker early rather than late.
    wake_after = std::clamp<std::size_t>(left / per_buffer, 1, kWorkerWakeBuffers);
  };

  FrameStats stats;
  std::vector<std::string> texts;
  BatchDictationResult result;
  bool open = true;
  bool flushed = false;
  bool reported_failure = false;

  while (true) {
    // Blocks only when there is nothing to decode. An empty answer means that the tap has ended.
    if (open && queue.empty()) {
      if (auto chunk = tap.recv_once(wake_after)) {
        feed(*chunk);
      } else {
        open = false;
      }
    }
    // Collects without waiting whatever arrived during the last decode.
    while (open) {
      audio::AudioChunk chunk;
      const auto st = tap.try_recv(chunk);
      if (st == audio::RecvStatus::Received) {
        feed(chunk);
        continue;
      }
      if (st == audio::RecvStatus::Closed) open = false;
      break;
    }
    // Runs once after the tap closes: the resampler gives up its held-back tail, and the remainder
    // becomes the last chunk, however short.
    if (!open && !flushed) {
      intake.resampler.emit_into(true, resampled);
      intake.push_resampled(resampled, queue);
      if (!intake.buffer.empty()) queue.push_back(std::move(intake.buffer));
      intake.buffer = {};
      flushed = true;
    }
    if (queue.empty()) {
      if (!open && flushed) break;
      continue;
    }
    std::vector<float> chunk = std::move(queue.front());
    queue.pop_front();
    if (cancel.load(std::memory_order_acquire)) return {};

    // The chunk is measured alone for the silence test and then added to the totals. Squares and
    // sample counts are summed because the rms values of chunks with different lengths cannot
    // simply be averaged.
    FrameStats chunk_stats;
    chunk_stats.add(chunk);
    stats.active_frames += chunk_stats.active_frames;
    stats.samples += chunk_stats.samples;
    stats.sum_squares += chunk_stats.sum_squares;
    stats.peak = std::max(stats.peak, chunk_stats.peak);
    // Both values must be low, so a single loud peak or a steady murmur is still decoded. A
    // skipped chunk counts as processed, or silence would look like a backlog.
    if (chunk_stats.peak < kPeakThreshold && chunk_stats.rms() < kRmsThreshold) {
      processed.fetch_add(chunk.size(), std::memory_order_release);
      continue;
    }

    Result<std::pair<std::string, std::string>> decoded = err(transcriber::kDecoderPanicked);
    spdlog::debug("[batch] decoding chunk samples={}", chunk.size());
    // An exception becomes a failed chunk, so it costs only that chunk's text and the loop goes
    // on.
    try {
      decoded = decode(chunk);
    } catch (...) {
      decoded = err(transcriber::kDecoderPanicked);
    }
    // Checked again because a cancel may have come during the decode.
    if (cancel.load(std::memory_order_acquire)) return {};
    processed.fetch_add(chunk.size(), std::memory_order_release);
    if (decoded.ok()) {
      spdlog::debug("[batch] chunk decoded samples={}", chunk.size());
      result.model = decoded->first;
      ++result.decoded_chunks;
      std::string_view t = utf8::trim(decoded->second);
      if (!t.empty()) texts.emplace_back(t);
    } else {
      spdlog::warn("[batch] chunk decode failed reason={}", decoded.error());
      ++result.failed_chunks;
      // Called at most once, and only while the tap is open; later failures are just counted.
      if (!reported_failure && open) {
        reported_failure = true;
        end_background();
      }
    }
  }

  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) result.text += ' ';
    result.text += texts[i];
  }
  result.active_frames = stats.active_frames;
  result.rms = stats.rms();
  result.peak = stats.peak;
  result.raw_samples = intake.total;
  result.analysis_samples = stats.samples;
  return result;
}

// The worker writes this before its thread ends and the session reads it after the join, so it
// needs no lock. An empty result after the join means that the worker did not finish normally.
struct BatchDictationSession::Shared {
  std::optional<BatchDictationResult> result;
};

std::shared_ptr<BatchDictationSession> BatchDictationSession::start_with(audio::AudioState& audio,
                                                                         std::uint64_t generation, bool cue_enabled,
                                                                         ChunkDecoder decode,
                                                                         std::function<void()> end_background) {
  auto tap = audio.start_with_tap(true, true, generation);
  if (!tap) return nullptr;
  std::shared_ptr<BatchDictationSession> s(new BatchDictationSession());
  s->shared_ = std::make_shared<Shared>();
  s->cancel_ = std::make_shared<std::atomic<bool>>(false);
  s->processed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto receiver = std::make_shared<audio::TapReceiver>(std::move(tap->receiver));
  try {
    // The closure holds the shared parts but not the session itself, so the worker does not depend
    // on the session's lifetime.
    s->worker_ = spawn_named("quor-batch-dictation", [receiver, rate = tap->sample_rate, cue_enabled,
                                                      cancel = s->cancel_, processed = s->processed_,
                                                      shared = s->shared_, decode = std::move(decode),
                                                      end_background = std::move(end_background)] {
      shared->result = run_worker(*receiver, rate, cue_enabled, *cancel, *processed, decode, end_background);
    });
  } catch (const std::system_error& e) {
    spdlog::error("[batch] failed to start worker error={}", e.what());
    // The capture already runs at this point, so it is stopped and its audio discarded before null
    // is returned.
    if (audio.disarm()) (void)audio.take_capture_with_status();
    return nullptr;
  }
  return s;
}

std::shared_ptr<BatchDictationSession> BatchDictationSession::start(shell::AppHandle& app,
                                                                    std::shared_ptr<AppState> state,
                                                                    std::shared_ptr<const DictationSpec> spec,
                                                                    std::uint64_t generation, bool cue_enabled) {
  // The captured pointer keeps the spec and its backend alive for as long as the worker may
  // decode.
  ChunkDecoder decode = [spec](const std::vector<float>& chunk) -> Result<std::pair<std::string, std::string>> {
    if (!spec->backend) return err("transcriber_unavailable");
    transcriber::TranscribeRequest request{spec->language, spec->prompt};
    auto r = dictation_pipeline::transcribe_padded(*spec->backend, request, chunk);
    if (!r.ok()) return err(r.error());
    return std::make_pair(std::move(r->model_id), std::move(r->transcript.text));
  };
  // Captured as a plain pointer, so the application handle must outlive the worker, even a
  // detached one.
  shell::AppHandle* handle = &app;
  auto end = [handle, generation] { end_background(*handle, generation, BackgroundEndReason::WorkerFailed); };
  return start_with(*state->audio, generation, cue_enabled, std::move(decode), std::move(end));
}

BatchDictationSession::~BatchDictationSession() {
  // A dropped session leaves its worker to finish on its own (it holds
  // everything it needs); nobody waits for a result any more.
  if (worker_.joinable()) worker_.detach();
}

// Compares elapsed time with the seconds of audio already processed at 16 kHz: after 30 s with
// 160,000 samples done, the lag is 20 s. The verdict sticks, so catching up later does not clear
// it.
bool BatchDictationSession::check_backlog(Clock::Duration elapsed) {
  const double done = static_cast<double>(processed_->load(std::memory_order_acquire)) / 16000.0;
  const double e = std::chrono::duration<double>(elapsed).count();
  if (e < done) return fell_behind_.load();
  if (e - done > kBacklogLimitSeconds) fell_behind_.store(true);
  return fell_behind_.load();
}

// Only sets the flag; a decode in progress runs to its end first, and a worker waiting for audio
// sees it only after waking.
void BatchDictationSession::cancel() { cancel_->store(true, std::memory_order_release); }

// Waits for the worker and hands the result out once; a second call gets the error. The backlog
// verdict is added here because the worker does not know it.
Result<BatchDictationResult> BatchDictationSession::join() {
  if (worker_.joinable()) worker_.join();
  if (!shared_->result) return err("batch worker panicked");
  BatchDictationResult r = std::move(*shared_->result);
  shared_->result.reset();
  r.fell_behind = fell_behind_.load();
  return r;
}

}  // namespace quor::dictation
