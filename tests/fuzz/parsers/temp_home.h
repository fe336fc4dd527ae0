#pragma once
// The fuzzers that reach the store write real files: each process gets a home
// of its own under the temporary folder, so runs never touch the user's data
// or each other's, and the folder goes when the process ends. Logging is off
// because the parsers report every bad input and the fuzzer's output drowns.
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/util/paths.h"

namespace quor::fuzz {

inline std::filesystem::path& temp_home_root() {
  static std::filesystem::path root;
  return root;
}

// Sets HOME to a fresh folder named after `tag` and XDG_DATA_HOME to its
// "data" below it; call once, from LLVMFuzzerInitialize.
inline void use_temp_home(const char* tag) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / (std::string("quor-fuzz-") + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  temp_home_root() = tmpl;
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (temp_home_root() / "data").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(temp_home_root(), ec);
  });
  spdlog::set_level(spdlog::level::off);
}

// The application's data folder in the temporary home, empty: each input
// meets the files it brings and nothing a previous input left.
inline std::filesystem::path fresh_data_dir() {
  const std::filesystem::path dir = paths::data_dir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace quor::fuzz
