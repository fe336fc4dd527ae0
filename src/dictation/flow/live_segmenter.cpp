/*
 * Turns a stream of samples into speech segments by classifying 320-sample frames and tracking
 * where speech began and was last heard. push appends to buffer_, classifies whole frames into
 * frames_ and lets emit cut from the front; take_pause_candidate copies without removing, and
 * finish takes what is left. frames_[k] describes the samples from buffer_[k * kFrame], and base_
 * is the stream position of buffer_[0], so the three must move together. Frame indices count from
 * the front of the buffer and go stale after a trim or a cut.
 */
#include "dictation/flow/live_segmenter.h"

#include <algorithm>
#include <cmath>

namespace quor::dictation {

namespace {
constexpr std::size_t kFrame = 320;

// Rounds up and gives at least one frame, so a zero duration still needs one: 500 ms gives 25
// frames, 481 ms also 25.
std::size_t frames_ceil(std::uint64_t ms) { return static_cast<std::size_t>(std::max<std::uint64_t>(1, (ms + 19) / 20)); }
// Rounds down and may give zero, which turns a pre-roll or post-roll off.
std::size_t frames_floor(std::uint64_t ms) { return static_cast<std::size_t>(ms / 20); }
}  // namespace

// Any other id keeps the default of 8000 ms, which is 400 frames; the two known ones get 384 and
// 500.
SegmenterConfig live_segmenter_config(std::string_view model_id) {
  SegmenterConfig c;
  if (model_id == "large-v3-turbo") c.max_segment_ms = 7680;
  if (model_id == "parakeet-tdt-v3-int8") c.max_segment_ms = 10000;
  return c;
}

// The long pause is raised to at least the minimum pause, so the candidate window between them can
// be empty but never inverted.
LiveSegmenter::LiveSegmenter(SegmenterConfig c)
    : s_{frames_ceil(c.min_pause_ms),
         frames_ceil(std::max(c.long_pause_ms, c.min_pause_ms)),
         frames_ceil(c.short_pause_ms),
         frames_ceil(c.long_speech_ms),
         frames_ceil(c.max_segment_ms),
         frames_ceil(c.cut_search_ms),
         frames_floor(c.pre_roll_ms),
         frames_floor(c.post_roll_ms),
         frames_ceil(c.noise_window_ms),
         frames_ceil(c.noise_warmup_ms),
         c.noise_multiplier,
         c.min_rms_threshold,
         c.peak_threshold} {}

bool LiveSegmenter::classify(const float* f) {
  double sum = 0.0;
  float peak = 0.0f;
  for (std::size_t k = 0; k < kFrame; ++k) {
    sum += static_cast<double>(f[k]) * f[k];
    peak = std::max(peak, std::fabs(f[k]));
  }
  const float rms = static_cast<float>(std::sqrt(sum / kFrame));
  bool speech = false;
  if (noise_.size() >= s_.noise_warmup) {
    // Sorts a copy, because noise_ must stay in arrival order for the oldest value to drop out.
    std::vector<float> sorted(noise_.begin(), noise_.end());
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isless(a, b); });
    // With 100 values this picks index 19. A floor of 0.002 times 3 gives a threshold of 0.006; in
    // a very quiet room min_rms takes over.
    const float floor = sorted[(sorted.size() - 1) / 5];
    speech = rms >= std::max(s_.noise_multiplier * floor, s_.min_rms);
  }
  // The peak test also works before the noise history is warm, so loud speech in the first frames
  // is not missed.
  if (!speech) speech = peak >= s_.peak;
  // Speech enters the floor's history too: the 20th percentile stays low.
  if (noise_.size() >= s_.noise_window) noise_.pop_front();
  noise_.push_back(rms);
  frames_.push_back({rms, speech});
  return speech;
}

// Keeps only the newest pre_roll frames during silence, as lead-in for the next speech and to
// bound the buffer. A partial frame at the end of buffer_ survives.
void LiveSegmenter::trim_idle() {
  if (frames_.size() <= s_.pre_roll) return;
  const std::size_t drop = frames_.size() - s_.pre_roll;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(drop));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop * kFrame));
  base_ += drop * kFrame;
}

// Frames from first up to but not including end become the segment; everything before end is
// dropped, and what follows stays for the next one.
LiveSegment LiveSegmenter::emit(std::size_t first, std::size_t end, std::uint64_t end_sample, SegmentCut cut) {
  LiveSegment seg;
  seg.samples.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(first * kFrame),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end * kFrame));
  seg.start_sample = base_ + first * kFrame;
  seg.end_sample = end_sample;
  seg.cut = cut;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(end));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end * kFrame));
  base_ += end * kFrame;
  // The remainder of a length cut may already hold speech, so the speech marks are rebuilt against
  // the new front. Otherwise the next segment would lose its beginning.
  auto first_speech = std::find_if(frames_.begin(), frames_.end(), [](const FrameStat& f) { return f.speech; });
  if (first_speech != frames_.end()) {
    auto last = std::find_if(frames_.rbegin(), frames_.rend(), [](const FrameStat& f) { return f.speech; });
    in_speech_ = true;
    speech_start_ = static_cast<std::size_t>(first_speech - frames_.begin());
    last_speech_ = frames_.size() - 1 - static_cast<std::size_t>(last - frames_.rbegin());
  } else {
    in_speech_ = false;
    trim_idle();
  }
  candidate_offered_ = false;
  return seg;
}

std::vector<LiveSegment> LiveSegmenter::push(std::span<const float> samples) {
  std::vector<LiveSegment> out;
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  while (buffer_.size() >= (frames_.size() + 1) * kFrame) {
    const std::size_t i = frames_.size();
    const bool speech = classify(buffer_.data() + i * kFrame);
    const std::size_t count = i + 1;
    if (!in_speech_) {
      if (speech) {
        in_speech_ = true;
        speech_start_ = last_speech_ = i;
      } else {
        trim_idle();
      }
      continue;
    }
    if (speech) {
      last_speech_ = i;
      candidate_offered_ = false;
    }
    const std::size_t silence = i - last_speech_;
    const std::size_t speech_len = last_speech_ - speech_start_ + 1;
    // Short speech waits longer: with the defaults, under 50 frames of speech needs 100 silent
    // frames, longer speech only 40. The speech length includes silences inside it.
    const bool pause = speech_len >= s_.long_speech ? silence >= s_.long_pause
                                                    : silence >= s_.min_pause && silence >= s_.short_pause;
    const std::size_t first = speech_start_ > s_.pre_roll ? speech_start_ - s_.pre_roll : 0;
    if (pause) {
      const std::size_t end = std::min(last_speech_ + s_.post_roll + 1, count);
      out.push_back(emit(first, end, base_ + kFrame * (last_speech_ + 1), SegmentCut::Pause));
      continue;
    }
    if (count - first >= s_.max_segment) {
      // Searches the last cut_search frames, but starts after the first speech frame so that the
      // segment keeps some speech. On equal levels the earliest frame wins, and the cut frame
      // itself opens the next segment.
      const std::size_t lo = std::max(count > s_.cut_search ? count - s_.cut_search : 0, speech_start_ + 1);
      std::size_t cut = i;
      if (lo <= i) {
        cut = lo;
        for (std::size_t k = lo + 1; k <= i; ++k)
          if (std::isless(frames_[k].rms, frames_[cut].rms)) cut = k;
      }
      out.push_back(emit(first, cut, base_ + kFrame * cut, SegmentCut::MaxLength));
    }
  }
  return out;
}

std::optional<LiveSegment> LiveSegmenter::take_pause_candidate() {
  if (!in_speech_ || frames_.empty()) return std::nullopt;
  const std::size_t silence = frames_.size() - 1 - last_speech_;
  const std::size_t speech_len = last_speech_ - speech_start_ + 1;
  if (silence < s_.min_pause || silence >= s_.long_pause || speech_len < s_.long_speech) return std::nullopt;
  const std::uint64_t end_sample = base_ + kFrame * (last_speech_ + 1);
  // The end of the last speech identifies the pause, so repeated calls during one pause offer it
  // once; new speech clears the flag.
  if (candidate_offered_ && candidate_end_ == end_sample) return std::nullopt;
  candidate_offered_ = true;
  candidate_end_ = end_sample;
  const std::size_t first = speech_start_ > s_.pre_roll ? speech_start_ - s_.pre_roll : 0;
  // With the default settings these are the same samples a later pause cut would emit, since the
  // silence already exceeds the post-roll.
  const std::size_t end = std::min(last_speech_ + s_.post_roll + 1, frames_.size());
  LiveSegment seg;
  seg.samples.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(first * kFrame),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end * kFrame));
  seg.start_sample = base_ + first * kFrame;
  seg.end_sample = end_sample;
  seg.cut = SegmentCut::Pause;
  return seg;
}

std::optional<LiveSegment> LiveSegmenter::finish() {
  if (!in_speech_) return std::nullopt;
  const std::size_t first = speech_start_ > s_.pre_roll ? speech_start_ - s_.pre_roll : 0;
  LiveSegment seg;
  // Runs to the end of the buffer, including a partial frame that was never classified, while
  // end_sample still marks the last speech.
  seg.samples.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(first * kFrame), buffer_.end());
  seg.start_sample = base_ + first * kFrame;
  seg.end_sample = base_ + kFrame * (last_speech_ + 1);
  seg.cut = SegmentCut::Final;
  // Advances past the consumed samples so that later positions still count from the segmenter's
  // creation; the noise history is kept too.
  base_ += buffer_.size();
  buffer_.clear();
  frames_.clear();
  in_speech_ = false;
  candidate_offered_ = false;
  return seg;
}

}  // namespace quor::dictation
