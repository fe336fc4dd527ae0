#pragma once
// Our declarations of the part of sherpa-onnx's C interface that the Parakeet
// backend calls, for exactly the pinned 1.13.8 build on x86-64 Linux (the
// package ships no header). The layouts are checked at compile time here and
// against the library at run time by a test. The library is opened with
// dlopen inside the speech-engine child only: the application process never
// maps it, nor ONNX Runtime.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/util/result.h"

namespace quor::parakeet::sherpa {

inline constexpr const char* kVersion = "1.13.8";

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// A model family we never use is kept as opaque bytes of its exact size: only
// the transducer, tokens and the common fields are ever written.
struct ModelConfig {
  TransducerModelConfig transducer;   // 0
  const char* paraformer_model;       // 24
  const char* nemo_ctc_model;         // 32
  unsigned char whisper[48];          // 40
  const char* tdnn_model;             // 88
  const char* tokens;                 // 96
  std::int32_t num_threads;           // 104
  std::int32_t debug;                 // 108
  const char* provider;               // 112
  const char* model_type;             // 120
  const char* modeling_unit;          // 128
  const char* bpe_vocab;              // 136
  const char* telespeech_ctc;         // 144
  unsigned char other_families[352];  // 152: sense_voice .. cohere_transcribe
};

struct LmConfig {
  const char* model;
  float scale;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct RecognizerConfig {
  FeatureConfig feat_config;     // 0
  ModelConfig model_config;      // 8
  LmConfig lm_config;            // 512
  const char* decoding_method;   // 528
  std::int32_t max_active_paths; // 536
  const char* hotwords_file;     // 544
  float hotwords_score;          // 552
  const char* rule_fsts;         // 560
  const char* rule_fars;         // 568
  float blank_penalty;           // 576
  HomophoneReplacerConfig hr;    // 584
};

static_assert(sizeof(FeatureConfig) == 8);
static_assert(sizeof(ModelConfig) == 504);
static_assert(offsetof(ModelConfig, tokens) == 96 && offsetof(ModelConfig, provider) == 112 &&
              offsetof(ModelConfig, model_type) == 120);
static_assert(sizeof(LmConfig) == 16);
static_assert(sizeof(RecognizerConfig) == 608);
static_assert(offsetof(RecognizerConfig, model_config) == 8 && offsetof(RecognizerConfig, lm_config) == 512 &&
              offsetof(RecognizerConfig, decoding_method) == 528 && offsetof(RecognizerConfig, blank_penalty) == 576 &&
              offsetof(RecognizerConfig, hr) == 584);

struct Recognizer;  // opaque
struct Stream;      // opaque

// The functions, looked up by name in the opened library.
struct Api {
  const char* (*GetVersionStr)();
  const char* (*GetOnnxruntimeVersionStr)();
  const Recognizer* (*CreateOfflineRecognizer)(const RecognizerConfig*);
  void (*DestroyOfflineRecognizer)(const Recognizer*);
  const Stream* (*CreateOfflineStream)(const Recognizer*);
  void (*DestroyOfflineStream)(const Stream*);
  void (*AcceptWaveformOffline)(const Stream*, std::int32_t sample_rate, const float* samples, std::int32_t n);
  void (*DecodeOfflineStream)(const Recognizer*, const Stream*);
  const char* (*GetOfflineStreamResultAsJson)(const Stream*);
  void (*DestroyOfflineStreamResultJson)(const char*);
};

// Opens the library beside the executable once and answers its functions, or
// why it could not (missing file, missing symbol, another version).
Result<const Api*> api();

// Where api() looks: the folder "sherpa-onnx" beside the running executable,
// or the folder a test process named before its first api() call.
std::string library_dir();
void set_library_dir_for_tests(std::string dir);

}  // namespace quor::parakeet::sherpa
