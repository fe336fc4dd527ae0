#pragma once
// The start of a desktop test's main(): initialises GoogleTest and, unless
// the process already runs inside a private desktop session or only lists its
// tests, replaces it with session.sh running it again. GoogleTest takes its
// flags out of argv, so the run inside the session gets the original
// arguments back: without them a run of one case (as ctest starts each) runs
// every case. Inline, so that the benchmarks, which link desktop_helpers.cpp
// without GoogleTest, do not need it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"

namespace quor::desktop {

inline void init_in_session(int& argc, char** argv, const std::vector<std::string>& session_options) {
  // A case that ctest ends at its time limit shows how far it came: its
  // lines reach the log as they are written, not lost in a pipe's buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> original(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return;
  // Every session starts with an empty cache folder, and the web views'
  // software GL would compile the same shaders again in each case; its shader
  // cache is kept per build tree instead, which only saves compiling.
  if (!std::getenv("QUOR_SESSION_DIR") && !std::getenv("MESA_SHADER_CACHE_DIR"))
    ::setenv("MESA_SHADER_CACHE_DIR", (std::string(QUOR_BINARY_DIR) + "/test-shader-cache").c_str(), 1);
  std::vector<char*> again;
  for (auto& a : original) again.push_back(a.data());
  again.push_back(nullptr);
  reexec_in_session(static_cast<int>(original.size()), again.data(), session_options);
}

}  // namespace quor::desktop
