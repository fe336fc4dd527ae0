#include <cstring>

#include "app/run.h"
#include "speech_engine/entry.h"

int main(int argc, char** argv) {
  // Exactly the first argument, byte for byte: no prefix, case or value forms.
  if (argc > 1 && std::strcmp(argv[1], "--speech-engine") == 0) return quor::speech_engine::run_speech_engine();
  return quor::app::run_default();
}
