#pragma once
// The capture gate: whether a recording holds enough speech to be worth
// transcribing. Every speech decision works on 20 ms frames of 320 samples at
// 16 kHz. The start cue is picked up by the microphone, so with cues on the
// first 120 ms are not analysed and a single loud frame (the cue's own click)
// is not speech.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor::dictation {

inline constexpr std::size_t kFrameSamples = 320;
inline constexpr float kRmsThreshold = 0.005f;
inline constexpr float kPeakThreshold = 0.04f;
inline constexpr std::size_t kCueSkipSamples = 1920;
inline constexpr std::uint64_t kMinActiveFramesWithCue = 2;
// Below this many raw samples (0.4 s) a rejected recording ends silently.
inline constexpr std::uint64_t kMinSamplesForNoSpeechMessage = 6400;

enum class CaptureVerdict : std::uint8_t { Transcribe = 0, BelowEnergyGate = 1, TooFewActiveFrames = 2 };
std::string_view debug_name(CaptureVerdict v);

// Energy of a run of samples, accumulated frame by frame.
struct FrameStats {
  std::uint64_t active_frames = 0;
  std::uint64_t samples = 0;
  double sum_squares = 0.0;
  float peak = 0.0f;

  // Adds whole frames of `samples` (the last one may be shorter).
  void add(std::span<const float> samples);
  float rms() const;
};

// A frame is active when its rms or its peak reaches the threshold; a peak
// that is not a number counts as active.
bool frame_active(std::span<const float> frame);

struct GateStats {
  std::uint64_t active_frames = 0;
  float rms = 0.0f;
  float peak = 0.0f;
  std::uint64_t raw_samples = 0;
  std::uint64_t analysis_samples = 0;
};

// The part of a recording the gate looks at: all of it, or with cues on
// everything after the first 1920 samples (nothing when it is not longer).
std::span<const float> analysed_part(std::span<const float> samples, bool cue_enabled);
GateStats gate_stats(std::span<const float> samples, bool cue_enabled);
CaptureVerdict verdict_for(std::uint64_t active_frames, float rms, float peak, bool cue_enabled);

struct CaptureGateLog {
  std::uint64_t active_frames = 0;
  float rms = 0.0f;
  float peak = 0.0f;
  std::uint64_t raw_samples = 0;
  std::uint64_t analysis_samples = 0;
  CaptureVerdict verdict = CaptureVerdict::Transcribe;
  bool cue_enabled = false;
  std::string to_string() const;
};

// Words split at white space, ASCII punctuation trimmed from their ends,
// empty ones dropped, joined by single spaces, ASCII lower-cased: the form in
// which "Thank you." from a cue alone is recognised.
std::string normalize_phrase(std::string_view text);

// Samples / 16000 rounded up.
std::uint64_t audio_seconds(std::uint64_t samples);

}  // namespace quor::dictation
