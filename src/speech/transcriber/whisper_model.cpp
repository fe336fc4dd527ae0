/*
 * Turns a model id into decode options, a model file into a whisper.cpp context, and samples into
 * a trimmed transcript with a mean token score. load() checks the tensor layout first, then lets
 * whisper.cpp pull the file through a ModelReader by way of the loader callbacks. full() expects a
 * context from load() and a state made for it, and borrows both: freeing them is the caller's job.
 */
#include "speech/transcriber/whisper_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <ggml.h>
#include <whisper.h>

#include "core/util/utf8.h"

namespace quor::transcriber {

// ---------------------------------------------------------------- options

DecodeOptions decode_options_for(const std::string& model_id, std::size_t n_samples) {
  DecodeOptions o;
  if (model_id == "tiny" || model_id == "base" || model_id == "small") {
    o.sampling = Sampling::Greedy;
  } else if (model_id == "large-v3-turbo") {
    // 122'880 samples still get a context of 768, 122'881 get 1024, and from 163'841 on audio_ctx
    // keeps its default 0, which whisper.cpp takes as the full window.
    o.sampling = Sampling::BeamSearch;
    o.beam_size = 3;
    // Short dictations only fill part of the 30 s window; a smaller audio
    // context skips most of the encoder work for them.
    if (n_samples <= 122'880) o.audio_ctx = 768;
    else if (n_samples <= 163'840) o.audio_ctx = 1024;
  } else {
    o.sampling = Sampling::BeamSearch;
    o.beam_size = 5;
  }
  return o;
}

// ---------------------------------------------------------------- whisper
namespace whisper_model {

namespace {
void discard_log(enum ggml_log_level, const char*, void*) {}

size_t loader_read(void* ctx, void* output, size_t n) { return static_cast<ModelReader*>(ctx)->read(output, n); }
bool loader_eof(void* ctx) { return static_cast<ModelReader*>(ctx)->eof(); }
// Nothing to close: the reader lives on load()'s stack and its destructor closes the descriptor.
void loader_close(void*) {}
}  // namespace

void silence_native_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

Result<whisper_context*> load(const std::string& path, bool use_gpu, bool flash_attn) {
  silence_native_logs();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("Cannot open model: {}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return errf("Cannot stat model: {}", std::strerror(e));
  }
  // The descriptor has no owner yet, so a refusal has to close it by hand; once the ModelReader
  // exists, its destructor does that on every return.
  if (auto layout = check_tensor_layout(fd, static_cast<std::uint64_t>(st.st_size)); !layout.ok()) {
    ::close(fd);
    return errf("Failed to read model: {}", layout.error());
  }
  ModelReader reader(fd, static_cast<std::uint64_t>(st.st_size), ModelReader::default_threads());

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = use_gpu;
  cparams.flash_attn = flash_attn;
  whisper_model_loader loader{};
  loader.context = &reader;
  loader.read = loader_read;
  loader.eof = loader_eof;
  loader.close = loader_close;
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, cparams);
  // The reader's error goes before the null check: it names the cause, and a context built despite
  // a failed read must be freed, not returned.
  if (reader.error()) {
    if (ctx) whisper_free(ctx);
    return errf("Failed to read model: {}", *reader.error());
  }
  if (!ctx) return err("Failed to load model.");
  return ctx;
}

Result<Transcript> full(whisper_context* ctx, whisper_state* state, const DecodeOptions& options,
                        const Samples& samples) {
  if (samples.empty()) return Transcript{};
  // Both strings go to whisper.cpp as C strings, which end at the first NUL, so text after one
  // would be silently lost.
  if (options.language.find('\0') != std::string::npos) return err("Invalid language");
  if (options.initial_prompt && options.initial_prompt->find('\0') != std::string::npos)
    return err("Invalid prompt");

  const bool beam = options.sampling == Sampling::BeamSearch;
  whisper_full_params p = whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  p.translate = false;
  p.no_context = true;
  p.no_timestamps = !options.word_timestamps;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.audio_ctx = options.audio_ctx;
  // p holds bare pointers into options, so options must outlive the whisper_full call.
  if (options.initial_prompt) p.initial_prompt = options.initial_prompt->c_str();
  p.language = options.language.c_str();
  p.detect_language = false;
  p.suppress_nst = true;
  p.temperature_inc = options.temperature_inc;
  if (beam) {
    p.beam_search.beam_size = options.beam_size < 2 ? 1 : options.beam_size;
    p.beam_search.patience = -1.0f;
  } else {
    p.greedy.best_of = 1;
  }

  // The sample count is passed as an int, and 2^31 is the first value that does not fit.
  if (samples.size() >= (std::size_t{1} << 31)) return err("Audio too long");
  int rc = whisper_full_with_state(ctx, state, p, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) return errf("Transcription error: whisper_full returned {}", rc);

  const whisper_token eot = whisper_token_eot(ctx);
  std::string text;
  double sum = 0.0;
  std::size_t count = 0;
  const int n_segments = whisper_full_n_segments_from_state(state);
  for (int s = 0; s < n_segments; ++s) {
    if (const char* t = whisper_full_get_segment_text_from_state(state, s)) text += utf8::to_valid(t);
    const int n_tokens = whisper_full_n_tokens_from_state(state, s);
    for (int k = 0; k < n_tokens; ++k) {
      whisper_token_data d = whisper_full_get_token_data_from_state(state, s, k);
      // Special and timestamp tokens have ids from eot upwards; leaving them out makes the mean
      // cover text tokens only.
      if (d.id < eot) {
        sum += d.plog;
        ++count;
      }
    }
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  Transcript out;
  out.text = text.substr(b, e - b);
  // Log probabilities of -0.2 and -0.4 give -0.3. With no text token the field keeps its initial
  // value and no division by zero happens.
  if (count > 0) out.avg_logprob = static_cast<float>(sum / static_cast<double>(count));
  return out;
}

}  // namespace whisper_model


}  // namespace quor::transcriber
