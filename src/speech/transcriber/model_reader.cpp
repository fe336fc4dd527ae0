#include "speech/transcriber/whisper_model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <ggml.h>

// The model file's own reader and the layout check that runs before
// whisper.cpp sees the file; apart from the tensor type sizes it needs nothing
// of whisper.cpp, so it can be exercised on its own.

namespace quor::transcriber {
// ---------------------------------------------------------------- reader

ModelReader::ModelReader(int fd, std::uint64_t size, std::size_t threads)
    : fd_(fd), size_(size), threads_(threads == 0 ? 1 : threads) {}

ModelReader::~ModelReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ModelReader::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return std::min<std::size_t>(n, kMaxReaderThreads);
}

void ModelReader::record(std::string e) {
  if (!error_) error_ = std::move(e);
}

bool ModelReader::eof() const { return error_.has_value() || position_ >= size_; }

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
    if (want < kStagingBytes) {
      std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - position_, kStagingBytes));
      staging_.resize(fill);
      auto r = pread_exact(fd_, staging_.data(), fill, position_);
      if (!r.ok()) {
        staging_.clear();
        record(r.error());
        continue;
      }
      staging_offset_ = position_;
      continue;
    }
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
    lists[k % threads].push_back(Chunk{offset + at, dst + at, l});
  }
  return lists;
}

Result<void> ModelReader::pread_exact(int fd, char* dst, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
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
  std::vector<Outcome> outcomes(lists.size());
  std::vector<std::thread> threads(lists.size());
  std::optional<std::string> start_error;
  for (std::size_t i = 0; i < lists.size() && !start_error; ++i) {
    if (lists[i].empty()) continue;
    try {
      threads[i] = std::thread([fd, &list = lists[i], &out = outcomes[i]] {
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
      start_error = e.what();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (start_error) return err(*start_error);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (outcomes[i].panicked) return err("model read thread panicked");
    if (outcomes[i].error) return err(*outcomes[i].error);
  }
  return ok();
}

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
  const std::uint64_t expected = 7 + 15 * static_cast<std::uint64_t>(n_audio_layer) + 4 +
                                 24 * static_cast<std::uint64_t>(n_text_layer);
  std::int32_t n_mel = 0, n_fft = 0;
  if (!scan.get(n_mel) || !scan.get(n_fft)) return truncated;
  if (n_mel < 0 || n_fft < 0) return ok();
  if (!scan.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4)) return truncated;
  std::int32_t n_words = 0;
  if (!scan.get(n_words)) return truncated;
  if (n_words < 0) return ok();
  for (std::int32_t i = 0; i < n_words; ++i) {
    std::uint32_t len = 0;
    if (!scan.get(len) || !scan.skip(len)) return truncated;
  }
  std::uint64_t records = 0;
  while (!scan.at_end()) {
    std::int32_t n_dims = 0, length = 0, ttype = 0;
    if (!scan.get(n_dims) || !scan.get(length) || !scan.get(ttype)) return truncated;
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
    if (!scan.skip(elements * type_size / static_cast<std::uint64_t>(block))) return truncated;
    ++records;
  }
  if (records < expected) return truncated;
  return ok();
}


}  // namespace quor::transcriber
