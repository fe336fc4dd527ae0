// Ending a capture: stop (with a finisher), cancel, discard.
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "dictation/flow/batch.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/errors.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/live.h"
#include "dictation/flow/services.h"
#include "dictation/flow/snapshot.h"
#include "speech/audio/audio_state.h"

namespace quor::dictation {

namespace {
void present_lifecycle(shell::AppHandle& app, AppState& state) {
  if (services().present_lifecycle) services().present_lifecycle(state, app);
}

// Takes the caller's pointer by reference and leaves it empty on return: the final reset covers
// the case where no cancel entry is installed and nothing was moved out. A second call, or a call
// for a dictation without a session, does nothing.
void cancel_realtime(shell::AppHandle& app, std::shared_ptr<RealtimeSession>& realtime) {
  if (!realtime) return;
  if (services().cancel_realtime_session) services().cancel_realtime_session(std::move(realtime), app);
  realtime.reset();
}

void overlay_idle(shell::AppHandle& app) {
  if (services().sync_overlay_for_state) services().sync_overlay_for_state(app, "idle");
}
}  // namespace

// Whether disarm still found an armed stream, and which session the capture holds, picks the path.
// Each path either hands its work to a finisher or calls report_finished itself, so that the
// machine does not stay Finishing.
void stop_capture(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                  TeardownMode mode, Capture capture) {
  const bool armed = state->audio->disarm();
  if (capture.live) {
    // A live dictation has inserted text already: its finisher saves it and
    // hands on the rest, also when the stream is gone.
    if (armed) {
      // The stop cue belongs to a microphone that was still running; when the stream was already
      // gone, the live session is cancelled instead, so that it pastes nothing more.
      emit_audio_cue(app, *state, CueKind::Stop);
    } else {
      capture.live->cancel();
    }
    present_lifecycle(app, *state);
    // When spawn_finisher returns false there is no finisher to report the end of this generation,
    // so it is reported here.
    if (!spawn_finisher(app, state, generation, [&app, state, generation, live = std::move(capture.live), mode] {
          finish_live_recording(app, state, generation, live, mode);
        }))
      report_finished(app, *state, generation);
    return;
  }
  if (!armed) {
    // The stream already failed or was torn down: nothing to finish.
    cancel_realtime(app, capture.realtime);
    if (capture.batch) capture.batch->cancel();
    capture.batch.reset();
    // Only a stop caused by a capture fault shows an error here; with any other mode a stream that
    // is already gone ends the dictation without a message.
    if (mode == TeardownMode::CaptureFault) emit_dictation_error(app, reason::kCaptureFault, message::kCaptureFault);
    report_finished(app, *state, generation);
    return;
  }
  present_lifecycle(app, *state);
  bool started;
  // Without a batch session finish_recording takes over, and the realtime pointer it receives may
  // be null.
  if (capture.batch) {
    started = spawn_finisher(app, state, generation,
                             [&app, state, generation, spec = capture.spec, batch = std::move(capture.batch), mode] {
                               finish_batch_recording(app, state, generation, spec, batch, mode);
                             });
  } else {
    started = spawn_finisher(app, state, generation,
                             [&app, state, generation, spec = capture.spec, rt = std::move(capture.realtime), mode] {
                               finish_recording(app, state, generation, spec, rt, mode);
                             });
  }
  if (!started) report_finished(app, *state, generation);
}

// Cancels whatever the capture holds and drops the recorded audio. A batch session comes back
// cancelled but not joined, so the caller has to wait for its worker; the flag is true when
// releasing the microphone timed out.
std::pair<std::shared_ptr<BatchDictationSession>, bool> discard_capture(shell::AppHandle& app, AppState& state,
                                                                        Capture capture) {
  cancel_realtime(app, capture.realtime);
  if (capture.batch) capture.batch->cancel();
  if (capture.live) capture.live->cancel();
  capture.live.reset();
  bool timed_out = false;
  // The capture is taken only if this call disarmed the stream; otherwise no timeout is reported.
  if (state.audio->disarm()) timed_out = state.audio->take_capture_with_status().teardown_timed_out;
  return {std::move(capture.batch), timed_out};
}

void cancel_capture(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                    Capture capture) {
  if (auto live = std::move(capture.live)) {
    // The cancel flag first, so that nothing more is pasted once the
    // microphone goes; the finisher keeps what was already inserted.
    live->cancel();
    (void)state->audio->disarm();
    emit_audio_cue(app, *state, CueKind::Stop);
    present_lifecycle(app, *state);
    overlay_idle(app);
    if (!spawn_finisher(app, state, generation, [&app, state, generation, live] {
          finish_live_recording(app, state, generation, live, TeardownMode::Cancel);
        }))
      report_finished(app, *state, generation);
    return;
  }
  auto [batch, timed_out] = discard_capture(app, *state, std::move(capture));
  emit_audio_cue(app, *state, CueKind::Stop);
  if (timed_out) emit_dictation_error(app, reason::kMicReleaseTimeout, message::kMicReleaseShort);
  // With no batch worker to wait for, the generation is over at once.
  if (!batch) {
    report_finished(app, *state, generation);
    return;
  }
  present_lifecycle(app, *state);
  overlay_idle(app);
  // The machine stays Finishing until the worker has stopped; the guard reports.
  if (!spawn_finisher(app, state, generation, [batch = std::move(batch)] { (void)batch->join(); }))
    report_finished(app, *state, generation);
}

}  // namespace quor::dictation
