#pragma once
// The tiny generated Parakeet-layout transducer of the tests, and archives of
// it: written by tests/fixtures/make_tiny_transducer.py into the build tree
// (atomically, so parallel test processes may race for them) and reused.
#include "support/build_paths.h"
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quor::test {

// The text every decode with the default model yields.
inline constexpr const char* kTinyTransducerText = "hello world sherpa";

inline std::string run_transducer_generator(const std::string& path, const std::string& args) {
  const std::string dir = std::string(QUOR_BINARY_DIR) + "/fixtures";
  ::mkdir(dir.c_str(), 0755);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  const std::string cmd =
      std::string(QUOR_PYTHON) + " " + QUOR_SOURCE_DIR + "/tests/fixtures/make_tiny_transducer.py " + args;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tiny transducer generation failed: " + cmd);
  return path;
}

// The model folder with the four files.
inline std::string tiny_transducer_dir() {
  const std::string path = std::string(QUOR_BINARY_DIR) + "/fixtures/tiny-transducer";
  return run_transducer_generator(path, "'" + path + "'");
}

// The archive; name tells variants apart, args are the generator's options
// ("--top other", "--extra fifo", ...).
inline std::string tiny_transducer_archive(const std::string& name = "parakeet.tar.bz2", const std::string& args = "") {
  const std::string path = std::string(QUOR_BINARY_DIR) + "/fixtures/tiny-transducer-" + name;
  return run_transducer_generator(path, "--archive '" + path + "' " + args);
}

}  // namespace quor::test
