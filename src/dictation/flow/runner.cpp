// The effect runner and the capture start.
#include <unistd.h>

#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "core/util/utf8.h"
#include "dictation/flow/batch.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/errors.h"
#include "dictation/flow/live.h"
#include "dictation/flow/services.h"
#include "dictation/flow/snapshot.h"
#include "dictation/hotkey/key_monitor.h"
#include "settings/preferences/hooks.h"
#include "speech/audio/audio_state.h"
#include "speech/transcriber/loaded_backend.h"
#include "text/dictionary/dictionary.h"

namespace quor::dictation {

namespace {
constexpr const char* kPoisoned = "dictation state lock poisoned";

Services& svc() { return services(); }

void present_lifecycle(shell::AppHandle& app, AppState& state) {
  if (svc().present_lifecycle) svc().present_lifecycle(state, app);
}

void reconcile(shell::AppHandle& app, AppState& state) {
  if (svc().reconcile_after_dictation) svc().reconcile_after_dictation(state, app);
}

// With no check installed, dictation is allowed.
bool dictation_allowed(AppState& state) {
  return !svc().dictation_allowed || svc().dictation_allowed(state);
}

// The closure keeps a bare pointer to the handle, so the handle must stay alive until the main
// thread has run it.
void show_main_at_home(shell::AppHandle& app) {
  shell::AppHandle* handle = &app;
  app.run_on_main([handle] {
    if (auto& show = settings::hooks().show_main_section_for) {
      show(*handle, "home");
    } else {
      (void)handle->window_command("main", "show", json::Json::object());
    }
  });
}

// An installed provider takes precedence over the model slot. Null means the slot is empty or its
// backend is quarantined. The shared pointer is copied under the slot's lock, so the backend
// outlives a later change of the slot.
std::shared_ptr<transcriber::LoadedBackend> take_backend(AppState& state) {
  if (svc().dictation_backend) return svc().dictation_backend(state);
  auto slot = state.model.slot.lock("model slot lock poisoned");
  if (*slot && !(*slot)->is_quarantined()) return *slot;
  return nullptr;
}

// Steps StartFailed for the start and runs its effects; always false.
bool report_start_failed(shell::AppHandle& app, AppState& state, std::uint64_t generation) {
  // The machine accepts this only while it is Starting with the same generation, so a late report
  // cannot end a newer start.
  run(app, state, step(state, event::StartFailed{generation}));
  return false;
}

// Admitted appears only when CaptureReady moved the machine to Recording; a Teardown or Discard
// gives false. Ask before the step is moved into run().
bool admitted_in(const Step& s) {
  for (const auto& e : s.effects)
    if (std::holds_alternative<effect::Admitted>(e)) return true;
  return false;
}

void overlay_error(shell::AppHandle& app, const char* message) {
  if (svc().emit_overlay_error) {
    svc().emit_overlay_error(app, message);
  } else if (app.has_window("overlay")) {
    (void)app.emit_to("overlay", "overlay-error", json::Json(message));
  }
}

// Steps 4 to 17 of the capture start; `generation` follows a rebase.
bool set_up_capture(shell::AppHandle& app, const std::shared_ptr<AppState>& state_ref, std::uint64_t& generation,
                    bool locked, bool from_overlay) {
  AppState& state = *state_ref;
  bool use_cloud = false;
  {
    auto source = state.dictation.transcription_source.lock(kPoisoned);
    // Cloud needs both the selected source and the user's consent. Without consent the dictation
    // takes the local path and needs a local backend.
    use_cloud = *source == TranscriptionSource::Cloud && state.dictation.cloud_audio_consent.get(kPoisoned);
  }

  std::shared_ptr<transcriber::LoadedBackend> backend;
  if (!use_cloud) {
    backend = take_backend(state);
    if (!backend) return report_start_failed(app, state, generation);
    backend->prepare_in_background();
  }

  if (from_overlay) {
    shell::AppHandle* handle = &app;
    app.run_on_main([handle] { (void)handle->window_command("main", "hide", json::Json::object()); });
  }

  platform::FrontmostApp front;
  if (svc().frontmost_app) front = svc().frontmost_app();
  const std::int32_t own_pid = static_cast<std::int32_t>(::getpid());
  std::int32_t target_pid = -1;
  std::string target_name = "unknown";
  // The target must be another process. If this one is frontmost, an overlay start falls back to
  // the last other app: with own pid 500, frontmost 500 and last other app 812, the target is 812.
  // A hotkey start in the same situation keeps -1 and "unknown".
  if (front.pid >= 1 && front.pid != own_pid) {
    target_pid = front.pid;
    target_name = front.name;
  } else if (from_overlay && front.pid == own_pid) {
    if (auto last = state.paste_destination.last_other_app.get(kPoisoned)) {
      target_pid = last->pid;
      target_name = last->name;
    }
  }
  spdlog::debug("[dictation] target: {} (pid {}; frontmost {}, pid {})", target_name, target_pid, front.name, front.pid);
  state.paste_destination.target_pid.set(target_pid, kPoisoned);
  state.paste_destination.target_name.set(target_name, kPoisoned);

  const bool cue_enabled = state.overlay.audio_feedback_enabled.get("audio feedback lock poisoned");

  auto spec = std::make_shared<DictationSpec>();
  spec->language = state.dictation.language.get(kPoisoned);
  if (!use_cloud) {
    auto words = svc().list_words ? svc().list_words(app) : dictionary::list_word_texts();
    // A word list that cannot be read only costs the prompt; the start goes on without it.
    if (words.ok()) spec->prompt = build_dictionary_prompt(*words);
  }
  spec->backend = backend;
  spec->text_settings = TextSettings::from_state(state);
  std::shared_ptr<const DictationSpec> shared_spec = spec;

  std::optional<std::string> agent_session = state.agent_companion.focused_reply_session.get(kPoisoned);
  // Taken before the next line moves the optional away. That line stores even an empty value, so a
  // reply session left by an earlier dictation is overwritten.
  const bool has_agent = agent_session.has_value();
  state.paste_destination.agent_reply_session.set(std::move(agent_session), kPoisoned);

  // Here `locked` is the value the start began with. A trigger that locks the dictation during
  // setup changes the machine's phase but not this copy, so such a dictation is not live.
  const bool live = state.dictation.insertion_mode.get(kPoisoned) == InsertionMode::Live && locked && !use_cloud &&
                    !has_agent;

  Capture capture;
  capture.spec = shared_spec;
  capture.use_cloud = use_cloud;
  // Set when the cloud start yields neither a failure nor a session; the audio is then started
  // directly further down.
  bool plain = false;
  if (use_cloud) {
    RealtimeStart started;
    if (svc().begin_realtime_session) {
      started = svc().begin_realtime_session(app, state, spec->language, cue_enabled, generation);
    } else {
      // With no realtime provider installed a cloud start fails here, before any audio is started
      // by this function.
      started.failure = CloudTranscribeFailure{
          "client_configuration_error",
          "Cloud transcription isn't configured correctly. Use a local model and try again later.", false};
    }
    if (started.failure) {
      emit_dictation_error(app, started.failure->code, started.failure->message);
      report_start_failed(app, state, generation);
      present_lifecycle(app, state);
      return false;
    }
    if (started.session) {
      capture.realtime = std::move(started.session);
    } else {
      // The machine swaps the generation for a fresh one, say 7 for 8, and from then on ignores
      // events that carry 7. The step's only effect holds the new number, which must be used for
      // the audio and all later events.
      Step s = step(state, event::Rebase{generation});
      if (s.effects.size() != 1 || !std::holds_alternative<effect::Rebased>(s.effects[0]))
        return report_start_failed(app, state, generation);
      generation = std::get<effect::Rebased>(s.effects[0]).generation;
      plain = true;
    }
  } else if (live) {
    capture.live = LiveDictationSession::start(
        app, state_ref, LiveDictationConfig{target_name, shared_spec, generation, target_pid, cue_enabled});
    if (!capture.live) {
      overlay_error(app, overlay_text::kCouldNotStartLive);
      return report_start_failed(app, state, generation);
    }
  }
  // Batch serves the remaining local starts, such as push-to-talk ones, which are not locked.
  if (!use_cloud && !live) {
    capture.batch = BatchDictationSession::start(app, state_ref, shared_spec, generation, cue_enabled);
    if (!capture.batch) {
      overlay_error(app, overlay_text::kCouldNotStart);
      return report_start_failed(app, state, generation);
    }
  }
  if (plain && !state.audio->start(generation)) return report_start_failed(app, state, generation);

  // A fault may fire before the machine owns the capture. Reason 0 maps to mode 2, CaptureFault,
  // which a machine still Starting keeps as its pending stop unless an earlier one is there. The
  // CaptureReady below then yields a Teardown instead of Admitted, so this check has to come
  // first.
  if (state.audio->fault_fired()) {
    run(app, state, step(state, event::EndBackground{generation, static_cast<std::uint8_t>(BackgroundEndReason::CaptureFault)}));
  }
  // Hands the capture over to the machine, which answers with Admitted, with a Teardown if a stop
  // came in during setup, or with a Discard if the generation is stale. Whichever comes back,
  // run() deals with the capture.
  Step ready = step(state, event::CaptureReady<Capture>{std::move(capture), default_clock().now(), generation});
  const bool admitted = admitted_in(ready);
  run(app, state, std::move(ready));
  // The hotkey loop, parked without a time-out, takes up the recording's
  // watchdog now.
  if (admitted && state.hotkey.key_monitor) state.hotkey.key_monitor->unpark();
  return admitted;
}

}  // namespace

// Runs the checks that can refuse a start, then sets up the capture. A refusal is reported as
// StartFailed, because the machine is already Starting and would otherwise stay there and accept
// no new dictation. Returns true only if the recording was admitted.
bool begin_capture(shell::AppHandle& app, std::shared_ptr<AppState> state_ref, std::uint64_t generation, bool locked,
                   bool from_overlay) {
  AppState& state = *state_ref;
  try {
    if (!dictation_allowed(state) && !dictation_allowed(state)) {
      show_main_at_home(app);
      return report_start_failed(app, state, generation);
    }
    if (state.transform.running.load(std::memory_order_acquire)) {
      overlay_error(app, overlay_text::kTransformRunning);
      return report_start_failed(app, state, generation);
    }
    // A start during a running teardown is refused with an error instead of waiting for it.
    if (state.audio->teardown_in_flight()) {
      emit_dictation_error(app, reason::kMicResetting, message::kMicResetting);
      return report_start_failed(app, state, generation);
    }
    return set_up_capture(app, state_ref, generation, locked, from_overlay);
  } catch (...) {
    spdlog::error("[dictation] capture setup panicked generation={}", generation);
    // set_up_capture takes `generation` by reference, so after a rebase this reports the new
    // number; the old one would be ignored and leave the machine Starting.
    return report_start_failed(app, state, generation);
  }
}

// Returns 2 if the step held no capture start, 1 if a start went through and 0 if it failed. Must
// be called without the machine's lock, since several effects step or lock the machine again.
std::uint8_t run(shell::AppHandle& app, AppState& state, Step s) {
  std::uint8_t outcome = 2;
  for (auto& e : s.effects) {
    std::visit(
        [&](auto&& eff) {
          using E = std::decay_t<decltype(eff)>;
          if constexpr (std::is_same_v<E, effect::BeginCapture>) {
            auto state_ref = app.state();
            if (eff.from_overlay) {
              // An overlay start runs on the caller's thread, so its outcome tells whether the
              // recording was admitted. The hotkey and trigger starts below get a thread of their
              // own, and there 1 only means that the thread was launched.
              outcome = begin_capture(app, state_ref, eff.generation, eff.locked, true) ? 1 : 0;
            } else {
              shell::AppHandle* handle = &app;
              try {
                // The detached thread shares ownership of the state but holds the app handle as a
                // bare pointer, so the handle must outlive it.
                std::thread(
                    [handle, state_ref, g = eff.generation, locked = eff.locked] {
                      run_thread_entry("quor-dictation-start", [&] {
                        set_thread_name("quor-dictation-start");
                        begin_capture(*handle, state_ref, g, locked, false);
                      });
                    })
                    .detach();
                outcome = 1;
              } catch (const std::system_error& ex) {
                spdlog::error("[dictation] failed to spawn capture setup error={}", ex.what());
                // No thread will report back for this generation, so the failure is stepped here
                // to bring the machine out of Starting.
                run(app, state, step(state, event::StartFailed{eff.generation}));
                outcome = 0;
              }
            }
          } else if constexpr (std::is_same_v<E, effect::Rebased>) {
            // The capture start reads the new generation from the step itself.
          } else if constexpr (std::is_same_v<E, effect::Admitted>) {
            present_lifecycle(app, state);
            // A stop may have come in since the step that admitted the recording. The generation
            // is checked again, and the lock is held through the cue so that no other event can
            // end the recording between check and sound.
            auto m = state.machine.lock_take_over();
            auto* rec = m->recording();
            if (rec && rec->generation == eff.generation) emit_audio_cue(app, state, CueKind::Start);
          } else if constexpr (std::is_same_v<E, effect::Teardown<Capture>>) {
            auto state_ref = app.state();
            // The machine has already left Recording. For Cancel and the stopping modes it waits
            // in Finishing until a Finished event with this generation arrives; after Shutdown it
            // is in its terminal phase, so the capture is just discarded. The default branch takes
            // Stop, CaptureFault, WorkerFailed, FellBehind and DurationCap, and passes the mode
            // on.
            switch (eff.mode) {
              case TeardownMode::Cancel:
                cancel_capture(app, state_ref, eff.generation, std::move(eff.capture));
                break;
              case TeardownMode::Shutdown:
                (void)discard_capture(app, state, std::move(eff.capture));
                break;
              default:
                stop_capture(app, state_ref, eff.generation, eff.mode, std::move(eff.capture));
                break;
            }
          } else if constexpr (std::is_same_v<E, effect::Discard<Capture>>) {
            (void)discard_capture(app, state, std::move(eff.capture));
          } else if constexpr (std::is_same_v<E, effect::ShowLocked>) {
            if (svc().sync_overlay_with_dictation) svc().sync_overlay_with_dictation(app);
          } else if constexpr (std::is_same_v<E, effect::Released>) {
            present_lifecycle(app, state);
            reconcile(app, state);
          } else if constexpr (std::is_same_v<E, effect::StartAborted>) {
            reconcile(app, state);
          } else if constexpr (std::is_same_v<E, effect::StartRefused>) {
            // The machine refuses a start when no model is usable. The main window comes up only
            // if dictation is not allowed either.
            if (!dictation_allowed(state)) show_main_at_home(app);
          }
        },
        e);
  }
  return outcome;
}

bool toggle_recording_from_overlay(shell::AppHandle& app) {
  auto state = app.state();
  Step s = step(*state, event::OverlayToggle{});
  const bool handled = s.handled;
  const std::uint8_t outcome = run(app, *state, std::move(s));
  // A toggle that stops a recording leaves the outcome at 2 and returns true. A start that was not
  // admitted gives 0 and so false, and a toggle ignored while Starting or Finishing is false
  // through `handled`.
  return handled && outcome != 0;
}

// During setup this only records a pending stop, and the step has no effects. The teardown follows
// once the capture is ready.
void stop_recording(shell::AppHandle& app) {
  auto state = app.state();
  run(app, *state, step(*state, event::Stop{}));
}

// False when nothing is running, and also when another stop was already pending during setup,
// because the first stop wins there.
bool cancel_recording(shell::AppHandle& app) {
  auto state = app.state();
  Step s = step(*state, event::Cancel{});
  const bool handled = s.handled;
  run(app, *state, std::move(s));
  return handled;
}

// Takes effect only if `generation` is the dictation now starting or recording, so a late report
// about an earlier one changes nothing.
void end_background(shell::AppHandle& app, std::uint64_t generation, BackgroundEndReason why) {
  auto state = app.state();
  run(app, *state, step(*state, event::EndBackground{generation, static_cast<std::uint8_t>(why)}));
}

// A running recording is discarded within this call. During setup, Shutdown replaces any pending
// stop, and the capture is discarded when it becomes ready.
void shutdown(shell::AppHandle& app) {
  auto state = app.state();
  run(app, *state, step(*state, event::Shutdown{}));
}

void warm_up_audio(shell::AppHandle& app) { app.state()->audio->warm_up(); }

void install_audio_callbacks(shell::AppHandle& app, AppState& state) {
  // Both the error callback and the threads it launches use this pointer, so the handle must
  // outlive them.
  shell::AppHandle* handle = &app;
  // The overlay's meter draws natively from this level on every frame; the
  // page gets no per-chunk traffic.
  state.audio->set_level_callback(
      [level_out = state.overlay.meter_level](float level) { level_out->store(level, std::memory_order_relaxed); });
  state.audio->set_error_callback([handle](std::uint64_t generation) {
    try {
      // Ending the dictation can tear down the capture, so it runs on a separate thread and not
      // inside the audio error callback.
      std::thread([handle, generation] {
        run_thread_entry("quor-audio-fault", [&] {
          set_thread_name("quor-audio-fault");
          end_background(*handle, generation, BackgroundEndReason::CaptureFault);
        });
      }).detach();
    } catch (const std::system_error& e) {
      spdlog::error("[audio] failed to spawn capture-fault handler thread generation={} error={}", generation,
                    e.what());
    }
  });
}

// Joins the words with ", " up to the character limit, counting the separators: "Ada" and "Bob"
// take 3 + 5 = 8 characters.
std::optional<std::string> build_dictionary_prompt(const std::vector<std::string>& words) {
  std::string out;
  std::size_t chars = 0;
  bool first = true;
  for (const auto& w : words) {
    const std::size_t add = (first ? 0 : 2) + utf8::length(w);
    // Stops at the first word that does not fit; later, shorter words are not tried, so the prompt
    // keeps the list's order and never ends in half a word.
    if (chars + add > kPromptCharLimit) break;
    if (!first) out += ", ";
    out += w;
    chars += add;
    first = false;
  }
  // Also the case when the very first word exceeds the limit.
  if (out.empty()) return std::nullopt;
  return out;
}

Services& services() {
  static Services s;
  return s;
}

// Clears every installed hook, so callers go back to their built-in behaviour for an unset one.
void reset_services() { services() = Services{}; }

}  // namespace quor::dictation
