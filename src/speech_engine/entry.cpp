/*
 * Writes a notice with the whisper.cpp version to standard error and returns status 2.
 */
#include "speech_engine/entry.h"

#include <cstdio>

#include <whisper.h>

namespace quor::speech_engine {

int run_speech_engine() {
  std::fprintf(stderr, "speech engine (whisper.cpp %s): protocol not built in this version\n", whisper_version());
  return 2;
}

}  // namespace quor::speech_engine
