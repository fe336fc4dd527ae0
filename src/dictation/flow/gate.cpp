/*
 * Measures how loud a recording is and decides whether it goes on to transcription. Samples are
 * cut into 320-sample frames, each reduced to energy and peak, and from these come the count of
 * active frames and the overall rms and peak that the verdict compares with the thresholds.
 * FrameStats does the same sums step by step for callers that receive audio in chunks. Phrase
 * normalisation and the rounding of samples to seconds stand apart and share no state with the
 * gate.
 */
#include "dictation/flow/gate.h"

#include <cmath>

#include <fmt/format.h>

#include "core/util/utf8.h"

namespace quor::dictation {

std::string_view debug_name(CaptureVerdict v) {
  switch (v) {
    case CaptureVerdict::Transcribe:
      return "Transcribe";
    case CaptureVerdict::BelowEnergyGate:
      return "BelowEnergyGate";
    case CaptureVerdict::TooFewActiveFrames:
      return "TooFewActiveFrames";
  }
  return "Transcribe";
}

namespace {
struct Frame {
  float sum_squares = 0.0f;
  float peak = 0.0f;
  bool peak_nan = false;
};

Frame measure(std::span<const float> frame) {
  Frame f;
  for (float x : frame) {
    f.sum_squares += x * x;
    const float a = std::fabs(x);
    // A NaN fails the comparison below and would leave the peak untouched, so it is remembered in
    // a flag that makes the frame active.
    if (std::isnan(a)) f.peak_nan = true;
    if (a > f.peak) f.peak = a;
  }
  return f;
}

bool is_active(const Frame& f, std::size_t len) {
  if (f.peak_nan) return true;
  const float rms = std::sqrt(f.sum_squares / static_cast<float>(len));
  return rms >= kRmsThreshold || f.peak >= kPeakThreshold;
}
}  // namespace

bool frame_active(std::span<const float> frame) {
  if (frame.empty()) return false;
  return is_active(measure(frame), frame.size());
}

// Frames start afresh with each call: a chunk of 700 samples gives frames of 320, 320 and 60, and
// the short one is judged by its own length. Chunks that are not multiples of 320 therefore change
// the active count, but not the rms.
void FrameStats::add(std::span<const float> chunk) {
  for (std::size_t at = 0; at < chunk.size(); at += kFrameSamples) {
    auto frame = chunk.subspan(at, std::min(kFrameSamples, chunk.size() - at));
    const Frame f = measure(frame);
    if (is_active(f, frame.size())) ++active_frames;
    if (f.peak > peak) peak = f.peak;
  }
  // The energy in double: a 30-minute recording sums tens of millions of squares.
  double s = 0.0;
  for (float x : chunk) s += static_cast<double>(x) * x;
  sum_squares += s;
  samples += chunk.size();
}

float FrameStats::rms() const {
  if (samples == 0) return 0.0f;
  return static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples)));
}

std::span<const float> analysed_part(std::span<const float> samples, bool cue_enabled) {
  if (!cue_enabled) return samples;
  if (samples.size() <= kCueSkipSamples) return {};
  return samples.subspan(kCueSkipSamples);
}

GateStats gate_stats(std::span<const float> samples, bool cue_enabled) {
  GateStats g;
  g.raw_samples = samples.size();
  auto part = analysed_part(samples, cue_enabled);
  g.analysis_samples = part.size();
  float total = 0.0f;
  for (std::size_t at = 0; at < part.size(); at += kFrameSamples) {
    auto frame = part.subspan(at, std::min(kFrameSamples, part.size() - at));
    const Frame f = measure(frame);
    total += f.sum_squares;
    if (is_active(f, frame.size())) ++g.active_frames;
    if (f.peak > g.peak) g.peak = f.peak;
  }
  if (!part.empty()) g.rms = std::sqrt(total / static_cast<float>(part.size()));
  return g;
}

CaptureVerdict verdict_for(std::uint64_t active_frames, float rms, float peak, bool cue_enabled) {
  // Both values must be low: an rms of 0.003 with a peak of 0.05 still passes. An empty analysed
  // part has zero for both and is rejected here.
  if (rms < kRmsThreshold && peak < kPeakThreshold) return CaptureVerdict::BelowEnergyGate;
  if (cue_enabled && active_frames < kMinActiveFramesWithCue) return CaptureVerdict::TooFewActiveFrames;
  return CaptureVerdict::Transcribe;
}

std::string CaptureGateLog::to_string() const {
  return fmt::format(
      "[hotkey] capture gate: verdict={} cue_enabled={} raw_samples={} analysis_samples={} rms={:.6f} peak={:.6f} "
      "active_frames={}",
      debug_name(verdict), cue_enabled, raw_samples, analysis_samples, rms, peak, active_frames);
}

namespace {
bool ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
}  // namespace

std::string normalize_phrase(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // One word: a maximal run of characters that are not white space.
    std::size_t start = i;
    std::size_t j = i;
    while (j < text.size()) {
      // Decode on a copy of the position, so that the white space ending the word is left for the
      // skip loop.
      std::size_t k = j;
      if (utf8::is_white_space(utf8::next(text, k))) break;
      j = k;
    }
    std::string_view word = text.substr(start, j - start);
    while (!word.empty() && ascii_punct(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && ascii_punct(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (!word.empty()) {
      if (!out.empty()) out += ' ';
      // Only A to Z change; bytes of multi-byte characters pass through. Marks inside a word stay,
      // so "Don't!" becomes "don't".
      for (char c : word) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Skip the white space after it.
    i = j;
    while (i < text.size()) {
      std::size_t k = i;
      if (!utf8::is_white_space(utf8::next(text, k))) break;
      i = k;
    }
  }
  return out;
}

// 16000 samples give 1, 16001 give 2, and 0 gives 0.
std::uint64_t audio_seconds(std::uint64_t samples) { return (samples + 15999) / 16000; }

}  // namespace quor::dictation
