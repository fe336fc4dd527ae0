#include "dictation/flow/live_segmenter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quor::dictation {
namespace {

constexpr std::size_t kF = 320;
constexpr float kSpeech = 0.1f;
constexpr float kQuiet = 0.0001f;

// Frames of a constant level: rms and peak are both that level.
std::vector<float> frames(std::size_t n, float level) { return std::vector<float>(n * kF, level); }

std::vector<LiveSegment> feed(LiveSegmenter& s, std::size_t n, float level) {
  std::vector<LiveSegment> out;
  // One frame at a time, as the live worker hands them over.
  for (std::size_t i = 0; i < n; ++i) {
    auto got = s.push(frames(1, level));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(LiveSegmenter, NoiseFloorAndWarmUp) {
  // The first ten frames know no floor: only the peak makes speech.
  {
    LiveSegmenter s(live_segmenter_config(""));
    feed(s, 9, 0.02f);
    EXPECT_FALSE(s.in_speech());
    feed(s, 1, 0.05f);
    EXPECT_TRUE(s.in_speech());
  }
  {
    LiveSegmenter s(live_segmenter_config(""));
    feed(s, 5, 0.02f);  // above 0.003, but still in the warm-up
    EXPECT_FALSE(s.in_speech());
  }
  // A quiet room: after the warm-up the floor's lower bound 0.003 applies.
  {
    LiveSegmenter s(live_segmenter_config(""));
    feed(s, 10, kQuiet);
    feed(s, 1, 0.0029f);
    EXPECT_FALSE(s.in_speech());
    feed(s, 1, 0.0031f);
    EXPECT_TRUE(s.in_speech());
  }
  // Steady noise at 0.01: the floor is 0.01, the threshold 0.03, so the
  // noise itself is never speech.
  for (auto [level, speech] : std::vector<std::pair<float, bool>>{{0.01f, false}, {0.029f, false}, {0.031f, true}}) {
    LiveSegmenter s(live_segmenter_config(""));
    EXPECT_TRUE(feed(s, 200, 0.01f).empty());
    EXPECT_FALSE(s.in_speech());
    feed(s, 1, level);
    EXPECT_EQ(s.in_speech(), speech) << level;
  }
}

TEST(LiveSegmenter, ShortSpeechWaitsTwoSecondsAndKeepsTheRolls) {
  LiveSegmenter s(live_segmenter_config(""));
  feed(s, 30, kQuiet);       // 600 ms; only the last 200 ms stay
  feed(s, 40, kSpeech);      // 0.8 s of speech: short
  EXPECT_TRUE(feed(s, 75, kQuiet).empty());  // 1.5 s of silence: no cut yet
  EXPECT_FALSE(s.take_pause_candidate()) << "short speech offers no candidate";
  auto cut = feed(s, 25, kQuiet);            // 2.0 s
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].cut, SegmentCut::Pause);
  EXPECT_EQ(cut[0].start_sample, 20u * kF);  // 200 ms before the speech
  EXPECT_EQ(cut[0].end_sample, 70u * kF);    // just past the last speech frame
  EXPECT_EQ(cut[0].samples.size(), 60u * kF);  // 200 ms after it
  EXPECT_EQ(cut[0].samples[9 * kF], kQuiet);
  EXPECT_EQ(cut[0].samples[10 * kF], kSpeech);
  EXPECT_FALSE(s.in_speech());
  // The rest of the silence stays, trimmed to 200 ms: the next segment
  // starts 200 ms before its speech again.
  feed(s, 60, kSpeech);
  auto fin = s.finish();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->start_sample, (30u + 40 + 100 - 10) * kF);
}

TEST(LiveSegmenter, CandidateAtHalfASecondIsOfferedOnceAndCutAtEightHundred) {
  LiveSegmenter s(live_segmenter_config(""));
  feed(s, 10, kQuiet);
  feed(s, 60, kSpeech);  // 1.2 s
  feed(s, 24, kQuiet);
  EXPECT_FALSE(s.take_pause_candidate()) << "480 ms is not a pause yet";
  feed(s, 1, kQuiet);  // 500 ms
  auto candidate = s.take_pause_candidate();
  ASSERT_TRUE(candidate);
  EXPECT_FALSE(s.take_pause_candidate());
  EXPECT_TRUE(feed(s, 5, kQuiet).empty());
  EXPECT_FALSE(s.take_pause_candidate()) << "offered once per pause";
  auto cut = feed(s, 10, kQuiet);  // 800 ms
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].start_sample, candidate->start_sample);
  EXPECT_EQ(cut[0].end_sample, candidate->end_sample);
  EXPECT_EQ(cut[0].samples, candidate->samples);
  EXPECT_EQ(cut[0].cut, SegmentCut::Pause);
  // Speech that resumes during the pause withdraws nothing but allows a new
  // candidate for the new pause.
  feed(s, 60, kSpeech);
  feed(s, 25, kQuiet);
  EXPECT_TRUE(s.take_pause_candidate());
}

TEST(LiveSegmenter, LongSpeechIsCutAtTheQuietestFrameOfTheLastSecondAndAHalf) {
  struct Case {
    const char* model;
    std::size_t max_frames;
    std::size_t quiet_at;  // frame index of the one softer frame
  };
  for (const Case c : {Case{"small", 400, 350}, Case{"large-v3-turbo", 384, 320}, Case{"parakeet-tdt-v3-int8", 500, 450}}) {
    LiveSegmenter s(live_segmenter_config(c.model));
    feed(s, 10, kQuiet);
    std::vector<LiveSegment> cuts;
    std::size_t fed = 10;
    // A softer frame before the search window must not be chosen.
    feed(s, 100, kSpeech);
    fed += 100;
    feed(s, 1, 0.041f);
    ++fed;
    while (fed < c.max_frames) {
      auto got = feed(s, 1, fed == c.quiet_at ? 0.06f : kSpeech);
      cuts.insert(cuts.end(), got.begin(), got.end());
      ++fed;
    }
    ASSERT_EQ(cuts.size(), 1u) << c.model;
    EXPECT_EQ(cuts[0].cut, SegmentCut::MaxLength);
    EXPECT_EQ(cuts[0].start_sample, 0u);
    EXPECT_EQ(cuts[0].end_sample, c.quiet_at * kF) << c.model;
    EXPECT_EQ(cuts[0].samples.size(), c.quiet_at * kF);
    // The speech after the cut is the next open segment.
    EXPECT_TRUE(s.in_speech());
    auto fin = s.finish();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->start_sample, c.quiet_at * kF);
    EXPECT_EQ(fin->cut, SegmentCut::Final);
  }
}

TEST(LiveSegmenter, FinishTakesThePartialFrameOnlyInSpeech) {
  LiveSegmenter idle(live_segmenter_config(""));
  feed(idle, 20, kQuiet);
  EXPECT_FALSE(idle.finish());

  LiveSegmenter s(live_segmenter_config(""));
  feed(s, 20, kQuiet);
  feed(s, 30, kSpeech);
  feed(s, 5, kQuiet);
  s.push(std::vector<float>(100, kQuiet));  // not a whole frame
  auto fin = s.finish();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->cut, SegmentCut::Final);
  EXPECT_EQ(fin->start_sample, 10u * kF);
  EXPECT_EQ(fin->end_sample, 50u * kF);
  EXPECT_EQ(fin->samples.size(), 45u * kF + 100);
  EXPECT_FALSE(s.in_speech());
  EXPECT_FALSE(s.finish());
  // Positions go on counting from where the old buffer ended.
  feed(s, 1, kSpeech);
  auto next = s.finish();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->start_sample, 55u * kF + 100);
}

}  // namespace
}  // namespace quor::dictation
