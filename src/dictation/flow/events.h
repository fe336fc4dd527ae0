#pragma once
// The events the dictation flow sends to the pages, and the dictation
// feature's IPC bundle, which declares them and offers no command.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ipc/ipc.h"
#include "core/util/json.h"

namespace quor::dictation {

// "dictation-error": a failed dictation, without any transcript content.
struct DictationError {
  std::string reason;   // a reason code such as "no_speech_detected"
  std::string message;  // the text shown to the user
  json::OrderedJson to_json() const { return json::OrderedJson{{"reason", reason}, {"message", message}}; }
};

// "dictation-segment-inserted": a live segment was pasted; timing only.
struct SegmentInsertedPayload {
  std::size_t segment_index = 0;
  double audio_seconds = 0;
  std::uint64_t latency_ms = 0;
  json::OrderedJson to_json() const {
    return json::OrderedJson{
        {"segment_index", segment_index}, {"audio_seconds", audio_seconds}, {"latency_ms", latency_ms}};
  }
};

inline constexpr const char* kDictationErrorEvent = "dictation-error";
inline constexpr const char* kSegmentInsertedEvent = "dictation-segment-inserted";

// The dictation bundle: no commands; every invoke goes back to the registry.
ipc::FeatureIpc ipc();

}  // namespace quor::dictation
