/*
 * Ends a recording on a thread of its own: spawn_finisher runs a body under a guard, and the three
 * finishers here take the captured audio, obtain the text, hand it on and report Finished to the
 * machine. The cloud and batch finishers pass the capture gate first and share deliver_transcript,
 * which reports Finished itself. The live finisher has no gate and no delivery step; it stores a
 * summary of what its session did. Every exit of a finisher has to lead to one Finished report,
 * and at most one closing error is chosen by a fixed precedence.
 */
#include "dictation/flow/finish.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "dictation/flow/batch.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/errors.h"
#include "dictation/flow/gate.h"
#include "dictation/flow/live.h"
#include "dictation/flow/services.h"
#include "dictation/flow/snapshot.h"
#include "speech/audio/audio_state.h"
#include "speech/transcriber/loaded_backend.h"

namespace quor::dictation {

namespace {
constexpr const char* kPoisoned = "dictation state lock poisoned";

bool cue_enabled_now(AppState& state) {
  // A poisoned audio-feedback lock ends the finisher (its guard still reports).
  return state.overlay.audio_feedback_enabled.get("audio feedback lock poisoned");
}

// Does nothing for a null session, so the early exits can call it for plain uploads too. The
// caller's pointer is empty afterwards even when no cancel service is installed.
void cancel_realtime(shell::AppHandle& app, std::shared_ptr<RealtimeSession>& realtime) {
  if (!realtime) return;
  if (services().cancel_realtime_session) services().cancel_realtime_session(std::move(realtime), app);
  realtime.reset();
}

// The messages of a recording the gate turned down, first match wins.
void report_rejection(shell::AppHandle& app, bool release_timed_out, TeardownMode mode, std::uint64_t raw_samples,
                      CaptureVerdict verdict) {
  // A capture fault outranks a release timeout, and both are reported whatever the length. With
  // neither, a recording shorter than kMinSamplesForNoSpeechMessage ends without a message.
  if (release_timed_out && mode != TeardownMode::CaptureFault) {
    emit_dictation_error(app, reason::kMicReleaseTimeout, message::kMicReleaseShort);
  } else if (mode == TeardownMode::CaptureFault) {
    emit_dictation_error(app, reason::kCaptureFault, message::kCaptureFault);
  } else if (raw_samples >= kMinSamplesForNoSpeechMessage) {
    if (verdict == CaptureVerdict::TooFewActiveFrames) {
      emit_dictation_error(app, reason::kTooLittleSpeech, message::kTooLittleSpeech);
    } else {
      emit_dictation_error(app, reason::kNoSpeech, message::kNoSpeech);
    }
  }
}

void report_release_timeout(shell::AppHandle& app, bool delivered) {
  emit_dictation_error(app, reason::kMicReleaseTimeout,
                       delivered ? message::kMicReleaseAfterDelivery : message::kMicReleaseShort);
}

std::string spec_model_id(const DictationSpec& spec) { return spec.backend ? spec.backend->model_id() : std::string(); }
}  // namespace

// Backstop for a body that ended without reporting. The finishers report on their own paths, so
// after a normal run this sends a second Finished for the same generation. Nothing may escape
// here, because an exception leaving a destructor terminates the process.
FinishGuard::~FinishGuard() {
  if (!app_) return;
  shell::AppHandle* app = app_;
  app_ = nullptr;
  try {
    report_finished(*app, *state_, generation_);
  } catch (...) {
    spdlog::error("[dictation] finish report failed generation={}", generation_);
  }
}

void run_with_finish_guard(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                           const std::function<void()>& body) {
  // Declared before the body runs, so its destructor reports after the body is done, also when the
  // body returned early.
  FinishGuard guard(app, std::move(state), generation);
  run_thread_entry("quor-dictation-finish", body);
}

namespace {
// Detached finishers that have been counted in and have not yet let go of their captures.
std::atomic<int> g_finishers{0};
}  // namespace

// The acquire pairs with the release decrement: a caller that reads zero also sees everything the
// finishers wrote.
int finishers_in_flight() { return g_finishers.load(std::memory_order_acquire); }

// On false the body has not run and no Finished was sent, since the guard exists only inside the
// thread; ending the generation is then left to the caller.
bool spawn_finisher(shell::AppHandle& app, std::shared_ptr<AppState> state, std::uint64_t generation,
                    std::function<void()> body) {
  // The detached thread keeps a plain pointer, so the app handle must outlive each finisher;
  // finishers_in_flight lets a caller check for that.
  shell::AppHandle* handle = &app;
  // Counted before the thread exists, so a finisher that is running is never missing from the
  // count.
  g_finishers.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([handle, state = std::move(state), generation, body = std::move(body)]() mutable {
      set_thread_name("quor-dictation-finish");
      run_with_finish_guard(*handle, std::move(state), generation, body);
      state.reset();
      // The body owns whatever its closure captured. It is dropped before the decrement; otherwise
      // those objects could still be destroyed after the count had reached zero.
      body = nullptr;
      g_finishers.fetch_sub(1, std::memory_order_release);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    g_finishers.fetch_sub(1, std::memory_order_relaxed);
    spdlog::error("[dictation] failed to spawn finisher generation={} error={}", generation, e.what());
    return false;
  }
}

// Steps the machine and carries out the resulting effects on the calling thread, so a finisher may
// run follow-up work here before it returns.
void report_finished(shell::AppHandle& app, AppState& state, std::uint64_t generation) {
  run(app, state, step(state, event::Finished{generation}));
}

// Reports Finished on both of its paths, so a caller must not report again after it. The result
// tells whether the text was delivered, which selects the wording of a later release-timeout
// message.
bool deliver_transcript(shell::AppHandle& app, AppState& state, std::uint64_t generation, const DictationSpec& spec,
                        FinishedTranscript t) {
  const std::string text(utf8::trim(t.text));
  // Text of only whitespace trims to nothing and ends the dictation quietly, without entering the
  // pipeline.
  if (text.empty()) {
    report_finished(app, state, generation);
    return false;
  }
  dictation_pipeline::PipelineRequest request;
  request.active_frames = t.active_frames;
  request.rms = t.rms;
  request.peak = t.peak;
  request.transcript = text;
  request.language = spec.language;
  // The paste target comes from the shared state at delivery time, while language and text
  // settings come from the spec fixed for this dictation.
  request.target_app_name = state.paste_destination.target_name.get(kPoisoned);
  request.target_pid = state.paste_destination.target_pid.get(kPoisoned);
  request.text_settings = spec.text_settings;
  request.audio_cue_enabled = t.cue_enabled;
  request.cloud_refinement_allowed = true;
  const dictation_pipeline::DictationFacts facts{t.model, t.audio_seconds, t.cloud};

  auto state_ref = app.state();
  bool delivered;
  if (services().complete_dictation) {
    delivered = services().complete_dictation(app, state_ref, request, facts);
  } else {
    auto outcome = dictation_pipeline::complete_dictation(app, state_ref, request, facts);
    if (!outcome.ok())
      spdlog::info("[dictation] transcript rejected reason={}", dictation_pipeline::reason_code(outcome.rejection));
    delivered = outcome.ok();
  }
  // Sent only after the pipeline has returned, so the generation is not reported over while its
  // text is still on the way.
  report_finished(app, state, generation);
  return delivered;
}

// Cloud finisher, for a realtime session or a plain upload. The samples are taken in both cases,
// because the gate needs them and a failed realtime session falls back to uploading them.
void finish_recording(shell::AppHandle& app, std::shared_ptr<AppState> state_ref, std::uint64_t generation,
                      std::shared_ptr<const DictationSpec> spec, std::shared_ptr<RealtimeSession> realtime,
                      TeardownMode mode) {
  AppState& state = *state_ref;
  if (realtime && services().commit_realtime_session) (void)services().commit_realtime_session(*realtime);
  audio::TakenCapture taken = state.audio->take_capture_with_status();
  // With no samples there is nothing to gate or upload, and no stop cue is sent. Unlike
  // report_rejection, this path stays silent unless the capture faulted or the release timed out.
  if (taken.samples.empty()) {
    cancel_realtime(app, realtime);
    if (taken.teardown_timed_out && mode != TeardownMode::CaptureFault) {
      emit_dictation_error(app, reason::kMicReleaseTimeout, message::kMicReleaseShort);
    } else if (mode == TeardownMode::CaptureFault) {
      emit_dictation_error(app, reason::kCaptureFault, message::kCaptureFault);
    }
    report_finished(app, state, generation);
    return;
  }
  const bool cue = cue_enabled_now(state);
  const GateStats g = gate_stats(taken.samples, cue);
  const CaptureVerdict verdict = verdict_for(g.active_frames, g.rms, g.peak, cue);
  // Sent before the verdict is acted on, so a rejected recording gets its stop cue too.
  emit_audio_cue(app, state, CueKind::Stop);
  if (verdict != CaptureVerdict::Transcribe) {
    spdlog::warn("{}", CaptureGateLog{g.active_frames, g.rms, g.peak, g.raw_samples, g.analysis_samples, verdict, cue}
                           .to_string());
    cancel_realtime(app, realtime);
    report_rejection(app, taken.teardown_timed_out, mode, g.raw_samples, verdict);
    report_finished(app, state, generation);
    return;
  }
  auto part = analysed_part(taken.samples, cue);
  // An owned copy of the analysed part; a first upload and a fallback upload both send these same
  // samples.
  std::vector<float> analysed(part.begin(), part.end());
  const std::uint64_t seconds = audio_seconds(analysed.size());

  auto upload = [&](const std::optional<std::string>& request_id) {
    if (!services().transcribe_audio_cloud_inner) {
      CloudOutcome o;
      o.failure = {"client_configuration_error",
                   "Cloud transcription isn't configured correctly. Use a local model and try again later.", false};
      return o;
    }
    return services().transcribe_audio_cloud_inner(app, state, analysed, spec->language, request_id);
  };
  CloudOutcome outcome;
  if (!realtime) {
    outcome = upload(std::nullopt);
  } else {
    // Read before the session is moved into the finish call, because the fallback upload needs the
    // id afterwards.
    std::string request_id = services().realtime_request_id ? services().realtime_request_id(*realtime) : "";
    if (services().finish_realtime_session) {
      outcome = services().finish_realtime_session(std::move(realtime));
    } else {
      outcome.failure = {"service_unavailable", "Cloud service is unavailable", false};
    }
    realtime.reset();
    // Only a transport failure is tried again as an upload, under the realtime request id. Any
    // other failure is reported as it came.
    if (!outcome.transcript && outcome.failure.transport) {
      spdlog::warn("[cloud-realtime] session failed; using batch fallback fallback_reason={}", outcome.failure.code);
      outcome = upload(request_id);
    }
  }
  if (!outcome.transcript) {
    emit_dictation_error(app, outcome.failure.code, outcome.failure.message);
    report_finished(app, state, generation);
    return;
  }
  FinishedTranscript t;
  t.text = std::move(outcome.transcript->text);
  t.model = outcome.transcript->realtime ? "scribe-v2-realtime" : "platform-transcribe";
  t.active_frames = g.active_frames;
  t.rms = g.rms;
  t.peak = g.peak;
  t.audio_seconds = seconds;
  t.cue_enabled = cue;
  t.cloud = true;
  const bool delivered = deliver_transcript(app, state, generation, *spec, std::move(t));
  // Finished has already been reported by now. A fault is announced even though the text was
  // delivered, and it hides a release timeout.
  if (mode == TeardownMode::CaptureFault) {
    emit_dictation_error(app, reason::kCaptureFault, message::kCaptureFault);
  } else if (taken.teardown_timed_out) {
    report_release_timeout(app, delivered);
  }
}

// Local batch finisher: the worker has decoded during the recording, so this waits for the rest
// and applies the gate to the worker's own statistics.
void finish_batch_recording(shell::AppHandle& app, std::shared_ptr<AppState> state_ref, std::uint64_t generation,
                            std::shared_ptr<const DictationSpec> spec, std::shared_ptr<BatchDictationSession> batch,
                            TeardownMode mode) {
  AppState& state = *state_ref;
  // The worker had the audio through its tap; these samples are not needed.
  const bool timed_out = state.audio->take_capture_with_status().teardown_timed_out;
  emit_audio_cue(app, state, CueKind::Stop);
  // Blocks until the worker has ended; the session is then released before the gate and the
  // delivery.
  auto joined = batch->join();
  batch.reset();
  if (!joined.ok()) {
    spdlog::error("[batch] worker panicked");
    emit_dictation_error(app, reason::kWorkerFailed, message::kWorkerFailed);
    report_finished(app, state, generation);
    return;
  }
  BatchDictationResult& r = *joined;
  const bool cue = cue_enabled_now(state);
  const CaptureVerdict verdict = verdict_for(r.active_frames, r.rms, r.peak, cue);
  // The gate comes before the check for failed chunks, so a recording without enough speech gets
  // the speech message even when its chunks also failed to decode.
  if (verdict != CaptureVerdict::Transcribe) {
    spdlog::warn("{}", CaptureGateLog{r.active_frames, r.rms, r.peak, r.raw_samples, r.analysis_samples, verdict, cue}
                           .to_string());
    report_rejection(app, timed_out, mode, r.raw_samples, verdict);
    report_finished(app, state, generation);
    return;
  }
  // Nothing at all was recovered. If some chunks failed but others gave text, that text is
  // delivered and the incomplete message follows.
  if (r.text.empty() && r.failed_chunks > 0) {
    emit_dictation_error(app, reason::kTranscriptionFailed, message::kTranscriptionFailed);
    report_finished(app, state, generation);
    return;
  }
  FinishedTranscript t;
  t.text = r.text;
  // The model that answered is preferred; the spec's backend is the fallback, and the id stays
  // empty when there is no backend.
  t.model = r.model ? *r.model : spec_model_id(*spec);
  t.active_frames = r.active_frames;
  t.rms = r.rms;
  t.peak = r.peak;
  t.audio_seconds = audio_seconds(r.analysis_samples);
  t.cue_enabled = cue;
  t.cloud = false;
  const bool delivered = deliver_transcript(app, state, generation, *spec, std::move(t));
  // Only the first match is shown: with one failed chunk and a release timeout, the user reads the
  // incomplete message and the timeout goes unmentioned.
  if (mode == TeardownMode::CaptureFault) {
    emit_dictation_error(app, reason::kCaptureFault, message::kCaptureFault);
  } else if (r.failed_chunks > 0) {
    emit_dictation_error(app, reason::kIncomplete, message::kIncomplete);
  } else if (r.fell_behind) {
    emit_dictation_error(app, reason::kFellBehind, message::kFellBehind);
  } else if (timed_out) {
    report_release_timeout(app, delivered);
  }
}

}  // namespace quor::dictation

namespace quor::dictation {

namespace {
// Uses the installed service if there is one, else sends the event directly; without an overlay
// window that notice is dropped.
void overlay_notice(shell::AppHandle& app, const char* message) {
  if (services().emit_overlay_error) {
    services().emit_overlay_error(app, message);
  } else if (app.has_window("overlay")) {
    (void)app.emit_to("overlay", "overlay-error", json::Json(message));
  }
}
}  // namespace

// Live finisher. Here the errors go out before Finished, the reverse of the order after a
// delivered cloud or batch transcript.
void finish_live_recording(shell::AppHandle& app, std::shared_ptr<AppState> state_ref, std::uint64_t generation,
                           std::shared_ptr<LiveDictationSession> live, TeardownMode mode) {
  AppState& state = *state_ref;
  const bool timed_out = state.audio->take_capture_with_status().teardown_timed_out;
  const LiveDictationResult r = live->join();
  live.reset();
  const auto summary = r.summary();
  const bool cancel = mode == TeardownMode::Cancel;
  const bool handed_off = r.clipboard_handoff && !r.clipboard_handoff_failed;
  if (summary) {
    // Shows the clipboard notice only when the closing error will not mention the clipboard.
    // Falling behind and the duration cap have handed-off wordings of their own, so they are left
    // out, unless an overflow takes precedence: in FellBehind mode with an overflow, the error
    // speaks of lost audio and this notice covers the copied text.
    if (!cancel && !r.cancelled && !r.incomplete && handed_off &&
        (mode == TeardownMode::CaptureFault || r.overflow ||
         (mode != TeardownMode::FellBehind && mode != TeardownMode::DurationCap && !r.fell_behind))) {
      const auto kind = static_cast<std::uint8_t>(r.paste_mode);
      overlay_notice(app, r.failure_reason          ? overlay_text::kLivePaused
                          : kind == 2 || kind % 2 ? overlay_text::kCopiedToClipboard
                                                  : overlay_text::kTargetChanged);
    }
    // Stored whenever the session has a summary, even after a cancel; the cancel mode silences
    // messages, not the record.
    dictation_pipeline::DictationRecord record;
    record.target_app_name = r.target_app;
    record.model = r.model_id;
    record.language = r.language;
    record.raw_transcript = summary->raw_text;
    record.processed_text = summary->processed_text;
    record.final_text = summary->inserted_text;
    record.duration_seconds = r.audio_seconds;
    record.processing_path = "local_live";
    record.post_processed = summary->post_processed;
    record.mode = summary->mode;
    dictation_pipeline::persist_dictation(app, state_ref, record);
  }
  bool reported = false;
  auto report = [&](const char* reason, const char* message) {
    emit_dictation_error(app, reason, message);
    reported = true;
  };
  // First match wins. A session that was itself cancelled reports nothing but a capture fault, and
  // an incomplete one reports its own failure ahead of the reason the recording stopped.
  if (!cancel) {
    if (r.cancelled) {
      if (mode == TeardownMode::CaptureFault) report(reason::kCaptureFault, message::kCaptureFault);
    } else if (r.incomplete) {
      // A failed clipboard handoff comes first, ahead of a worker failure, since the recovered
      // text did not reach the clipboard.
      if (r.clipboard_handoff_failed) {
        report(reason::kHandoffFailed, message::kHandoffFailed);
      } else if (r.worker_failed) {
        report(reason::kWorkerFailed, message::kLiveWorkerFailed);
      } else {
        // The session's own failure code is passed on when it has one; the sentence depends on
        // whether a clipboard handoff took place.
        const std::string code = r.failure_reason.value_or(reason::kTranscriptionFailed);
        emit_dictation_error(app, code, r.clipboard_handoff ? message::kLiveSegmentsRecovered
                                                            : message::kLiveSegmentsFailed);
        reported = true;
      }
    } else if (mode == TeardownMode::CaptureFault) {
      report(reason::kCaptureFault, message::kCaptureFault);
    } else if (r.overflow) {
      report(reason::kAudioOverflow, message::kAudioOverflow);
    } else if (mode == TeardownMode::FellBehind || r.fell_behind) {
      report(reason::kFellBehind, handed_off ? message::kFellBehindHandedOff : message::kFellBehind);
    } else if (mode == TeardownMode::DurationCap) {
      report(reason::kDurationCap, handed_off ? message::kDurationCapHandedOff : message::kDurationCap);
    }
  }
  // Sent only when no other error was, which includes the cancel mode. Without a summary, or after
  // a cancelled session, the short wording is used because the longer one claims that the
  // dictation finished.
  if (!reported && timed_out)
    emit_dictation_error(app, reason::kMicReleaseTimeout,
                         !summary || r.cancelled ? message::kMicReleaseShort : message::kMicReleaseAfterDelivery);
  report_finished(app, state, generation);
}

}  // namespace quor::dictation
