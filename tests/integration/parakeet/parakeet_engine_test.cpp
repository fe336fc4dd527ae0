// The Parakeet backend against the real sherpa-onnx library: our declarations
// checked in this process, then the generated transducer loaded and decoded
// by the real executable in speech-engine mode.
#include "support/build_paths.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"
#include "speech/transcriber_parakeet/sherpa_api.h"
#include "support/speech_engine/tiny_transducer.h"
#include "support/speech_engine/tiny_whisper.h"

namespace quor::test {
namespace {

namespace fs = std::filesystem;
using transcriber::TimedWord;
using transcriber::TranscriberBackend;
using transcriber::TranscribeRequest;
namespace sherpa = parakeet::sherpa;

const TranscribeRequest kRequest{"en", std::nullopt};

// Amplitude 0.1 and 0.17 radians a sample, about 433 Hz at 16000 samples a second; n = 0 gives
// empty audio.
transcriber::Samples tone(std::size_t n) {
  transcriber::Samples s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.1f * std::sin(static_cast<float>(i) * 0.17f);
  return s;
}

speech_engine::ModelLocation parakeet_at(const std::string& dir) {
  return {speech_engine::ModelLocation::Kind::Parakeet, dir};
}

class ParakeetEngine : public ::testing::Test {
 protected:
  // Runs once, before the first test. The library directory must be set before sherpa::api() is
  // called in this process, while the program path serves the tests that start a child.
  static void SetUpTestSuite() {
    speech_engine::set_engine_program(QUOR_EXECUTABLE);
    sherpa::set_library_dir_for_tests(std::string(QUOR_BINARY_DIR) + "/sherpa-onnx");
    model = tiny_transducer_dir();
  }
  static std::string model;
};
std::string ParakeetEngine::model;

// Our structs against the library itself: its version, a recogniser made
// from a config we filled, every decode member read where the library put
// it, and a zero config refused without a crash.
TEST_F(ParakeetEngine, OurDeclarationsMatchTheLibrary) {
  auto api = sherpa::api();
  ASSERT_TRUE(api.ok()) << api.error();
  // An exact match, so a library upgrade fails here and calls for comparing the declared structs
  // with the new version.
  EXPECT_STREQ((*api)->GetVersionStr(), "1.13.8");
  EXPECT_STRNE((*api)->GetOnnxruntimeVersionStr(), "");

  sherpa::RecognizerConfig zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ((*api)->CreateOfflineRecognizer(&zero), nullptr);

  // The config below stores bare c_str() pointers, so these strings must stay alive and unchanged
  // until the recogniser has been created.
  const std::string enc = model + "/encoder.int8.onnx", dec = model + "/decoder.int8.onnx",
                    join = model + "/joiner.int8.onnx", tokens = model + "/tokens.txt";
  sherpa::RecognizerConfig c;
  // The library reads the whole struct, so a field not set below must be null or zero; left
  // uninitialised, a string member would be followed as a stray pointer.
  std::memset(&c, 0, sizeof c);
  // Sample rate and features per frame; the rate matches the 16000 given with the waveform.
  c.feat_config = {16000, 80};
  c.model_config.transducer = {enc.c_str(), dec.c_str(), join.c_str()};
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = "greedy_search";
  const sherpa::Recognizer* r = (*api)->CreateOfflineRecognizer(&c);
  ASSERT_NE(r, nullptr);
  const sherpa::Stream* s = (*api)->CreateOfflineStream(r);
  auto audio = tone(16000);
  (*api)->AcceptWaveformOffline(s, 16000, audio.data(), static_cast<std::int32_t>(audio.size()));
  (*api)->DecodeOfflineStream(r, s);
  const char* json = (*api)->GetOfflineStreamResultAsJson(s);
  ASSERT_NE(json, nullptr);
  // Parsing copies the values, so doc stays valid after the library's string is destroyed. The
  // stream is destroyed before the recogniser it was created from.
  auto doc = nlohmann::json::parse(json);
  (*api)->DestroyOfflineStreamResultJson(json);
  (*api)->DestroyOfflineStream(s);
  (*api)->DestroyOfflineRecognizer(r);
  EXPECT_EQ(doc["text"], kTinyTransducerText);
  // Tokens and timestamps pair up by index, and a leading space opens a new word: four tokens make
  // three words, with " sher" and "pa" both at 0.4.
  EXPECT_EQ(doc["tokens"], nlohmann::json::parse(R"([" hello", " world", " sher", "pa"])"));
  EXPECT_EQ(doc["timestamps"], nlohmann::json::parse("[0.0, 0.16, 0.4, 0.4]"));
}

TEST_F(ParakeetEngine, TheChildDecodesTheGeneratedModelPlainScoredAndTimed) {
  // Any text will do as the id here, since the location alone tells the child what to load.
  auto started = speech_engine::EngineBackend::start("a request id", parakeet_at(model));
  ASSERT_TRUE(started.ok()) << started.error();
  auto lb = transcriber::LoadedBackend::create(std::move(*started));
  EXPECT_TRUE(lb->decode([](const TranscriberBackend& b) { return b.warm_up(); }).ok());

  auto plain = lb->decode([](const TranscriberBackend& b) { return b.transcribe_request(tone(32000), kRequest); });
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, kTinyTransducerText);
  auto scored = lb->decode([](const TranscriberBackend& b) { return b.transcribe_scored(tone(32000), kRequest); });
  ASSERT_TRUE(scored.ok()) << scored.error();
  EXPECT_EQ(scored->text, kTinyTransducerText);
  // Scored mode still returns the text for this model, but without an average log probability.
  EXPECT_FALSE(scored->avg_logprob);
  auto timed = lb->decode([](const TranscriberBackend& b) { return b.transcribe_timed(tone(32000), kRequest); });
  ASSERT_TRUE(timed.ok()) << timed.error();
  // Two layers are checked in turn: the call succeeded, and the model supplied word times. Only
  // then may the value be dereferenced twice.
  ASSERT_TRUE(timed->has_value());
  // A word takes the time of its first token, so "sherpa", joined from two tokens, starts at 0.4.
  EXPECT_EQ(**timed, (std::vector<TimedWord>{{"hello", 0.0f}, {"world", 0.16f}, {"sherpa", 0.4f}}));
  // Empty audio is decoded as the padding alone.
  auto empty = lb->decode([](const TranscriberBackend& b) { return b.transcribe_timed({}, kRequest); });
  ASSERT_TRUE(empty.ok()) << empty.error();
  ASSERT_TRUE(empty->has_value());
  // Passes with no words at all; a word found in the padding must have its start pulled back to
  // zero, the end of empty audio.
  for (const auto& w : **empty) EXPECT_EQ(w.start, 0.0f) << "held within the caller's audio";
  EXPECT_FALSE(lb->is_quarantined());
}

TEST_F(ParakeetEngine, MissingOrDamagedModelFilesFailTheLoadWithTheApplicationAlive) {
  // The damage is done to a copy, because the generated model is shared with the other tests and
  // loaded again at the end.
  const std::string dir = scratch_dir("parakeet-bad");
  fs::copy(model, dir, fs::copy_options::recursive);
  fs::remove(dir + "/joiner.int8.onnx");
  auto missing = speech_engine::EngineBackend::start(parakeet::kModelId, parakeet_at(dir));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Missing Parakeet model file '" + dir + "/joiner.int8.onnx'.");

  // A truncated or garbled network: ONNX Runtime's refusal is a failed
  // create, answered by the child, which stays usable for the next load.
  const std::string enc = read_file(model + "/encoder.int8.onnx");
  // The joiner has to return first, or the next loads would stop at the missing file and never
  // reach the damaged encoder.
  fs::copy_file(model + "/joiner.int8.onnx", dir + "/joiner.int8.onnx");
  // One file is cut to half its length, the other keeps its full length with every byte wrong, so
  // a check of size alone would not catch the second.
  for (const std::string& bytes : {enc.substr(0, enc.size() / 2), std::string(enc.size(), 'x')}) {
    write_file(dir + "/encoder.int8.onnx", bytes);
    auto broken = speech_engine::EngineBackend::start(parakeet::kModelId, parakeet_at(dir));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "Failed to create Parakeet recognizer.");
  }
  auto good = speech_engine::EngineBackend::start(parakeet::kModelId, parakeet_at(model));
  EXPECT_TRUE(good.ok()) << "the next load works";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor::test
