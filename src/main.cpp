/*
 * Picks one way to run from the arguments: the speech engine, a hotkey command, a printed answer,
 * or else the default run.
 */
#include "app/run.h"
#include "speech/speech_engine/entry.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (quor::app::is_speech_engine_switch(argc, argv)) return quor::speech_engine::run_speech_engine();
  if (auto status = quor::app::hotkey_command(argc, argv)) return *status;
  if (auto answer = quor::app::command_line_answer(argc, argv)) {
    std::fputs(answer->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return quor::app::run_default();
}
