#pragma once
// The model loader keeps the local speech model in step with the settings and
// with the dictation machine: it loads the selected model on a worker thread
// (files from the cache or a download, an engine backend, one warm-up decode),
// publishes every step as a ModelStatusPayload, and tells the machine whether
// a dictation may start. The model slot changes only while the machine is
// Unavailable or Idle, under its lock; a change that meets a busy machine is
// flagged and redone after the dictation ends.
//
// The slot operations take the shared AppState; the functions that start
// threads take the shared handle and the application handle, which must be
// detached (detach_app) before it goes away.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "dictation/flow/machine.h"
#include "speech/model_status/payload.h"

namespace quor {
struct AppState;
namespace shell {
class AppHandle;
}
namespace transcriber {
class LoadedBackend;
}
}  // namespace quor

namespace quor::model_loader {

using model_status::ModelStatusPayload;

inline constexpr const char* kCloudSelected = "Cloud transcription selected";
inline constexpr const char* kWarmupCrashed =
    "The model crashed during warmup. Restart the app or switch to another model.";

// ---- slot operations --------------------------------------------------------

// Under the machine lock: a new load generation.
std::uint64_t reserve_model_load(AppState& state);
// Stores the status while the generation is current; true when stored.
bool publish_model_progress(AppState& state, std::uint64_t generation, ModelStatusPayload status);
// Empties the slot for cloud transcription while the machine is Unavailable or
// Idle (and tells it NotRequired); otherwise flags a reconcile.
bool release_model_slot(AppState& state, ModelStatusPayload status);
// Slot empty and status "not_loaded": makes every pending load stale.
bool retire_queued_load_if_released(AppState& state);
// Clears the reconcile flag; true if it was set or the slot's backend is quarantined.
bool take_model_reconcile(AppState& state);
// The backend a dictation may use: none when the slot is empty or quarantined.
std::shared_ptr<transcriber::LoadedBackend> dictation_backend(AppState& state);
// At exit: no load begins any more, the slot is emptied; the engine child ends
// when the last holder (a running dictation) lets go.
void release_model_for_shutdown(AppState& state);

// ---- loader -------------------------------------------------------------------

// Applies a ModelState event to the machine whose lock the caller holds.
void publish_model(dictation::Machine& machine, dictation::event::ModelState value);

// Reserves a generation and starts the load thread for the model.
void spawn_load(const std::shared_ptr<AppState>& state, shell::AppHandle& app, const std::string& model);
// Empties the slot for cloud transcription ("not_loaded").
void skip_local_model_load(const std::shared_ptr<AppState>& state, shell::AppHandle& app);
// For the "released" and "start_aborted" effects: redoes a change that met the
// dictation, or reloads a quarantined backend, on a thread of its own.
void reconcile_after_dictation(const std::shared_ptr<AppState>& state, shell::AppHandle& app);
// The warm-up decode of a freshly created backend.
Result<std::shared_ptr<transcriber::LoadedBackend>> warm_up(std::shared_ptr<transcriber::LoadedBackend> backend);

// Installs the settings transition hook (before the setup hook runs).
void install_settings_hooks();
// The application handle is going away: threads still running stop emitting
// through it. The exit cuts the handle's link itself (shell/app_link.h).
void detach_app(shell::AppHandle& app);

namespace transition {
// Called by the settings commands after a save or a source change, while they
// hold the settings save lock. Answers what is left to announce, which the
// caller runs after releasing that lock (empty: nothing).
[[nodiscard]] std::function<void()> apply_settings_model_transition(const std::shared_ptr<AppState>& state, shell::AppHandle& app,
                                     const std::string& previous_model, const std::string& model);
}  // namespace transition

}  // namespace quor::model_loader
