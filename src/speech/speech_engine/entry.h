#pragma once
namespace quor::speech_engine {

// Child mode: serves the speech-engine protocol on standard input and
// standard output and returns the process exit status (0: the application
// closed the pipe, 1: channel failure, 2: set-up failed).
int run_speech_engine();

// Set-up, then the request loop.
int serve();

}  // namespace quor::speech_engine
