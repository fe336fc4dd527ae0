/*
 * These tests load small generated models through the real Transcriber and check its results, its
 * cached decode state and its load errors. Each test gets a model path from the generator helper,
 * calls load_from_path with a model id, and works on the returned object or its error text. The id
 * is independent of the file, so a tiny model can be loaded under a large model's name to get that
 * model's decode options. The failure tests write damaged copies into a scratch folder and expect
 * an error that reports both load attempts, with and without flash attention.
 */
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/transcriber/whisper_transcriber.h"
#include "support/speech_engine/tiny_whisper.h"

// whisper.cpp keeps the ggml contexts of a model whose load failed; inside
// the child a failed load is followed by the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:whisper_model_load\n"; }

namespace quor::transcriber {
namespace {

// A quiet sine with a period of about 126 samples; the same length gives the same input on each
// run.
Samples tone(std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

const TranscribeRequest kEnglish{"en", std::nullopt};

TEST(WhisperTranscriber, LoadsAndTranscribesTheGeneratedModel) {
  auto t = Transcriber::load_from_path(test::tiny_whisper_model(), "tiny");
  ASSERT_TRUE(t.ok()) << t.error();
  const Transcriber& b = **t;
  // Only a reference into the result, so t has to stay alive for as long as b is used.
  EXPECT_EQ(b.model_id(), "tiny");
  EXPECT_TRUE(b.warm_up().ok());

  auto scored = b.transcribe_scored(tone(32000), kEnglish);
  ASSERT_TRUE(scored.ok()) << scored.error();
  EXPECT_EQ(scored->text, "Hi");
  ASSERT_TRUE(scored->avg_logprob.has_value());
  // An average of log probabilities can't be above zero, whatever the model produced.
  EXPECT_LE(*scored->avg_logprob, 0.0f);

  auto plain = b.transcribe_request(tone(16000), TranscribeRequest{"en", std::string("Hello there")});
  ASSERT_TRUE(plain.ok()) << plain.error();

  auto timed = b.transcribe_timed(tone(16000), kEnglish);
  ASSERT_TRUE(timed.ok());
  // The call succeeds with an empty optional: having no word timings is an answer here, not a
  // failure.
  EXPECT_FALSE(timed->has_value());

  // No samples is valid input too: it gives empty text, and no average, since there are no tokens
  // to average over.
  auto empty = b.transcribe_scored({}, kEnglish);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->avg_logprob);

  // The explicit length of 3 keeps the zero byte inside the string; built from the literal alone
  // it would end after "e". Text that can't pass intact as a C string has to be refused before
  // decoding.
  EXPECT_EQ(b.transcribe_scored(tone(16000), TranscribeRequest{std::string("e\0n", 3), {}}).error(),
            "Invalid language");
  EXPECT_EQ(b.transcribe_scored(tone(16000), TranscribeRequest{"en", std::string("a\0b", 3)}).error(),
            "Invalid prompt");

  EXPECT_TRUE(b.prepare().ok());
  // This backend has nothing to release and says so with false, and the checks that follow confirm
  // that it stays resident and healthy.
  EXPECT_FALSE(b.release());
  EXPECT_TRUE(b.is_resident());
  EXPECT_FALSE(b.is_broken());
  EXPECT_FALSE(b.restore_cost());
}

// The model id selects the audio context and the cached state has to match it. The steps go up,
// back down and then to 0, so a state kept merely because it is large enough would fail the third
// step.
TEST(WhisperTranscriber, DecodeStateFollowsTheAudioContext) {
  auto t = Transcriber::load_from_path(test::tiny_whisper_model(), "large-v3-turbo");
  ASSERT_TRUE(t.ok()) << t.error();
  const Transcriber& b = **t;
  // No state exists before the first decode. That is an empty optional, distinct from the 0
  // expected after the last step.
  EXPECT_FALSE(b.cached_state_audio_ctx());
  struct Step {
    std::size_t samples;
    int ctx;
  } steps[] = {{122880, 768}, {122881, 1024}, {122000, 768}, {163841, 0}};
  for (const auto& s : steps) {
    auto r = b.transcribe_scored(tone(s.samples), kEnglish);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(b.cached_state_audio_ctx(), s.ctx) << s.samples;
  }
}

TEST(WhisperTranscriber, LoadFailuresCarryBothAttempts) {
  const std::string dir = test::scratch_dir("whisper-load");
  const std::string model = test::read_file(test::tiny_whisper_model());
  // Cut inside the last (largest) tensors.
  const std::string cut = dir + "/cut.bin";
  // The header and vocabulary stay intact, so the load gets as far as the tensor data before the
  // bytes run out.
  test::write_file(cut, model.substr(0, model.size() - 300000));
  auto r = Transcriber::load_from_path(cut, "tiny");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to load model: Failed to read model: model file is truncated (retry without flash attention also "
            "failed: Failed to read model: model file is truncated)");

  // An absent file fails at opening, so the text carries the system's reason without the "Failed
  // to read model" prefix.
  auto missing = Transcriber::load_from_path(dir + "/absent.bin", "tiny");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Failed to load model: Cannot open model: No such file or directory (retry without flash attention also "
            "failed: Cannot open model: No such file or directory)");

  // The file is readable but is no model. No read error exists to report, so the general message
  // appears for both attempts.
  const std::string junk = dir + "/junk.bin";
  test::write_file(junk, std::string(4096, 'j'));
  auto j = Transcriber::load_from_path(junk, "tiny");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error(), "Failed to load model: Failed to load model. (retry without flash attention also failed: "
                       "Failed to load model.)");
  std::filesystem::remove_all(dir);
}

TEST(WhisperTranscriber, AFileCutAtAnyFieldBoundaryIsTruncatedAtLoad) {
  // whisper.cpp itself takes a file that ends exactly where its first tensor
  // would begin for an empty model and loads it; the decode then crashes.
  const std::string fixtures = std::string(QUOR_BINARY_DIR) + "/fixtures";
  // The layout file lists byte offsets for the words and tensors of the generated model, which
  // lets the cuts below land on exact boundaries.
  const std::string layout_path = fixtures + "/tiny-whisper-64x1-layout.json";
  const std::string model =
      test::read_file(test::tiny_whisper_model("--layout '" + layout_path + "'", "tiny-whisper-64x1-layout.bin"));
  const auto layout = nlohmann::json::parse(test::read_file(layout_path));
  const auto& tensors = layout["tensors"];
  // Guards the index 49 used below as the last tensor; a generator that wrote another number would
  // shift the cuts.
  ASSERT_EQ(tensors.size(), 50u);
  // Several cuts fall on boundaries where the bytes so far are well formed, so the load has to
  // notice the missing rest rather than a damaged field. The other two fall inside a header and
  // one byte before the end.
  const std::vector<std::pair<const char*, std::size_t>> cuts = {
      {"between two vocabulary words", layout["words"][100].get<std::size_t>()},
      {"where the first tensor begins", tensors[0].get<std::size_t>()},
      {"after the first tensor", tensors[1].get<std::size_t>()},
      {"where the last tensor begins", tensors[49].get<std::size_t>()},
      {"inside a tensor's header", tensors[49].get<std::size_t>() + 6},
      {"one byte short", model.size() - 1},
  };
  const std::string dir = test::scratch_dir("whisper-cut");
  for (const auto& [where, at] : cuts) {
    SCOPED_TRACE(where);
    const std::string cut = dir + "/cut.bin";
    test::write_file(cut, model.substr(0, at));
    auto r = Transcriber::load_from_path(cut, "tiny");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Failed to load model: Failed to read model: model file is truncated (retry without flash attention "
              "also failed: Failed to read model: model file is truncated)");
  }
  // The uncut file has to load, which shows that the failures above come from the cuts and not
  // from the generated model.
  auto whole = Transcriber::load_from_path(test::tiny_whisper_model("--layout '" + layout_path + "'",
                                                                    "tiny-whisper-64x1-layout.bin"),
                                           "tiny");
  EXPECT_TRUE(whole.ok()) << whole.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quor::transcriber
