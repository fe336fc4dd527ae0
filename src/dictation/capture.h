#pragma once
// The capture handle that the dictation machine carries from CaptureReady to
// its teardown or discard. The machine never looks inside; the capture start
// fills it with the sessions of one dictation (realtime, live or batch).
namespace quor::dictation {

struct Capture {
  bool use_cloud = false;

  Capture() = default;
  Capture(Capture&&) = default;
  Capture& operator=(Capture&&) = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace quor::dictation
