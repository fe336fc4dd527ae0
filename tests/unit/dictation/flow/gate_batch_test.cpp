// The capture gate, the dictionary prompt and the batch worker's chunking,
// backlog and decode loop, without threads of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "dictation/flow/batch.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/snapshot.h"
#include "speech/audio/audio_state.h"

namespace quor::dictation {
namespace {

// At 0.2 rad a sample, a 320-sample frame holds about ten periods, so each whole frame peaks close
// to amp.
std::vector<float> tone(std::size_t n, float amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(static_cast<float>(i) * 0.2f);
  return v;
}

TEST(CaptureGate, VerdictsAndMessagesThresholds) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool cue;
    CaptureVerdict verdict;
    std::uint64_t analysed;
  };
  // One loud frame after the cue skip: enough energy, too few frames.
  std::vector<float> one_frame(8000, 0.0f);
  // Starts exactly where the cue skip of 120 ms (1920 samples) ends, so the burst fills one
  // analysed frame instead of being split over two. The same samples are transcribed when the cue
  // is off, as the minimum number of frames applies with the cue.
  for (std::size_t i = 1920; i < 1920 + 320; ++i) one_frame[i] = 0.5f;
  // A loud start cue inside the first 120 ms is not analysed.
  std::vector<float> cue_click(8000, 0.0f);
  // Ends at 1900, inside the skipped 1920 samples, so what is left to analyse is 6080 zeros.
  for (std::size_t i = 0; i < 1900; ++i) cue_click[i] = 0.9f;
  std::vector<Case> cases = {
      {"short recording with cue", tone(1920, 0.5f), true, CaptureVerdict::BelowEnergyGate, 0},
      {"half a second of silence", std::vector<float>(8000, 0.001f), true, CaptureVerdict::BelowEnergyGate, 6080},
      {"one active frame with cue", one_frame, true, CaptureVerdict::TooFewActiveFrames, 6080},
      {"one active frame without cue", one_frame, false, CaptureVerdict::Transcribe, 8000},
      {"cue click alone", cue_click, true, CaptureVerdict::BelowEnergyGate, 6080},
      {"speech", tone(16000, 0.3f), true, CaptureVerdict::Transcribe, 14080},
  };
  for (const auto& c : cases) {
    GateStats g = gate_stats(c.samples, c.cue);
    EXPECT_EQ(verdict_for(g.active_frames, g.rms, g.peak, c.cue), c.verdict) << c.name;
    EXPECT_EQ(g.analysis_samples, c.analysed) << c.name;
    EXPECT_EQ(g.raw_samples, c.samples.size()) << c.name;
  }
  // A frame whose peak is not a number counts as active.
  EXPECT_TRUE(frame_active(std::vector<float>{0.0f, std::nanf("")}));
}

TEST(CaptureGate, LogLineAndPhraseNormalisation) {
  // The floats are printed with six decimals, so 0.0123456 appears rounded as 0.012346.
  CaptureGateLog log{1, 0.0123456f, 0.5f, 8000, 6080, CaptureVerdict::TooFewActiveFrames, true};
  EXPECT_EQ(log.to_string(),
            "[hotkey] capture gate: verdict=TooFewActiveFrames cue_enabled=true raw_samples=8000 "
            "analysis_samples=6080 rms=0.012346 peak=0.500000 active_frames=1");
  // Case is folded, a no-break space becomes a plain one, and spaces and punctuation are stripped
  // at the ends but kept inside, as in "don't". Punctuation alone gives an empty phrase.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"Thank you.", "thank you"}, {"  \"You!\"  ", "you"}, {"Thank\u00a0you...", "thank you"},
               {"... !!", ""},              {"Don't STOP", "don't stop"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_phrase(c.in), c.out) << c.in;
  // Any begun second counts whole: one sample past 16000 already makes 2.
  EXPECT_EQ(audio_seconds(0), 0u);
  EXPECT_EQ(audio_seconds(16000), 1u);
  EXPECT_EQ(audio_seconds(16001), 2u);
}

TEST(DictionaryPrompt, StopsAtTheWordThatPassesFourHundredCharacters) {
  std::vector<std::string> words(300, "abcdefghi");
  auto prompt = build_dictionary_prompt(words);
  ASSERT_TRUE(prompt);
  // A 37th word would make 37 * 9 + 36 * 2 = 405 characters, past the limit of 400.
  EXPECT_EQ(prompt->size(), 394u);  // 36 words and 35 separators
  EXPECT_EQ(std::count(prompt->begin(), prompt->end(), ','), 35);
  EXPECT_FALSE(build_dictionary_prompt({}));
  // Characters, not bytes: 200 two-byte letters are 200 characters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  // The second wide word would make 402 characters and ends the prompt. The "x" after it would
  // still fit, but is not taken: building stops at the first word too many instead of skipping it.
  EXPECT_EQ(build_dictionary_prompt({wide, wide, "x"}), wide);
}

TEST(BatchChunks, CutAtTheQuietestWindowBetweenFifteenAndTwentyFiveSeconds) {
  // Equal energy everywhere: the last candidate wins the tie.
  std::vector<float> flat(400'000, 0.1f);
  // The buffer has 1250 blocks of 320 samples. A window of 15 blocks centred on 1242 reaches up to
  // block 1249, so this is the last centre whose whole window fits.
  EXPECT_EQ(quietest_cut_block(flat), 1242u);
  // A silent 300 ms centred at 18 s (block 900).
  std::vector<float> dip = flat;
  // Blocks 893 to 907, fifteen in all; block 900 starts at sample 288000, which is 18 s.
  for (std::size_t i = (900 - 7) * 320; i < (900 + 8) * 320; ++i) dip[i] = 0.0f;
  EXPECT_EQ(quietest_cut_block(dip), 900u);

  auto make = [](std::uint64_t skip) {
    return Intake{std::move(audio::StreamingResampler::create(16000, 16000).value()), {}, skip, 0};
  };
  ChunkQueue queue;
  Intake intake = make(0);
  std::vector<float> almost(398'400, 0.1f);  // 24.9 s
  intake.push_resampled(almost, queue);
  EXPECT_TRUE(queue.empty());
  std::vector<float> more = dip;
  // Just the first 1600 samples remain, long before the dip, so this is plain 0.1 again. It brings
  // the buffer to exactly 400'000 samples, the length at which a cut is made.
  more.resize(1600, 0.1f);
  intake.push_resampled(more, queue);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].size(), 1242u * 320);
  EXPECT_EQ(intake.buffer.size(), 400'000u - 1242 * 320);

  // With the cue on, the first 1920 samples never reach a chunk but count.
  Intake cue = make(kCueSkipSamples);
  // The skip runs across pushes: it swallows all 1000 samples of a and 920 of b, which leaves 1080
  // of b.
  std::vector<float> a(1000, 1.0f), b(2000, 0.5f);
  cue.push_resampled(a, queue);
  cue.push_resampled(b, queue);
  EXPECT_EQ(cue.total, 3000u);
  ASSERT_EQ(cue.buffer.size(), 1080u);
  EXPECT_EQ(cue.buffer.front(), 0.5f);
}

class Worker : public ::testing::Test {
 protected:
  // Chunks can be queued before the worker runs, which is how most tests here use it: feed
  // everything, then call run.
  void feed(std::vector<float> samples) { (void)tx.send(audio::AudioChunk(std::move(samples))); }
  BatchDictationResult run(bool cue) {
    // Closed before the worker starts, so it drains what is queued, flushes the rest and returns
    // on the test's own thread.
    tx.close();
    return run_worker(rx, 16000, cue, cancel, processed, decode, [this] { ++ended; });
  }
  std::pair<audio::TapSender, audio::TapReceiver> ch = audio::make_channel<audio::AudioChunk>(0);
  // References into ch, which therefore has to be declared before them.
  audio::TapSender& tx = ch.first;
  audio::TapReceiver& rx = ch.second;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> processed{0};
  // Read by the producer threads while the worker counts it.
  std::atomic<int> decodes{0};
  int ended = 0;
  std::vector<Result<std::pair<std::string, std::string>>> answers;
  ChunkDecoder decode = [this](const std::vector<float>&) -> Result<std::pair<std::string, std::string>> {
    // A decode beyond the scripted answers makes at() throw, and the worker counts that as a
    // failed chunk. An unexpected extra decode thus shows in failed_chunks, not as a crash.
    auto a = answers.at(static_cast<std::size_t>(decodes++));
    return a;
  };
};

TEST_F(Worker, DecodesEachCutChunkAndJoinsTheirTexts) {
  answers = {std::make_pair(std::string("small"), std::string(" one ")), std::make_pair(std::string("small"), std::string("two"))};
  feed(std::vector<float>(30 * 16000, 0.2f));  // one cut at 24.84 s, the rest at the flush
  BatchDictationResult r = run(false);
  EXPECT_EQ(r.text, "one two");
  EXPECT_EQ(r.model, "small");
  EXPECT_EQ(r.decoded_chunks, 2u);
  EXPECT_EQ(r.raw_samples, 480'000u);
  EXPECT_EQ(r.analysis_samples, 480'000u);
  EXPECT_EQ(processed.load(), 480'000u);
  EXPECT_NEAR(r.rms, 0.2f, 1e-5);
  EXPECT_EQ(ended, 0);
}

TEST_F(Worker, SilentChunksAreNeverDecoded) {
  feed(std::vector<float>(30 * 16000, 0.001f));
  BatchDictationResult r = run(true);
  EXPECT_EQ(decodes.load(), 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.raw_samples, 480'000u);
  // The skipped cue samples are missing from the analysis but still counted as raw.
  EXPECT_EQ(r.analysis_samples, 480'000u - kCueSkipSamples);
  EXPECT_EQ(verdict_for(r.active_frames, r.rms, r.peak, true), CaptureVerdict::BelowEnergyGate);
}

TEST_F(Worker, AFailedChunkIsCountedAndEndsTheDictationOnceWhileRecording) {
  answers = {err("transcription_failed"), err("transcription_failed")};
  // Failures while the tap is still open: the first one asks to end the dictation.
  std::thread producer([this] {
    // 26 s is enough for one cut at 24.84 s, so the first decode fails while the tap is open. The
    // remaining 1.16 s and the second feed are decoded at the flush.
    feed(std::vector<float>(26 * 16000, 0.2f));
    while (decodes < 1) std::this_thread::yield();
    feed(std::vector<float>(16000, 0.2f));
  });
  std::thread closer([this, &producer] {
    producer.join();
    while (decodes < 1) std::this_thread::yield();
    tx.close();
  });
  // Called directly because run would close the tap first, and a failure after that does not ask
  // to end the dictation.
  BatchDictationResult r = run_worker(rx, 16000, false, cancel, processed, decode, [this] { ++ended; });
  closer.join();
  EXPECT_EQ(r.failed_chunks, 2u);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(ended, 1);
}

TEST_F(Worker, CancelDuringADecodeThrowsItsResultAway) {
  decode = [this](const std::vector<float>&) -> Result<std::pair<std::string, std::string>> {
    // Cancelled from inside the decode, so the worker finds out after it already has a text in
    // hand. The whole result comes back blank, raw_samples included.
    cancel.store(true);
    return std::make_pair(std::string("small"), std::string("lost"));
  };
  feed(std::vector<float>(16000, 0.2f));
  BatchDictationResult r = run(false);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.raw_samples, 0u);
}

TEST_F(Worker, ADecodeThatThrowsCountsAsAFailedChunk) {
  // An int is no std::exception, so a handler for that type alone would let it through.
  decode = [](const std::vector<float>&) -> Result<std::pair<std::string, std::string>> { throw 1; };
  feed(std::vector<float>(16000, 0.2f));
  BatchDictationResult r = run(false);
  EXPECT_EQ(r.failed_chunks, 1u);
  EXPECT_EQ(ended, 0);  // the tap was closed already
}

}  // namespace
}  // namespace quor::dictation
