#pragma once
// The tiny generated Whisper model of the tests: written once per build tree
// by tests/fixtures/make_tiny_whisper.py (atomically, so parallel test
// processes may race for it) and reused afterwards.
#include "support/build_paths.h"
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quor::test {

// extra: more generator options (e.g. "--vocab 1000"), name: the file name.
inline std::string tiny_whisper_model(const std::string& extra = "", const std::string& name = "tiny-whisper-64x1.bin") {
  const std::string dir = std::string(QUOR_BINARY_DIR) + "/fixtures";
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  ::mkdir(dir.c_str(), 0755);
  const std::string cmd = std::string(QUOR_PYTHON) + " " + QUOR_SOURCE_DIR + "/tests/fixtures/make_tiny_whisper.py '" +
                          path + "' " + extra;
  int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error("tiny Whisper model generation failed: " + cmd);
  return path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A scratch folder of its own under the build tree.
inline std::string scratch_dir(const std::string& name) {
  std::string base = std::string(QUOR_BINARY_DIR) + "/test-scratch";
  ::mkdir(base.c_str(), 0755);
  std::string t = base + "/" + name + "-XXXXXX";
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  return t;
}

}  // namespace quor::test
