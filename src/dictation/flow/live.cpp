/*
 * Turns a running recording into text that is pasted segment by segment while the user still
 * speaks. A worker thread resamples the tap, cuts it into segments, decodes each one, runs the
 * text pipeline and pastes the result if the target is still in front. Every step is noted in a
 * queue guarded by its mutex, so that text not pasted, or audio not decoded, can be recovered in
 * order to the clipboard once the worker is done. Cancellation and progress are shared atomics.
 * The session starts the thread, watches its backlog and collects the result in join.
 */
#include "dictation/flow/live.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "dictation/dictation_pipeline/output.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/snapshot.h"
#include "dictation/flow/synthetic_input.h"
#include "dictation/paste/clipboard.h"
#include "shell/app_handle.h"
#include "speech/audio/resampler.h"
#include "speech/transcriber/loaded_backend.h"
#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::dictation {

namespace {
using dictation_pipeline::LiveTextContext;

constexpr std::uint64_t kRate = 16000;
constexpr std::size_t kContextSamples = kLiveContextSamples;
constexpr std::size_t kCarriedSamples = 160000;  // 10 s of audio that gave no text
constexpr std::size_t kMaxGap = 16000;           // 1 s of silence between them
constexpr std::size_t kPaddedSamples = kLivePaddedSamples;
constexpr std::size_t kContextGraphemes = 200;
constexpr std::size_t kPiece = 320;
constexpr const char* kUnavailable = "transcriber_unavailable";
constexpr const char* kHandoffFailed = "clipboard_handoff_failed";

bool is_sentence_end(char32_t c) { return c == '.' || c == '!' || c == '?'; }
// strchr also finds the terminating zero of the list, so a zero character has to be excluded
// first.
bool is_boundary_mark(char c) { return c != '\0' && std::strchr(".,!?;:", c) != nullptr; }

struct GateCheck {
  bool pass = false;
  FrameStats stats;
};
// The dictation gate on one stretch: too quiet overall, or with the cue on
// fewer than two active frames, is no speech.
GateCheck energy_gate(std::span<const float> samples, bool cue_enabled) {
  GateCheck g;
  g.stats.add(samples);
  // Quiet needs both values under their thresholds, so a stretch with a low rms but one clear peak
  // still counts as speech.
  const bool quiet = g.stats.rms() < kRmsThreshold && g.stats.peak < kPeakThreshold;
  g.pass = !quiet && !(cue_enabled && g.stats.active_frames < 2);
  return g;
}

std::optional<char32_t> first_alnum(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = utf8::next(s, i);
    if (text::uni::is_alphabetic(c) || text::uni::is_numeric(c)) return c;
  }
  return std::nullopt;
}

// The caller holds q.mu and uses the reference only while it does, because a push to the queue may
// move the entries. An index past the end is a broken invariant and not a runtime condition, hence
// the logic_error.
PendingSegment& at(SegmentQueue& q, std::uint64_t index) {
  if (index >= q.segments.size()) throw std::logic_error("queued Live segment must remain owned by its Dictation");
  return q.segments[static_cast<std::size_t>(index)];
}

// Takes the lock itself, so call it without holding q.mu. The audio is released because a failed
// segment is not tried again.
void fail_segment(SegmentQueue& q, std::uint64_t index, std::string reason) {
  std::lock_guard lk(q.mu);
  auto& s = at(q, index);
  s.state = SegmentState::Failed;
  s.failure_reason = std::move(reason);
  s.samples = {};
}

Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

// Decodes without word timings, so the boundary stays unset and the caller has to decide about a
// held mark by other means.
Result<SegmentDecode> decode_samples(const DictationSpec& spec, const std::vector<float>& samples) {
  if (!spec.backend) return err(kUnavailable);
  auto r = dictation_pipeline::transcribe_padded(*spec.backend, {spec.language, spec.prompt}, samples);
  if (!r) return err(r.error());
  return SegmentDecode{r->model_id, r->transcript.text, std::nullopt};
}
}  // namespace

// ---- text context and decode context -------------------------------------

std::pair<std::vector<float>, double> audio_before(const DecodeContext& context, const LiveSegment& segment) {
  // The segment may start before the context's end position; the gap is then zero instead of an
  // unsigned wrap-around.
  const std::uint64_t gap = segment.start_sample > context.end_position ? segment.start_sample - context.end_position : 0;
  const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(gap, kMaxGap));
  std::vector<float> audio;
  audio.reserve(context.samples.size() + g + segment.samples.size());
  audio.insert(audio.end(), context.samples.begin(), context.samples.end());
  audio.insert(audio.end(), g, 0.0f);
  audio.insert(audio.end(), segment.samples.begin(), segment.samples.end());
  // The cut lies in the middle of the inserted silence. With 16000 context samples and a gap of
  // 4000 it is (16000 + 2000) / 16000 = 1.125 s, and words starting earlier belong to the context.
  // Carried audio has produced no text yet, so its cut is 0 and its words count as new.
  const double cut = context.carried ? 0.0 : static_cast<double>(context.samples.size() + g / 2) / kRate;
  return {std::move(audio), cut};
}

// Returns the context as it stands after the text was added, cut to the last 200 graphemes. Empty
// text keeps the sentence state; otherwise the last character before trailing white space decides
// it. The final flag is cleared every time, because it describes one segment and is set again by
// the pipeline step.
LiveTextContext advance_context(const LiveTextContext& context, const std::string& text) {
  if (text.empty()) {
    LiveTextContext c = context;
    c.is_final = false;
    return c;
  }
  LiveTextContext c;
  c.text = text::trim_left_context(context.text + text, kContextGraphemes);
  const std::string_view end = utf8::trim_end(text);
  c.ends_sentence = !end.empty() && is_sentence_end(utf8::last(end));
  c.is_final = false;
  return c;
}

// ---- the segment pipeline -------------------------------------------------

std::optional<std::string> run_segment_pipeline(const LiveDictationConfig& config, const LivePorts& ports,
                                                SegmentQueue& queue, std::uint64_t index,
                                                const LiveTextContext& context) {
  // Works in three steps: copy the segment's fields under the lock, run the pipeline without it,
  // and write the result back under it. The pipeline may take long, and holding the lock through
  // it would block other users of the queue.
  dictation_pipeline::PipelineRequest request;
  std::string prefix;
  std::optional<std::string> text;
  bool is_final = false;
  {
    std::lock_guard lk(queue.mu);
    if (index >= queue.segments.size()) return std::nullopt;
    const auto& s = at(queue, index);
    request.active_frames = s.active_frames;
    request.rms = s.rms;
    request.peak = s.peak;
    prefix = s.prefix;
    text = s.text;
    is_final = s.is_final;
  }
  // The prefix goes into the context first, so the pipeline sees the text as it will read. With a
  // prefix of "." the context already ends a sentence when the new text is processed.
  LiveTextContext live = advance_context(context, prefix);
  live.is_final = is_final;
  std::optional<dictation_pipeline::PipelineOutput> output;
  // A closing segment has empty text and carries just a mark; it skips the pipeline and its prefix
  // is inserted as it is.
  if (text && !text->empty()) {
    request.transcript = *text;
    request.language = config.spec->language;
    request.target_app_name = config.target_app;
    request.target_pid = config.target_pid;
    request.text_settings = config.spec->text_settings;
    request.audio_cue_enabled = config.cue_enabled;
    request.cloud_refinement_allowed = false;
    auto outcome = ports.run_pipeline(request, live);
    if (outcome.ok()) output = std::move(outcome.output);
  }
  std::string insert = prefix + (output ? output->text : std::string());
  // With nothing to insert the queue entry is left untouched, and the caller marks it Empty.
  if (insert.empty()) return std::nullopt;
  std::lock_guard lk(queue.mu);
  auto& s = at(queue, index);
  s.processed_text = output ? output->processed_text : std::string();
  s.insert_text = insert;
  s.post_processed = output && output->post_processed;
  s.mode = output ? output->mode : PostProcessMode::Off;
  return insert;
}

// ---- the segment worker ------------------------------------------------------

SegmentWorker::SegmentWorker(const LiveDictationConfig& config, const LivePorts& ports,
                             std::shared_ptr<SegmentQueue> queue, std::shared_ptr<std::atomic<bool>> cancelled,
                             Clock::TimePoint started_at)
    : config_(config), ports_(ports), queue_(std::move(queue)), cancelled_(std::move(cancelled)),
      started_at_(started_at) {
  // The model name known before the first decode; each successful decode replaces it with the
  // model that produced the text.
  if (config_.spec && config_.spec->backend) model_id_ = config_.spec->backend->model_id();
}

// Decodes the segment together with the audio before it, so that the model hears how the sentence
// began, and then uses the word start times to drop the words of that earlier audio. Without a
// context, or without word timings, it falls back to a plain decode.
Result<SegmentDecode> SegmentWorker::decode(const LiveSegment& segment) const {
  const DictationSpec& spec = *config_.spec;
  if (!decode_context_) return decode_samples(spec, segment.samples);
  auto [audio, cut] = audio_before(*decode_context_, segment);
  if (!spec.backend) return err(kUnavailable);
  std::vector<float> padded = audio;
  // Only the copy is padded. The fallback below needs the unpadded audio.
  if (padded.size() < kPaddedSamples) padded.resize(kPaddedSamples, 0.0f);
  const transcriber::TranscribeRequest request{spec.language, spec.prompt};
  auto timed = spec.backend->decode(
      [&](const transcriber::TranscriberBackend& b) { return b.transcribe_timed(padded, request); });
  if (!timed) return err(timed.error());
  if (!timed->has_value()) {
    // No word timings: a carried context is decoded with the segment as one
    // piece, otherwise the segment alone.
    return decode_samples(spec, decode_context_->carried ? audio : segment.samples);
  }
  const auto& words = **timed;
  // Words that start before the cut were already delivered with the previous segment; the first
  // index kept is also where the boundary is read.
  std::size_t i = 0;
  while (i < words.size() && words[i].start < cut) ++i;
  SegmentDecode out{spec.backend->model_id(), {}, std::nullopt};
  for (std::size_t k = i; k < words.size(); ++k) {
    const std::string_view w = utf8::trim(words[k].text);
    if (w.empty()) continue;
    if (!out.text.empty()) out.text += ' ';
    out.text += w;
  }
  // The marks on the last context word show how the model ends the previous segment now that it
  // has heard what follows: "home." gives ".", and "home" gives an empty string. The empty string
  // is still a decision, namely no mark, and differs from an unset boundary.
  if (i > 0) {
    const std::string_view before = utf8::trim_end(words[i - 1].text);
    std::size_t p = before.size();
    while (p > 0 && is_boundary_mark(before[p - 1])) --p;
    out.boundary = std::string(before.substr(p));
  }
  return out;
}

// Decodes a segment early, during a pause that may turn out to be its end. A failure here is not
// recorded as a decode failure, since the real segment is decoded again if it comes. The context
// changes only in handle_segment, which also takes the provisional result, so a reused result was
// decoded with the context still in force.
void SegmentWorker::consider_candidate(const LiveSegment& candidate) {
  if (!energy_gate(candidate.samples, config_.cue_enabled).pass) return;
  auto r = decode(candidate);
  if (!r) {
    provisional_.reset();
    return;
  }
  provisional_ = Provisional{std::move(r.value()), candidate.start_sample, candidate.end_sample,
                             candidate.samples.size()};
}

// The index equals the position in the queue, which is what lets at() look a segment up directly;
// entries must not be removed while indexes are in use.
std::uint64_t SegmentWorker::push_segment(PendingSegment segment) {
  std::lock_guard lk(queue_->mu);
  segment.index = queue_->segments.size();
  queue_->segments.push_back(std::move(segment));
  return queue_->segments.back().index;
}

// Returns true only when the final segment gave text. Every other outcome is false, including a
// final segment that was too quiet, failed to decode or held nothing but marks, and the worker
// then closes the stream itself.
bool SegmentWorker::handle_segment(const LiveSegment& segment, std::uint64_t offset) {
  std::optional<Provisional> provisional = std::move(provisional_);
  // Moving from an optional leaves it engaged, so it is reset explicitly; an old result must not
  // be offered to the next segment.
  provisional_.reset();
  const GateCheck gate = energy_gate(segment.samples, config_.cue_enabled);
  if (!gate.pass) return false;
  // The moment the last sample of the segment was spoken, from which the latency is counted. An
  // end at sample 32000 with an offset of 1920 is 33920 / 16000 = 2.12 s after the start.
  const Clock::TimePoint ready_at =
      started_at_ + seconds(static_cast<double>(segment.end_sample + offset) / kRate);
  const bool is_final = segment.cut == SegmentCut::Final;

  std::optional<SegmentDecode> decoded;
  // After the first failure no further segment is decoded here. They are queued with their audio
  // for the recovery at stop, and the failure callback runs just once.
  if (!decode_failure_) {
    // The early decode is used only if it covers exactly this audio; speech that went on after the
    // pause changes the end or the length.
    if (provisional && provisional->start == segment.start_sample && provisional->end == segment.end_sample &&
        provisional->length == segment.samples.size()) {
      decoded = std::move(provisional->decode);
    } else {
      auto r = decode(segment);
      if (r) {
        decoded = std::move(r.value());
      } else {
        spdlog::warn("[local-live] segment decode failed reason={}", r.error());
        decode_failure_ = r.error();
        if (ports_.end_for_worker_failure) ports_.end_for_worker_failure(config_.session_id);
      }
    }
    if (decoded) model_id_ = decoded->model_id;
  }

  // The old context is kept aside because the branches below may still need its carried audio,
  // while the new one, the tail of this segment, is set for the next decode.
  std::optional<DecodeContext> old = std::move(decode_context_);
  const std::size_t keep = std::min(segment.samples.size(), kContextSamples);
  decode_context_ = DecodeContext{std::vector<float>(segment.samples.end() - static_cast<std::ptrdiff_t>(keep),
                                                     segment.samples.end()),
                                  segment.start_sample + segment.samples.size(), false};
  // Audio carried over from earlier has no queue entry of its own, so it has to be put in front of
  // this segment or it would be lost.
  auto own_or_carried = [&] {
    return old && old->carried ? audio_before(*old, segment).first : segment.samples;
  };

  PendingSegment p;
  p.ready_at = ready_at;
  p.sample_count = segment.samples.size();
  p.active_frames = gate.stats.active_frames;
  p.rms = gate.stats.rms();
  p.peak = gate.stats.peak;
  p.is_final = is_final;

  if (!decoded) {
    p.samples = own_or_carried();
    // The held mark moves into this segment, so recovery can place it before the text it decodes
    // later.
    p.prefix = std::exchange(held_, {});
    p.state = SegmentState::AwaitingDecode;
    push_segment(std::move(p));
    return false;
  }

  std::string text(utf8::trim(decoded->text));
  std::string stripped;
  // A cut in mid-speech often makes the model end a sentence that goes on, so trailing marks are
  // held back until the next segment shows whether they belong. "See you." gives the text "See
  // you" and holds ".". Inserting at the front keeps the order of several marks.
  if (!is_final) {
    while (!text.empty() && is_boundary_mark(text.back())) {
      stripped.insert(stripped.begin(), text.back());
      text.pop_back();
    }
  }
  const auto first = first_alnum(text);
  if (!first) {
    // Nothing but marks: the audio is tried again in front of the next segment.
    std::vector<float> carried = own_or_carried();
    // The oldest audio goes first, so repeated stretches without text cannot make the decode input
    // grow without limit.
    if (carried.size() > kCarriedSamples)
      carried.erase(carried.begin(), carried.end() - static_cast<std::ptrdiff_t>(kCarriedSamples));
    decode_context_->samples = std::move(carried);
    decode_context_->carried = true;
    return false;
  }
  std::string prefix;
  // The model's own view of the boundary wins. Otherwise the first letter or digit decides: after
  // a held ".", "tomorrow" drops the mark, while "Tomorrow" or "7" puts it in front.
  if (decoded->boundary) {
    prefix = *decoded->boundary;
  } else if (text::uni::is_lowercase(*first)) {
    held_.clear();  // the sentence goes on
  } else {
    prefix = held_;
  }
  held_ = std::move(stripped);

  p.prefix = std::move(prefix);
  p.text = std::move(text);
  p.state = SegmentState::Decoded;
  const std::uint64_t index = push_segment(std::move(p));
  process(index, segment.samples.size());
  return is_final;
}

// Runs the pipeline on a queued segment and pastes the result while the session is in live mode.
// Whatever is not pasted keeps its insert text in the queue, which is where the recovery collects
// it.
void SegmentWorker::process(std::uint64_t index, std::uint64_t sample_count) {
  if (cancelled_->load(std::memory_order_acquire)) return;
  const LiveTextContext context = current_context();
  auto insert = run_segment_pipeline(config_, ports_, *queue_, index, context);
  if (!insert) {
    std::lock_guard lk(queue_->mu);
    auto& s = at(*queue_, index);
    s.state = SegmentState::Empty;
    s.samples = {};
    return;
  }
  LiveTextContext next = advance_context(context, *insert);
  // Once a paste has failed or the target has changed, nothing more is pasted, because a later
  // segment must not land in the target ahead of an earlier one. The context still advances, so
  // the buffered text reads as one piece.
  if (paste_mode_ != LivePasteMode::Live || cancelled_->load(std::memory_order_acquire)) {
    buffered_ = std::move(next);
    return;
  }
  {
    std::lock_guard lk(queue_->mu);
    at(*queue_, index).state = SegmentState::Pasting;
  }
  Clock& clock = ports_.time();
  const auto t0 = clock.now();
  paste::FrontmostPasteResult pasted;
  {
    // The guard lives in this block only, so it is released as soon as the paste returns.
    std::shared_ptr<void> guard = ports_.begin_synthetic_input ? ports_.begin_synthetic_input() : nullptr;
    pasted = ports_.paste_if_frontmost(*insert, config_.target_pid, *cancelled_);
  }
  const auto after = clock.now();
  const auto elapsed = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(after - t0).count()));
  using K = paste::FrontmostPasteResult::Kind;
  switch (pasted.kind) {
    case K::Cancelled:
      return;
    case K::TargetNotFrontmost:
      // Without a valid process id there was no target that could have changed, so this counts as
      // a paste failure.
      paste_mode_ = config_.target_pid <= 0 ? LivePasteMode::PasteFailed : LivePasteMode::TargetChanged;
      spdlog::warn("[local-live] buffering remaining text reason=target_not_frontmost");
      buffered_ = std::move(next);
      return;
    case K::Failed:
      spdlog::warn("[local-live] segment paste failed segment_index={} error={}", index, pasted.message);
      if (ports_.record_paste_health)
        ports_.record_paste_health(diagnostics::PasteHealth::failed_with_elapsed(
            std::string(diagnostics::paste_failure_reason_code(pasted.message)), elapsed, clock));
      paste_mode_ = LivePasteMode::PasteFailed;
      buffered_ = std::move(next);
      return;
    case K::Pasted:
      break;
  }
  // The time is copied out under the lock, since the reference must not be used after it.
  Clock::TimePoint ready_at{};
  {
    std::lock_guard lk(queue_->mu);
    auto& s = at(*queue_, index);
    s.state = SegmentState::Inserted;
    s.samples = {};
    ready_at = s.ready_at;
  }
  if (ports_.record_paste_health) ports_.record_paste_health(diagnostics::PasteHealth::ok(elapsed, clock));
  const auto latency = after > ready_at ? std::chrono::duration_cast<std::chrono::milliseconds>(after - ready_at).count() : 0;
  if (ports_.segment_inserted)
    ports_.segment_inserted({static_cast<std::size_t>(index), static_cast<double>(sample_count) / kRate, static_cast<std::uint64_t>(latency)});
  // The committed context advances only here, after the paste went through.
  committed_ = std::move(next);
}

// Ends the text when the final segment brought none. A held sentence mark is now known to be right
// and is inserted; otherwise a period is added if the settings call for one and the text does not
// end a sentence yet.
void SegmentWorker::close_stream() {
  const std::string held = std::exchange(held_, {});
  std::string prefix;
  if (!held.empty() && is_sentence_end(static_cast<unsigned char>(held.back()))) {
    bool inserted_any = false;
    {
      std::lock_guard lk(queue_->mu);
      for (const auto& s : queue_->segments)
        if (s.insert_text && !s.insert_text->empty()) inserted_any = true;
    }
    // A mark with no inserted text before it would stand alone. After a decode failure the queue
    // holds audio that is still to be decoded, so the text does not end here.
    if (!inserted_any || decode_failure_) return;
    prefix = held;
  } else {
    const std::string_view text = utf8::trim_end(current_context().text);
    if (text.empty()) return;
    if (!ports_.closing_period_applies || !ports_.closing_period_applies(config_)) return;
    if (is_sentence_end(utf8::last(text)) || decode_failure_) return;
    prefix = ".";
  }
  PendingSegment closing;
  closing.prefix = std::move(prefix);
  // Empty but set: recovery decodes segments whose text is unset, and this one has no audio to
  // decode.
  closing.text = std::string();
  closing.ready_at = ports_.time().now();
  closing.is_final = true;
  closing.state = SegmentState::Decoded;
  const std::uint64_t index = push_segment(std::move(closing));
  process(index, 0);
}

// ---- recovery and result -------------------------------------------------------

RecoveryReport recover_pending_segments(SegmentQueue& queue, const LiveDictationConfig& config,
                                        const LivePorts& ports, std::string& model_id) {
  // Finishes what the worker left, in queue order, and hands it over in one piece. Segments with
  // insert text only move the context forward; unfinished ones without text are decoded first and
  // then run through the pipeline. Call it after the worker has stopped processing, since it works
  // on the states the worker sets.
  RecoveryReport report;
  LiveTextContext context;
  std::size_t count = 0;
  {
    std::lock_guard lk(queue.mu);
    count = queue.segments.size();
  }
  bool failed = false;
  for (std::uint64_t index = 0; index < count; ++index) {
    SegmentState state;
    std::optional<std::string> text, insert;
    std::vector<float> samples;
    {
      std::lock_guard lk(queue.mu);
      if (index >= queue.segments.size()) continue;
      const auto& s = at(queue, index);
      state = s.state;
      text = s.text;
      insert = s.insert_text;
      // The audio is copied only when it will be decoded, so that the decode can run without the
      // lock.
      if (unfinished(state) && !insert && !text) samples = s.samples;
    }
    if (insert) {
      context = advance_context(context, *insert);
      continue;
    }
    if (!unfinished(state)) continue;
    if (!text) {
      auto r = decode_samples(*config.spec, samples);
      if (!r) {
        fail_segment(queue, index, r.error());
        failed = true;
        // One failed segment does not stop the others; the result is marked incomplete instead.
        continue;
      }
      model_id = r->model_id;
      std::lock_guard lk(queue.mu);
      auto& s = at(queue, index);
      s.text = std::string(utf8::trim(r->text));
      s.state = SegmentState::Decoded;
    }
    auto inserted = run_segment_pipeline(config, ports, queue, index, context);
    if (!inserted) {
      std::lock_guard lk(queue.mu);
      auto& s = at(queue, index);
      s.state = SegmentState::Empty;
      s.samples = {};
    } else {
      context = advance_context(context, *inserted);
    }
  }

  // The clipboard holds a single text, so all leftovers are joined and copied once. Their states
  // change only after the copy, and a failed copy fails every one of them.
  std::vector<std::uint64_t> collected;
  std::string joined;
  {
    std::lock_guard lk(queue.mu);
    for (const auto& s : queue.segments)
      if (unfinished(s.state) && s.insert_text) {
        collected.push_back(s.index);
        joined += *s.insert_text;
      }
  }
  if (!joined.empty()) {
    report.clipboard_handoff = true;
    auto copied = ports.copy_to_clipboard ? ports.copy_to_clipboard(joined) : Result<void>(err("no clipboard"));
    if (copied) {
      std::lock_guard lk(queue.mu);
      for (auto i : collected) {
        auto& s = at(queue, i);
        s.state = SegmentState::HandedOff;
        s.samples = {};
      }
    } else {
      spdlog::warn("[local-live] stop-time clipboard recovery failed reason={} error={}", kHandoffFailed,
                   copied.error());
      for (auto i : collected) fail_segment(queue, i, kHandoffFailed);
      report.clipboard_handoff_failed = true;
    }
  }
  report.incomplete = failed || report.clipboard_handoff_failed;
  return report;
}

// Moves the segments out and empties the queue, so it has to be the last step on it. The result is
// incomplete if recovery says so or if a segment failed with a reason.
LiveDictationResult result_from_queue(SegmentQueue& queue, const LiveDictationConfig& config, std::string model_id,
                                      const RecoveryReport& report, std::uint64_t audio_seconds, bool cancelled,
                                      bool overflow, bool worker_failed) {
  LiveDictationResult r;
  bool any_failed = false;
  {
    std::lock_guard lk(queue.mu);
    for (auto& s : queue.segments) {
      if (s.state == SegmentState::Failed && s.failure_reason) any_failed = true;
      r.segments.push_back(std::move(s));
    }
    queue.segments.clear();
  }
  r.target_app = config.target_app;
  r.language = config.spec ? config.spec->language : std::string();
  r.model_id = std::move(model_id);
  r.audio_seconds = audio_seconds;
  r.failure_reason = report.failure_reason;
  r.overflow = overflow;
  r.incomplete = report.incomplete || any_failed;
  r.cancelled = cancelled;
  r.clipboard_handoff = report.clipboard_handoff;
  r.clipboard_handoff_failed = report.clipboard_handoff_failed;
  r.worker_failed = worker_failed;
  r.paste_mode = report.paste_mode;
  return r;
}

std::optional<LiveDictationSummary> LiveDictationResult::summary() const {
  std::vector<const PendingSegment*> included;
  for (const auto& s : segments) {
    if (!s.insert_text) continue;
    // After a cancel only text that reached the target counts; the rest is dropped and not
    // reported as leftover.
    if (cancelled && s.state != SegmentState::Inserted) continue;
    included.push_back(&s);
  }
  if (included.empty()) return std::nullopt;
  // The prefix joins the previous word directly and a space follows it if neither side has one:
  // "see you", "." and "Tomorrow" give "see you. Tomorrow". The inserted text gets no such spaces,
  // because it must match what was sent.
  auto append = [](std::string& acc, const std::string& prefix, const std::string& text) {
    acc += prefix;
    if (text.empty()) return;
    if (!acc.empty() && !utf8::is_white_space(utf8::last(acc)) && !utf8::is_white_space(utf8::first(text))) acc += ' ';
    acc += text;
  };
  LiveDictationSummary out;
  for (const auto* s : included) {
    append(out.raw_text, s->prefix, s->text.value_or(""));
    append(out.processed_text, s->prefix, s->processed_text.value_or(""));
    out.inserted_text += *s->insert_text;
    if (!cancelled && s->state != SegmentState::Inserted) out.leftover_text += *s->insert_text;
    out.post_processed = out.post_processed || s->post_processed;
    out.mode = s->mode;
  }
  return out;
}

// ---- the worker -------------------------------------------------------------------

LiveDictationResult run_live_worker(const LiveDictationConfig& config, const LivePorts& ports, audio::AudioTap tap,
                                    std::shared_ptr<std::atomic<bool>> cancelled,
                                    std::shared_ptr<std::atomic<std::uint64_t>> processed,
                                    std::shared_ptr<SegmentQueue> queue) {
  auto resampler = audio::StreamingResampler::create(tap.sample_rate, static_cast<std::uint32_t>(kRate));
  // The exception ends the worker; the thread body catches it and join reports a failed worker.
  if (!resampler.ok()) throw std::runtime_error("the audio device sample rate was validated before capture");
  const std::string model = config.spec && config.spec->backend ? config.spec->backend->model_id() : std::string();
  LiveSegmenter segmenter(live_segmenter_config(model));
  SegmentWorker worker(config, ports, queue, cancelled, tap.started_at);
  const std::uint64_t cue_skip = config.cue_enabled ? kCueSkipSamples : 0;
  std::uint64_t skip = cue_skip;
  std::uint64_t emitted = 0;
  bool overflow_seen = false;
  auto is_cancelled = [&] { return cancelled->load(std::memory_order_acquire); };
  // Segment positions count from the start of the recording, cue included.
  auto offset = [&] { return cue_skip - skip; };
  // The cue may span several chunks. With 1600 samples each, the first is dropped whole, the
  // second loses 320, and later ones pass untouched.
  auto drop_cue = [&](const std::vector<float>& out) {
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, out.size()));
    skip -= drop;
    return drop;
  };

  std::vector<float> out;
  bool anchored = false;
  while (auto chunk = tap.receiver.recv()) {
    if (is_cancelled()) break;
    if (!anchored && tap.sample_rate > 0) {
      // A stream that starts with the tap delivers its first sample some time
      // after the tap was armed (about 25 ms on PulseAudio): counted from the
      // arming, every segment's latency would carry that start-up. The first
      // chunk, just received, began its length ago.
      anchored = true;
      worker.set_started_at(ports.time().now() - seconds(static_cast<double>(chunk->span().size()) / tap.sample_rate));
    }
    // The flag is cleared on reading and kept in a local, so an overflow at any point marks the
    // whole result.
    if (tap.overflow && tap.overflow->exchange(false, std::memory_order_seq_cst)) overflow_seen = true;
    out.clear();
    resampler->push_into(chunk->span(), out);
    emitted += out.size();
    const std::size_t drop = drop_cue(out);
    // Dropped samples count as processed, because the backlog check compares this number with the
    // time since the start.
    processed->fetch_add(drop, std::memory_order_release);
    // Small pieces let a cancel take effect soon and keep the progress count current while long
    // chunks are worked off.
    for (std::size_t pos = drop; pos < out.size(); pos += kPiece) {
      if (is_cancelled()) break;
      const std::span<const float> piece(out.data() + pos, std::min(kPiece, out.size() - pos));
      for (const auto& seg : segmenter.push(piece)) {
        if (is_cancelled()) break;
        worker.handle_segment(seg, offset());
      }
      if (auto candidate = segmenter.take_pause_candidate();
          candidate && !worker.has_decode_failure() && !is_cancelled() && !candidate->samples.empty())
        worker.consider_candidate(*candidate);
      // Counted only after the decode and paste it caused, so the number shows work done and not
      // audio received.
      if (!is_cancelled()) processed->fetch_add(piece.size(), std::memory_order_release);
    }
  }

  if (!is_cancelled()) {
    out.clear();
    resampler->emit_into(true, out);
    emitted += out.size();
    const std::size_t drop = drop_cue(out);
    auto segments = segmenter.push(std::span<const float>(out.data() + drop, out.size() - drop));
    if (auto last = segmenter.finish()) segments.push_back(std::move(*last));
    bool final_with_text = false;
    // The call stands on the left of the operator on purpose: the other way round, a true value
    // would skip the remaining segments.
    for (const auto& seg : segments) final_with_text = worker.handle_segment(seg, offset()) || final_with_text;
    if (!final_with_text) worker.close_stream();
    processed->fetch_add(out.size(), std::memory_order_release);
  }

  // Read once, so that recovery and result agree even if a cancel arrives in between.
  const bool was_cancelled = is_cancelled();
  bool overflow = overflow_seen;
  if (tap.overflow && tap.overflow->exchange(false, std::memory_order_seq_cst)) overflow = true;
  std::string model_id = worker.model_id();
  RecoveryReport report;
  if (!was_cancelled) report = recover_pending_segments(*queue, config, ports, model_id);
  if (!was_cancelled && tap.overflow && tap.overflow->load(std::memory_order_acquire)) overflow = true;
  report.failure_reason = worker.decode_failure();
  report.paste_mode = worker.paste_mode();
  if (overflow) report.incomplete = true;
  return result_from_queue(*queue, config, std::move(model_id), report, (emitted + kRate - 1) / kRate, was_cancelled,
                           overflow, false);
}

// ---- the session ----------------------------------------------------------------------

struct LiveDictationSession::Outcome {
  // Owned jointly by the session and the thread, so configuration and ports stay alive for a
  // worker that has been detached. The result is read only after the thread was joined and
  // therefore needs no lock.
  LiveDictationConfig config;
  LivePorts ports;
  std::optional<LiveDictationResult> result;
  bool failed = false;
};

std::shared_ptr<LiveDictationSession> LiveDictationSession::start(shell::AppHandle& app,
                                                                  std::shared_ptr<AppState> state,
                                                                  LiveDictationConfig config) {
  // Taken before the state is moved into the ports below.
  audio::AudioState& audio = *state->audio;
  return start_with(audio, std::move(config), app_live_ports(app, std::move(state)));
}

std::shared_ptr<LiveDictationSession> LiveDictationSession::start_with(audio::AudioState& audio,
                                                                       LiveDictationConfig config, LivePorts ports) {
  auto tap = audio.start_with_tap(true, true, true, config.session_id);
  if (!tap) return nullptr;
  std::shared_ptr<LiveDictationSession> s(new LiveDictationSession());
  s->cancelled_ = std::make_shared<std::atomic<bool>>(false);
  s->processed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->queue_ = std::make_shared<SegmentQueue>();
  s->outcome_ = std::make_shared<Outcome>(Outcome{std::move(config), std::move(ports), std::nullopt, false});
  try {
    s->worker_ = std::thread([outcome = s->outcome_, tap = std::move(*tap), cancelled = s->cancelled_,
                              processed = s->processed_, queue = s->queue_]() mutable {
      set_thread_name("quor-live-dictation");
      // An exception that left the thread function would terminate the process. The flag makes
      // join recover from the queue instead.
      try {
        outcome->result = run_live_worker(outcome->config, outcome->ports, std::move(tap), cancelled, processed, queue);
      } catch (const std::exception& e) {
        spdlog::error("[local-live] worker ended abnormally: {}", e.what());
        outcome->failed = true;
      } catch (...) {
        outcome->failed = true;
      }
    });
  } catch (const std::system_error& e) {
    spdlog::error("[local-live] failed to start worker error={}", e.what());
    // Recording is already running at this point, so it is stopped and the captured audio
    // discarded before the start is reported as failed.
    audio.disarm();
    (void)audio.take_capture_with_status();
    return nullptr;
  }
  return s;
}

// Destroying a joinable thread would terminate the process. The worker is cancelled and detached,
// so the destructor does not wait for a decode; the thread holds its own references to what it
// shares with the session.
LiveDictationSession::~LiveDictationSession() {
  if (worker_.joinable()) {
    cancel();
    worker_.detach();
  }
}

// Compares the recording time with the audio worked off. At 200 s elapsed and 60 s processed the
// worker is 140 s behind, over the limit of 120, and the flag is set. It stays set even if the
// worker catches up.
bool LiveDictationSession::check_backlog(Clock::Duration elapsed) {
  const auto processed = seconds(static_cast<double>(processed_->load(std::memory_order_acquire)) / kRate);
  if (elapsed < processed) return fell_behind_.load(std::memory_order_acquire);
  if (elapsed - processed > std::chrono::seconds(120)) fell_behind_.store(true, std::memory_order_seq_cst);
  return fell_behind_.load(std::memory_order_acquire);
}

// Meant to be called once, as the result is moved out. If the worker died, the queue it shared is
// recovered here on the calling thread, unless the dictation was cancelled.
LiveDictationResult LiveDictationSession::join() {
  if (worker_.joinable()) worker_.join();
  const bool cancelled = cancelled_->load(std::memory_order_acquire);
  if (!outcome_->failed && outcome_->result) {
    LiveDictationResult r = std::move(*outcome_->result);
    outcome_->result.reset();
    r.fell_behind = fell_behind_.load(std::memory_order_acquire);
    return r;
  }
  spdlog::error("[local-live] worker stopped unexpectedly; recovering its queue reason=worker_failed");
  const auto& config = outcome_->config;
  std::string model_id = config.spec && config.spec->backend ? config.spec->backend->model_id() : std::string();
  RecoveryReport report;
  if (!cancelled) report = recover_pending_segments(*queue_, config, outcome_->ports, model_id);
  // The worker's own sample count is gone with it, so the length is summed from the queued
  // segments and leaves out the silence between them.
  std::uint64_t samples = 0;
  {
    std::lock_guard lk(queue_->mu);
    for (const auto& s : queue_->segments) {
      samples += s.sample_count;
      if (!cancelled && unfinished(s.state)) report.incomplete = true;
    }
  }
  LiveDictationResult r = result_from_queue(*queue_, config, std::move(model_id), report, (samples + kRate - 1) / kRate,
                                            cancelled, false, true);
  r.fell_behind = fell_behind_.load(std::memory_order_acquire);
  return r;
}

// ---- the application's ports ------------------------------------------------------------

LivePorts app_live_ports(shell::AppHandle& app, std::shared_ptr<AppState> state) {
  // The callbacks keep a plain pointer to the app, which must outlive them, but share ownership of
  // the state, so a detached worker can still use it.
  shell::AppHandle* handle = &app;
  LivePorts p;
  p.segment_inserted = [handle](const SegmentInsertedPayload& e) {
    (void)handle->emit_ordered(kSegmentInsertedEvent, e.to_json());
  };
  p.copy_to_clipboard = [](const std::string& text) { return paste::copy_text(text); };
  p.paste_if_frontmost = [](const std::string& text, std::int32_t pid, const std::atomic<bool>& cancel) {
    // The paste checks its own ports: without XTEST or a clipboard it fails,
    // and the session keeps the segments for the clipboard at stop.
    auto platform = paste::installed_platform();
    if (!platform)
      return paste::FrontmostPasteResult{paste::FrontmostPasteResult::Kind::Failed, paste::kPasteEventsMissing};
    return paste::paste_text_if_frontmost(*platform, text, pid, cancel);
  };
  p.run_pipeline = [handle, state](const dictation_pipeline::PipelineRequest& request,
                                   const dictation_pipeline::LiveTextContext& context) {
    dictation_pipeline::AppPipelineHost host(*handle, state);
    return dictation_pipeline::run_text_pipeline(host, *state, request, context);
  };
  p.record_paste_health = [handle, state](const diagnostics::PasteHealth& health) {
    if (auto& record = dictation_pipeline::output_hooks().record_paste_health) record(*handle, *state, health);
  };
  p.closing_period_applies = [state](const LiveDictationConfig& config) {
    const auto profile = dictation_pipeline::formatting_profile_for(*state, config.target_app);
    // A known profile other than Formal rules the period out; having no profile does not. After
    // that, either cleanup is on, or post-processing applies with a mode and a language whose
    // family is known.
    if (profile && *profile != FormattingProfile::Formal) return false;
    const auto& settings = config.spec->text_settings;
    if (settings.cleanup_enabled) return true;
    const auto options = dictation_pipeline::post_process_options(*state, settings);
    return options.applies && options.mode != PostProcessMode::Off &&
           text::language_family_from_code(config.spec->language).has_value();
  };
  p.end_for_worker_failure = [handle](std::uint64_t session_id) {
    end_background(*handle, session_id, BackgroundEndReason::WorkerFailed);
  };
  p.begin_synthetic_input = [state]() -> std::shared_ptr<void> {
    // The pointer to void still destroys the real object, so dropping the last reference ends the
    // guard.
    return std::make_shared<SyntheticInput>(begin_synthetic_input(*state));
  };
  return p;
}

}  // namespace quor::dictation
