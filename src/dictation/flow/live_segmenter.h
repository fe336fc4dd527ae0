#pragma once
// Live dictation cuts the 16 kHz recording into utterances while the user
// speaks: an energy detector over 20 ms frames with a noise floor that adapts
// to the room, cutting at a pause that is long enough for the speech before
// it, or at the quietest frame once a segment grows too long. During a
// shorter pause it offers the segment as a candidate, so that its decode can
// start before the cut is certain.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quor::dictation {

struct SegmenterConfig {
  std::uint64_t min_pause_ms = 500;
  std::uint64_t long_pause_ms = 800;
  std::uint64_t short_pause_ms = 2000;
  std::uint64_t long_speech_ms = 1000;
  std::uint64_t max_segment_ms = 8000;
  std::uint64_t cut_search_ms = 1500;
  std::uint64_t pre_roll_ms = 200;
  std::uint64_t post_roll_ms = 200;
  std::uint64_t noise_window_ms = 2000;
  std::uint64_t noise_warmup_ms = 200;
  float noise_multiplier = 3.0f;
  float min_rms_threshold = 0.003f;
  float peak_threshold = 0.04f;
};

// What the live worker gives the segmenter; only the longest segment depends
// on the loaded model (its id compared exactly).
SegmenterConfig live_segmenter_config(std::string_view model_id);

enum class SegmentCut : std::uint8_t { Pause = 0, MaxLength = 1, Final = 2 };

struct LiveSegment {
  std::vector<float> samples;
  std::uint64_t start_sample = 0;  // since the segmenter was created
  std::uint64_t end_sample = 0;    // past the last speech frame; the cut for MaxLength
  SegmentCut cut = SegmentCut::Pause;
};

struct FrameStat {
  float rms = 0.0f;
  bool speech = false;
};

class LiveSegmenter {
 public:
  explicit LiveSegmenter(SegmenterConfig config);

  // The segments these samples finish, in order.
  std::vector<LiveSegment> push(std::span<const float> samples);
  // The open segment as it would be cut now, during a pause of 500 to 800 ms
  // after at least 1 s of speech; offered once per pause. The buffer is kept.
  std::optional<LiveSegment> take_pause_candidate();
  // The rest of the open segment at the end of the recording; resets.
  std::optional<LiveSegment> finish();

  bool in_speech() const { return in_speech_; }

 private:
  struct Settings {
    std::size_t min_pause, long_pause, short_pause, long_speech, max_segment, cut_search, pre_roll, post_roll,
        noise_window, noise_warmup;
    float noise_multiplier, min_rms, peak;
  };
  bool classify(const float* frame);
  void trim_idle();
  LiveSegment emit(std::size_t first, std::size_t end, std::uint64_t end_sample, SegmentCut cut);

  Settings s_;
  bool in_speech_ = false;
  std::size_t speech_start_ = 0;
  std::size_t last_speech_ = 0;
  bool candidate_offered_ = false;
  std::uint64_t candidate_end_ = 0;
  std::vector<float> buffer_;
  std::vector<FrameStat> frames_;
  std::deque<float> noise_;
  std::uint64_t base_ = 0;
};

}  // namespace quor::dictation
