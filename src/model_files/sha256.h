#pragma once
// Incremental SHA-256, so a download can be hashed while it is written.
#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.h"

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

}  // namespace quor::model_files
