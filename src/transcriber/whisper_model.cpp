/*
 * Loads a whisper.cpp model through a custom file reader and runs transcriptions on it. load first
 * walks the file's structure to see that the announced tensors are there, then gives whisper.cpp a
 * ModelReader behind C callbacks; the reader buffers small reads and splits large ones across
 * threads. A read error is kept in the reader and checked after loading, because the callbacks can
 * only return byte counts. decode_options_for picks the search settings for a model, and full
 * applies such settings to samples and gathers text and average log probability.
 */
#include "transcriber/whisper_model.h"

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

#include "util/utf8.h"

namespace quor::transcriber {

// ---------------------------------------------------------------- reader

ModelReader::ModelReader(int fd, std::uint64_t size, std::size_t threads)
    : fd_(fd), size_(size), threads_(threads == 0 ? 1 : threads) {}

// The reader owns the descriptor, so whoever constructs one must not close it as well.
ModelReader::~ModelReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ModelReader::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown.
  if (n == 0) return 4;
  return std::min<std::size_t>(n, kMaxReaderThreads);
}

void ModelReader::record(std::string e) {
  // The first error stays, because later ones tend to follow from it. Once set, it ends further
  // reads and makes eof() true.
  if (!error_) error_ = std::move(e);
}

bool ModelReader::eof() const { return error_.has_value() || position_ >= size_; }

// Each pass takes bytes from the staging buffer, refills that buffer, or reads straight into dst.
// The result is below n only when the file ended or an error was recorded.
std::size_t ModelReader::read(void* dst_v, std::size_t n) {
  if (n == 0 || dst_v == nullptr) return 0;
  char* dst = static_cast<char*>(dst_v);
  const std::uint64_t entry = position_;
  std::size_t done = 0;
  while (done < n) {
    if (error_ || position_ >= size_) {
      // A read that starts at the end is how whisper.cpp finds the end of the
      // tensor list; running out in the middle of one is a cut-off file.
      if (!error_ && entry < size_) record("model file is truncated");
      return done;
    }
    const std::size_t want = n - done;
    if (position_ >= staging_offset_ && position_ < staging_offset_ + staging_.size()) {
      std::size_t at = static_cast<std::size_t>(position_ - staging_offset_);
      std::size_t k = std::min(staging_.size() - at, want);
      std::memcpy(dst + done, staging_.data() + at, k);
      position_ += k;
      done += k;
      continue;
    }
    // Small requests load a block starting at position_ and go round again, so the copy above
    // serves this request and the following ones without another system call.
    if (want < kStagingBytes) {
      std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - position_, kStagingBytes));
      staging_.resize(fill);
      auto r = pread_exact(fd_, staging_.data(), fill, position_);
      if (!r.ok()) {
        // The buffer was already resized while staging_offset_ still names the old block, so it is
        // emptied to match nothing.
        staging_.clear();
        record(r.error());
        continue;
      }
      staging_offset_ = position_;
      continue;
    }
    // Large requests skip the staging copy. m stops at the end of the file; if that leaves the
    // request short, the next pass records the truncation.
    std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - position_));
    auto r = parallel_read(fd_, plan_chunks(position_, dst + done, m, threads_));
    if (!r.ok()) {
      record(r.error());
      continue;
    }
    position_ += m;
    done += m;
  }
  return done;
}

ModelReader::ChunkLists ModelReader::plan_chunks(std::uint64_t offset, char* dst, std::size_t len,
                                                 std::size_t threads) {
  if (threads == 0) threads = 1;
  ChunkLists lists(threads);
  std::size_t k = 0;
  for (std::size_t at = 0; at < len; at += kChunkBytes, ++k) {
    std::size_t l = std::min(kChunkBytes, len - at);
    // Chunks are dealt out in turn: five chunks on two threads give 0, 2, 4 and 1, 3. Their target
    // ranges do not overlap, so the threads need no lock, and with fewer chunks than threads some
    // lists stay empty.
    lists[k % threads].push_back(Chunk{offset + at, dst + at, l});
  }
  return lists;
}

Result<void> ModelReader::pread_exact(int fd, char* dst, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    // pread takes its own offset and leaves the descriptor's file position alone, which lets
    // several threads share fd. It may return fewer bytes than asked, hence the loop.
    ssize_t r = ::pread(fd, dst, len, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    if (r == 0) return err("unexpected end of file");
    dst += r;
    len -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return ok();
}

Result<void> ModelReader::parallel_read(int fd, const ChunkLists& lists) {
  struct Outcome {
    std::optional<std::string> error;
    bool panicked = false;
  };
  // Sized once before any thread starts, because the threads hold references to its elements;
  // growing it later would leave them dangling.
  std::vector<Outcome> outcomes(lists.size());
  std::vector<std::thread> threads(lists.size());
  std::optional<std::string> start_error;
  for (std::size_t i = 0; i < lists.size() && !start_error; ++i) {
    if (lists[i].empty()) continue;
    try {
      threads[i] = std::thread([fd, &list = lists[i], &out = outcomes[i]] {
        // An exception that leaves a thread's function ends the process, so it is turned into a
        // flag for the caller.
        try {
          for (const Chunk& c : list) {
            auto r = pread_exact(fd, c.dst, c.len, c.offset);
            if (!r.ok()) {
              out.error = r.error();
              return;
            }
          }
        } catch (...) {
          out.panicked = true;
        }
      });
    } catch (const std::system_error& e) {
      // No more threads are started, but those already running are still joined below: they write
      // into the caller's buffer, and destroying a joinable std::thread terminates the program.
      start_error = e.what();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (start_error) return err(*start_error);
  // Failures are reported in list order, not in the order in which they happened.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (outcomes[i].panicked) return err("model read thread panicked");
    if (outcomes[i].error) return err(*outcomes[i].error);
  }
  return ok();
}

// ---------------------------------------------------------------- options

DecodeOptions decode_options_for(const std::string& model_id, std::size_t n_samples) {
  DecodeOptions o;
  if (model_id == "tiny" || model_id == "base" || model_id == "small") {
    o.sampling = Sampling::Greedy;
  } else if (model_id == "large-v3-turbo") {
    // At Whisper's 16 kHz the two limits are 7.68 s and 10.24 s. The encoder has 50 context
    // positions per second, so 768 and 1024 cover 15.36 s and 20.48 s, twice the limit in each
    // case. 130'000 samples get 1024; 200'000 keep the default.
    o.sampling = Sampling::BeamSearch;
    o.beam_size = 3;
    // Short dictations only fill part of the 30 s window; a smaller audio
    // context skips most of the encoder work for them.
    if (n_samples <= 122'880) o.audio_ctx = 768;
    else if (n_samples <= 163'840) o.audio_ctx = 1024;
  } else {
    // Also the choice for model ids not named above.
    o.sampling = Sampling::BeamSearch;
    o.beam_size = 5;
  }
  return o;
}

// ---------------------------------------------------------------- whisper

namespace {

// Sequential reads over positioned reads with a small buffer: the header and
// the vocabulary are many tiny fields.
class LayoutScan {
 public:
  LayoutScan(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t position() const { return pos_; }
  bool at_end() const { return pos_ >= size_; }
  // False when the file ends before n more bytes.
  bool skip(std::uint64_t n) {
    // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + n could for a huge n
    // taken from the file.
    if (n > size_ - pos_) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool get(T& out) {
    char raw[sizeof(T)];
    if (!bytes(raw, sizeof raw)) return false;
    std::memcpy(&out, raw, sizeof raw);
    return true;
  }
  bool bytes(char* dst, std::size_t n) {
    if (n > size_ - pos_) return false;
    while (n > 0) {
      // skip moves pos_ without reading, so it may land beyond the buffered block; the block is
      // reloaded only when bytes there are wanted.
      if (pos_ < buf_at_ || pos_ >= buf_at_ + buf_.size()) {
        std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - pos_, 64 * 1024));
        buf_.resize(fill);
        if (!ModelReader::pread_exact(fd_, buf_.data(), fill, pos_).ok()) {
          buf_.clear();
          return false;
        }
        buf_at_ = pos_;
      }
      std::size_t at = static_cast<std::size_t>(pos_ - buf_at_);
      std::size_t k = std::min(n, buf_.size() - at);
      std::memcpy(dst, buf_.data() + at, k);
      dst += k;
      n -= k;
      pos_ += k;
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::vector<char> buf_;
  std::uint64_t buf_at_ = 0;
};

}  // namespace

// whisper.cpp stops its tensor loop at the first read that finds the end of
// the file, and with no tensor read at all it keeps the model "for testing"
// with uninitialised weights. So before it runs, every tensor the header
// announces must be present and inside the file. Structures this walk does
// not understand are left for whisper.cpp to refuse.
Result<void> check_tensor_layout(int fd, std::uint64_t size) {
  static const Result<void> truncated = err("model file is truncated");
  LayoutScan scan(fd, size);
  std::uint32_t magic = 0;
  if (!scan.get(magic) || magic != 0x67676d6c) return ok();
  std::int32_t hp[11];
  for (auto& v : hp)
    if (!scan.get(v)) return truncated;
  const std::int32_t n_audio_layer = hp[4], n_text_layer = hp[8];
  if (n_audio_layer < 0 || n_text_layer < 0 || n_audio_layer > 4096 || n_text_layer > 4096) return ok();
  // With 4 audio and 4 text layers this gives 7 + 60 + 4 + 96 = 167 tensors.
  const std::uint64_t expected = 7 + 15 * static_cast<std::uint64_t>(n_audio_layer) + 4 +
                                 24 * static_cast<std::uint64_t>(n_text_layer);
  std::int32_t n_mel = 0, n_fft = 0;
  if (!scan.get(n_mel) || !scan.get(n_fft)) return truncated;
  if (n_mel < 0 || n_fft < 0) return ok();
  // Both factors are non-negative 32-bit values, so the product times four still fits in 64 bits.
  if (!scan.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4)) return truncated;
  std::int32_t n_words = 0;
  if (!scan.get(n_words)) return truncated;
  if (n_words < 0) return ok();
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    // Each vocabulary entry is a length followed by that many bytes, which are passed over unread.
    if (!scan.get(len) || !scan.skip(len)) return truncated;
  }
  std::uint64_t records = 0;
  // A file may end only between records. Inside one, a failed get or skip means it was cut off.
  while (!scan.at_end()) {
    std::int32_t n_dims = 0, length = 0, ttype = 0;
    if (!scan.get(n_dims) || !scan.get(length) || !scan.get(ttype)) return truncated;
    // The type must be in range before it is cast and handed to ggml's size lookups.
    if (n_dims < 1 || n_dims > 4 || length < 0 || ttype < 0 || ttype >= GGML_TYPE_COUNT) return ok();
    const std::size_t type_size = ggml_type_size(static_cast<ggml_type>(ttype));
    const std::int64_t block = ggml_blck_size(static_cast<ggml_type>(ttype));
    if (type_size == 0 || block <= 0) return ok();
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!scan.get(ne)) return truncated;
      if (ne < 0) return ok();
      elements *= static_cast<std::uint64_t>(ne);
      // No type packs an element into less than an eighth of a byte, so this
      // much data cannot fit (and the product cannot overflow).
      if (elements > 8 * size) return truncated;
    }
    if (!scan.skip(static_cast<std::uint64_t>(length))) return truncated;
    // type_size is the size of a block, not of an element. Q5_0 packs 32 elements into 22 bytes,
    // so 64 elements take 64 * 22 / 32 = 44 bytes.
    if (!scan.skip(elements * type_size / static_cast<std::uint64_t>(block))) return truncated;
    ++records;
  }
  // Extra records pass; only too few count as truncation.
  if (records < expected) return truncated;
  return ok();
}

namespace whisper_model {

namespace {
void discard_log(enum ggml_log_level, const char*, void*) {}

size_t loader_read(void* ctx, void* output, size_t n) { return static_cast<ModelReader*>(ctx)->read(output, n); }
bool loader_eof(void* ctx) { return static_cast<ModelReader*>(ctx)->eof(); }
// Does nothing, because the ModelReader closes the descriptor in its destructor.
void loader_close(void*) {}
}  // namespace

void silence_native_logs() {
  static std::once_flag once;
  // The log callbacks are global to the process, so setting them once is enough however many
  // models are loaded.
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
    // close may overwrite errno, so the value is saved first.
    int e = errno;
    ::close(fd);
    return errf("Cannot stat model: {}", std::strerror(e));
  }
  if (auto layout = check_tensor_layout(fd, static_cast<std::uint64_t>(st.st_size)); !layout.ok()) {
    ::close(fd);
    return errf("Failed to read model: {}", layout.error());
  }
  // From here the reader closes fd on every return; the earlier exits had to do it themselves. The
  // layout check used positioned reads, and the reader keeps its own position.
  ModelReader reader(fd, static_cast<std::uint64_t>(st.st_size), ModelReader::default_threads());

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = use_gpu;
  cparams.flash_attn = flash_attn;
  whisper_model_loader loader{};
  // Points at a local object, so the loader may be used only until this function returns.
  loader.context = &reader;
  loader.read = loader_read;
  loader.eof = loader_eof;
  loader.close = loader_close;
  // The context comes without a state: the caller supplies a whisper_state to full and must
  // release the context with whisper_free.
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, cparams);
  // Checked before ctx, so that a read failure gives its own message and a context built from
  // incomplete data is freed, not returned.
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
  // whisper.cpp takes C strings, so an embedded NUL would silently cut the value short.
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
  // The parameters borrow pointers into options, which must stay unchanged until
  // whisper_full_with_state returns.
  if (options.initial_prompt) p.initial_prompt = options.initial_prompt->c_str();
  p.language = options.language.c_str();
  // Setting this to true would make whisper.cpp stop after identifying the language.
  p.detect_language = false;
  p.suppress_nst = true;
  p.temperature_inc = options.temperature_inc;
  if (beam) {
    p.beam_search.beam_size = options.beam_size < 2 ? 1 : options.beam_size;
    p.beam_search.patience = -1.0f;
  } else {
    p.greedy.best_of = 1;
  }

  // The sample count is passed as an int, so it must stay below 2^31 for the cast to hold.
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
      // Special and timestamp tokens have ids from eot upward, so the average covers text tokens
      // only. Values of -0.2 and -0.4 give -0.3.
      if (d.id < eot) {
        sum += d.plog;
        ++count;
      }
    }
  }
  // Tests ASCII characters directly, so the locale plays no part and the bytes of multi-byte
  // characters are left alone.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  Transcript out;
  out.text = text.substr(b, e - b);
  // Without text tokens the field keeps its default, which also avoids dividing by zero.
  if (count > 0) out.avg_logprob = static_cast<float>(sum / static_cast<double>(count));
  return out;
}

}  // namespace whisper_model


}  // namespace quor::transcriber
