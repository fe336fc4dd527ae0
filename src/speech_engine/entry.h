#pragma once
namespace quor::speech_engine {

// Serves the speech-engine protocol on standard input and output; returns the
// process exit status.
int run_speech_engine();

}  // namespace quor::speech_engine
