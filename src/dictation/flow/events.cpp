/*
 * Builds the bundle that declares both event payloads to the pages; the field names in these type
 * strings must match the keys written by the to_json methods in events.h.
 */
#include "dictation/flow/events.h"

namespace quor::dictation {

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("DictationError", "/** A failed dictation, without any transcript content. */ { reason: string; message: string }");
  b.type("SegmentInsertedPayload",
         "/** A Live dictation segment was pasted. Content-free timing only. */ { segment_index: number; "
         "audio_seconds: number; latency_ms: number }");
  b.event(kDictationErrorEvent, "DictationError");
  b.event(kSegmentInsertedEvent, "SegmentInsertedPayload");
  return b.build();
}

}  // namespace quor::dictation
