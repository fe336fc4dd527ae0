#pragma once
// Thin layer over whisper.cpp: loading through our own reader (large tensor
// blocks fetched with parallel positioned reads), one full decode with the
// parameters we choose, and the native log hooks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "speech/transcriber/backend.h"

struct whisper_context;
struct whisper_state;

namespace quor::transcriber {

inline constexpr std::size_t kStagingBytes = 1u << 20;  // 1 MiB
inline constexpr std::size_t kChunkBytes = 2u << 20;    // 2 MiB
inline constexpr std::size_t kMaxReaderThreads = 8;

// The state behind the custom whisper.cpp loader.
class ModelReader {
 public:
  struct Chunk {
    std::uint64_t offset;
    char* dst;
    std::size_t len;
  };
  using ChunkLists = std::vector<std::vector<Chunk>>;

  // Takes ownership of fd.
  ModelReader(int fd, std::uint64_t size, std::size_t threads);
  ~ModelReader();
  ModelReader(const ModelReader&) = delete;
  ModelReader& operator=(const ModelReader&) = delete;

  // Delivers up to n bytes at the current position; returns how many.
  std::size_t read(void* dst, std::size_t n);
  bool eof() const;
  const std::optional<std::string>& error() const { return error_; }

  std::uint64_t position() const { return position_; }
  std::uint64_t staging_offset() const { return staging_offset_; }
  std::size_t staging_size() const { return staging_.size(); }
  std::size_t threads() const { return threads_; }

  // min(available parallelism, 8); 4 when it cannot be determined.
  static std::size_t default_threads();
  // Cuts [offset, offset+len) into 2 MiB chunks; chunk k goes to list k mod threads.
  static ChunkLists plan_chunks(std::uint64_t offset, char* dst, std::size_t len, std::size_t threads);
  static Result<void> parallel_read(int fd, const ChunkLists& lists);
  static Result<void> pread_exact(int fd, char* dst, std::size_t len, std::uint64_t offset);

 private:
  void record(std::string e);

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::vector<char> staging_;
  std::uint64_t staging_offset_ = 0;
  std::size_t threads_;
  std::optional<std::string> error_;
};

// Refuses ("model file is truncated") a ggml Whisper file that ends before
// every tensor its header announces is complete.
Result<void> check_tensor_layout(int fd, std::uint64_t size);

enum class Sampling { Greedy, BeamSearch };

struct DecodeOptions {
  Sampling sampling = Sampling::Greedy;
  int beam_size = 0;
  std::string language;
  std::optional<std::string> initial_prompt;
  int audio_ctx = 0;
  float temperature_inc = 0.0f;
  bool word_timestamps = false;
};

// Sampling and audio context for a catalogue model id and an audio length.
DecodeOptions decode_options_for(const std::string& model_id, std::size_t n_samples);

namespace whisper_model {

// Installs, once per process, a log callback that discards every message of
// whisper.cpp and ggml.
void silence_native_logs();

Result<whisper_context*> load(const std::string& path, bool use_gpu, bool flash_attn);

Result<Transcript> full(whisper_context* ctx, whisper_state* state, const DecodeOptions& options,
                        const Samples& samples);

}  // namespace whisper_model

}  // namespace quor::transcriber
