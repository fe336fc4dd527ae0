// The speech-engine loop next to something that prints to standard output, as
// a native library may. It prints when the test writes a byte to descriptor 3
// (so surely after the loop's set-up) and then says "done" on standard error.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "speech/speech_engine/entry.h"

int main() {
  std::thread([] {
    char go = 0;
    if (::read(3, &go, 1) != 1) return;
    for (int i = 0; i < 50; ++i) {
      std::printf("native noise %d\n", i);
      std::fflush(stdout);
      (void)!::write(STDOUT_FILENO, "raw noise\n", 10);
    }
    (void)!::write(STDERR_FILENO, "done", 4);
  }).detach();
  return quor::speech_engine::run_speech_engine();
}
