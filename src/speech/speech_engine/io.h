#pragma once
// Byte channels for the engine protocol: 8 KiB buffered reader and writer on a
// descriptor, and in-memory ones for decoding frames from a byte string.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace quor::speech_engine {

inline constexpr std::size_t kBufferBytes = 8192;
inline constexpr const char* kUnexpectedEof = "unexpected end of file";

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes; 0 means end of input.
  virtual Result<std::size_t> read_some(void* dst, std::size_t n) = 0;
  // Reads exactly n bytes; *got (when given) receives how many arrived before a failure.
  Result<void> read_exact(void* dst, std::size_t n, std::size_t* got = nullptr);
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write_all(const void* src, std::size_t n) = 0;
  virtual Result<void> flush() = 0;
};

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd), buf_(kBufferBytes) {}
  Result<std::size_t> read_some(void* dst, std::size_t n) override;

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// Writes never raise SIGPIPE: a peer that went away is an error ("Broken pipe").
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buf_.reserve(kBufferBytes); }
  Result<void> write_all(const void* src, std::size_t n) override;
  Result<void> flush() override;

 private:
  Result<void> write_fd(const char* p, std::size_t n);
  int fd_;
  std::vector<char> buf_;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read_some(void* dst, std::size_t n) override;

 private:
  std::string_view data_;
};

class MemoryWriter final : public ByteWriter {
 public:
  Result<void> write_all(const void* src, std::size_t n) override {
    data.append(static_cast<const char*>(src), n);
    return ok();
  }
  Result<void> flush() override { return ok(); }
  std::string data;
};

}  // namespace quor::speech_engine
