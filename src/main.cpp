#include "app/run.h"
#include "speech_engine/entry.h"

int main(int argc, char** argv) {
  if (quor::app::is_speech_engine_switch(argc, argv)) return quor::speech_engine::run_speech_engine();
  return quor::app::run_default();
}
