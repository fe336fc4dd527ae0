#pragma once
// The capture handle that the dictation machine carries from CaptureReady to
// its teardown or discard. The machine never looks inside; the capture start
// fills it with the sessions of one dictation: a realtime cloud session, a
// live session or a batch session, or none of them for a plain capture (the
// microphone buffers the samples and the finisher uploads them).
#include <memory>

namespace quor::dictation {

class RealtimeSession;
class LiveDictationSession;
class BatchDictationSession;
struct DictationSpec;

struct Capture {
  std::shared_ptr<RealtimeSession> realtime;
  std::shared_ptr<LiveDictationSession> live;
  std::shared_ptr<const DictationSpec> spec;
  std::shared_ptr<BatchDictationSession> batch;
  bool use_cloud = false;

  Capture() = default;
  Capture(Capture&&) = default;
  Capture& operator=(Capture&&) = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace quor::dictation
