#pragma once
// Incremental SHA-256, so a download can be hashed while it is written.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace quor::model_files {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* data, std::size_t n);
  // 64 lowercase hexadecimal digits; the state is reset afterwards.
  std::string hex_digest();

 private:
  void* ctx_;
};

// Hashes on a thread of its own, so the digest of a download costs little
// time on the thread that moves the bytes. The caller reads straight into
// next(n) and then commit()s what it got; full 1 MiB slots go to the hashing
// thread, so it is woken once per megabyte, not once per read.
class PipelinedSha256 {
 public:
  static constexpr std::size_t kSlotSize = 1024 * 1024;
  PipelinedSha256();
  ~PipelinedSha256();
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;
  // Bytes to hash before the streamed ones (hashed at once, on this thread).
  Sha256& prefix() { return sha_; }
  // Room for at least n (<= kSlotSize) bytes.
  char* next(std::size_t n);
  void commit(std::size_t n);
  // Waits for the queued bytes and returns the digest.
  std::string finish();

 private:
  struct State;
  void submit_current();
  Sha256 sha_;
  State* st_;
};

}  // namespace quor::model_files
