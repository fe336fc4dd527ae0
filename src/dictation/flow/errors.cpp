/*
 * Turns dictation failures and cue requests into page events: an error goes out through the
 * ordered emit, a cue to the overlay window alone, and callers are not told when a send fails.
 */
#include "dictation/flow/errors.h"

#include "core/app_state.h"

namespace quor::dictation {

void emit_dictation_error(shell::AppHandle& app, std::string_view reason, std::string_view message) {
  const DictationError e{std::string(reason), std::string(message)};
  (void)app.emit_ordered(kDictationErrorEvent, e.to_json());
}

void emit_audio_cue(shell::AppHandle& app, AppState& state, CueKind kind) {
  if (!state.overlay.audio_feedback_enabled.get("audio feedback lock poisoned")) return;
  std::string preset = state.overlay.audio_feedback_preset.get("audio feedback lock poisoned");
  // Without an overlay window no page could play the sound, so the cue is dropped.
  if (!app.has_window("overlay")) return;
  json::Json payload = {{"kind", kind == CueKind::Start ? "start" : "stop"}, {"preset", std::move(preset)}};
  (void)app.emit_to("overlay", "audio-cue", payload);
}

}  // namespace quor::dictation
