/*
 * Loads run on detached threads, and the machine lock decides whether their results may still be
 * published. A request raises load_generation and gives the new number to a thread; run_load
 * empties the slot, fetches files, then starts and warms up a backend without the machine lock,
 * and gives up quietly once the counter has moved on. A change that meets a busy machine only sets
 * reconcile_requested, and reconcile_after_dictation later compares the settings with the slot
 * again. Locks nest in one order: settings save lock, machine, then slot or status.
 */
#include "speech/model_loader/loader.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "settings/preferences/hooks.h"
#include "shell/app_handle.h"
#include "shell/app_link.h"
#include "speech/model_files/files.h"
#include "speech/model_loader/steps.h"
#include "speech/model_residency/residency.h"
#include "speech/model_status/status.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "ui/tray/entry.h"

namespace quor::model_loader {

using model_status::announce_model_status;
using transcriber::LoadedBackend;
using Phase = ModelStatusPayload::Phase;
using ModelState = dictation::event::ModelState;

namespace {

constexpr const char* kSlotDamaged = "model slot lock poisoned";
constexpr const char* kStatusDamaged = "model status lock poisoned";
constexpr const char* kSelectedDamaged = "selected model lock poisoned";

// ---- the application handle as threads see it --------------------------------

// Load and reconcile threads are not joined; they reach the application handle
// only through its link, which the exit cuts before the handle goes.
using shell::AppLink;

std::shared_ptr<AppLink> link_for(shell::AppHandle& app) { return AppLink::of(app); }

// Call this with the machine and save locks released, since the tray may wait for the main thread.
// Progress reports pass lifecycle as false and so leave the tray alone.
void announce(AppState& state, AppLink& link, const ModelStatusPayload& status, bool lifecycle) {
  link.with([&](shell::AppHandle& app) {
    announce_model_status(state, app, status);
    if (lifecycle) tray::present_lifecycle(state, app);
  });
}

// ---- steps ---------------------------------------------------------------------

std::mutex g_steps_mu;
Steps g_steps;

// Returns a copy, so one load keeps the same steps from start to end and runs them without holding
// g_steps_mu.
Steps current_steps() {
  std::lock_guard<std::mutex> lk(g_steps_mu);
  return g_steps;
}

Result<model_files::ModelFilesLocation> ensure_files(const Steps& s, const std::string& model,
                                                     const model_files::ProgressFn& progress,
                                                     const model_files::CancelToken& cancel) {
  if (s.ensure_files) return s.ensure_files(model, progress, cancel);
  return model_files::ensure_model_files(model, progress, cancel);
}

// A step that is set replaces the real engine start. Each kind other than Parakeet is started as
// Whisper, so a new kind needs its own branch here.
Result<std::unique_ptr<transcriber::TranscriberBackend>> start_backend(const Steps& s, const std::string& model,
                                                                       const model_files::ModelFilesLocation& loc) {
  if (s.start_backend) return s.start_backend(model, loc);
  speech_engine::ModelLocation location;
  location.kind = loc.kind == model_files::ModelFilesLocation::Kind::Parakeet
                      ? speech_engine::ModelLocation::Kind::Parakeet
                      : speech_engine::ModelLocation::Kind::Whisper;
  location.path = loc.path.string();
  auto started = speech_engine::EngineBackend::start(model, std::move(location));
  if (!started.ok()) return std::move(started).take_error();
  return std::unique_ptr<transcriber::TranscriberBackend>(std::move(*started));
}

// The counter is raised only under the machine lock, so a true answer stays true while the caller
// holds that lock. Without it the answer is just a chance to stop early.
bool is_current(AppState& state, std::uint64_t generation) {
  return state.model.load_generation.load(std::memory_order_acquire) == generation;
}

// The thread is detached and outlives the caller, so the body must own what it uses: capture
// shared pointers by value, not references.
void start_thread(std::function<void()> body) {
  // A thread that cannot be started leaves the model lifecycle stuck: fatal.
  try {
    std::thread([body = std::move(body)] { run_thread_entry("model_loader", body); }).detach();
  } catch (const std::system_error& e) {
    fatal_exit(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

// A total that tests false is passed on as no total, so the status does not claim a size of 0
// bytes.
ModelStatusPayload status_for(const model_files::LoadProgress& p) {
  using K = model_files::LoadProgress::Kind;
  switch (p.kind) {
    case K::CheckingCache:
      return ModelStatusPayload::checking_cache(p.model_id);
    case K::DownloadStarted:
      return ModelStatusPayload::downloading(p.model_id, 0, p.total ? std::optional<std::uint64_t>(p.total) : std::nullopt,
                                             std::nullopt, std::nullopt);
    case K::Downloading:
      return ModelStatusPayload::downloading(p.model_id, p.downloaded,
                                             p.total ? std::optional<std::uint64_t>(p.total) : std::nullopt,
                                             p.bytes_per_sec, p.eta_seconds);
    case K::FilesReady:
      return ModelStatusPayload::initializing(p.model_id);
  }
  return ModelStatusPayload::initializing(p.model_id);
}

// The generation is fixed when the load is requested, not when the thread starts. A job holding 7
// is stale as soon as another request has raised the counter to 8.
struct LoadJob {
  std::shared_ptr<AppLink> link;
  std::shared_ptr<AppState> state;
  std::string model;
  std::uint64_t generation = 0;
};

void run_load(const LoadJob& job) {
  AppState& state = *job.state;
  const std::uint64_t generation = job.generation;
  ModelStatusPayload loading = ModelStatusPayload::loading(fmt::format("Preparing model '{}'...", job.model));

  // Steps 2-3: empty the slot and say "loading", only while no dictation runs.
  std::shared_ptr<LoadedBackend> old;
  {
    auto machine = state.machine.lock_take_over();
    // The generation alone does not stop a load requested after shutdown: it reserved the newest
    // number and would count as current. The shutting_down flag catches that case.
    if (state.model.shutting_down.load(std::memory_order_acquire) || !is_current(state, generation)) return;
    if (!machine->is_quiescent()) {
      // The load is dropped, not postponed: slot, status and machine stay as they were, and the
      // flag makes a later reconcile start afresh.
      state.model.reconcile_requested.store(true, std::memory_order_release);
      return;
    }
    {
      auto slot = state.model.slot.lock(kSlotDamaged);
      old = std::move(*slot);
      slot->reset();
    }
    // Slot, status and machine change under one machine lock, so code holding that lock sees the
    // three agree.
    state.model.current_status.set(loading, kStatusDamaged);
    publish_model(*machine, ModelState::none());
  }
  // The old backend is let go outside the locks and before the new one starts, so two models are
  // not held at once unless someone else still pins the old one.
  old.reset();
  announce(state, *job.link, loading, true);

  const Steps steps = current_steps();
  // The token carries the counter's address together with this load's number, so raising the
  // counter is all it takes to cancel. The job's shared state keeps that address valid.
  model_files::CancelToken cancel{&state.model.load_generation, generation};
  model_files::ProgressFn progress = [&](const model_files::LoadProgress& report) {
    ModelStatusPayload s = status_for(report);
    // A report that was not stored is not announced either, so a stale load cannot show its
    // progress over a newer status.
    if (publish_model_progress(state, generation, s)) announce(state, *job.link, s, false);
  };

  // Placeholder only: each path that reaches the final publication assigns it first.
  Result<std::shared_ptr<LoadedBackend>> outcome = err("");
  auto files = ensure_files(steps, job.model, progress, cancel);
  if (!files.ok()) {
    // Cancellation is not shown as an error, because the status now belongs to whoever raised the
    // generation.
    if (files.error() == model_files::kCancelledText) return;
    outcome = err(files.error());
  } else {
    if (!is_current(state, generation)) return;
    auto started = start_backend(steps, job.model, *files);
    if (!started.ok()) {
      if (started.error() == model_files::kCancelledText) return;
      outcome = err(started.error());
    } else {
      if (!is_current(state, generation)) return;  // the started backend (and its child) ends here
      // Warm-up comes before publication, so a dictation cannot pick up a backend that has not
      // been through it.
      outcome = warm_up(LoadedBackend::create(std::move(*started)));
    }
  }

  // Step 9: the final publication.
  ModelStatusPayload final_status;
  std::shared_ptr<LoadedBackend> replaced;
  {
    auto machine = state.machine.lock_take_over();
    // The generation may have changed during the warm-up. Returning here discards the new backend,
    // and since outcome is declared outside this block, it is destroyed after the machine lock is
    // released.
    if (!is_current(state, generation)) return;
    if (!machine->is_quiescent()) {
      // The finished backend is discarded and the slot stays empty. That empty slot is what makes
      // the reconcile load again if local transcription is still selected.
      state.model.reconcile_requested.store(true, std::memory_order_release);
      return;
    }
    ModelState value = ModelState::ready();
    if (outcome.ok()) {
      auto slot = state.model.slot.lock(kSlotDamaged);
      // Whatever the slot held is moved out, so that it is released after the locks.
      replaced = std::move(*slot);
      *slot = std::move(*outcome);
      final_status = ModelStatusPayload::ready(job.model);
    } else {
      final_status = ModelStatusPayload::error(outcome.error());
      value = ModelState::unavailable(outcome.error());
    }
    state.model.current_status.set(final_status, kStatusDamaged);
    // The machine hears the result last, so by the time it is told ready the slot already holds
    // the backend.
    publish_model(*machine, std::move(value));
  }
  replaced.reset();
  model_residency::backend_used();
  announce(state, *job.link, final_status, true);
}

}  // namespace

// ---- seams ------------------------------------------------------------------------

void set_steps(Steps steps) {
  // Loads that have already taken their copy are not affected.
  std::lock_guard<std::mutex> lk(g_steps_mu);
  g_steps = std::move(steps);
}

void detach_app(shell::AppHandle& app) { AppLink::cut(app); }

// ---- slot operations ------------------------------------------------------------

std::uint64_t reserve_model_load(AppState& state) {
  // Taking the machine lock makes this wait for a publication in progress: an older load is either
  // published completely before the increment or stale after it. With the counter at 4, this
  // stores and returns 5.
  auto machine = state.machine.lock_take_over();
  return state.model.load_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool publish_model_progress(AppState& state, std::uint64_t generation, ModelStatusPayload status) {
  auto machine = state.machine.lock_take_over();
  if (!is_current(state, generation)) return false;
  state.model.current_status.set(std::move(status), kStatusDamaged);
  return true;
}

// Raising the generation and emptying the slot under one lock keeps a load in progress from
// refilling the slot afterwards. The old backend is declared outside the lock scope, so it is
// released after the machine lock.
bool release_model_slot(AppState& state, ModelStatusPayload status) {
  std::shared_ptr<LoadedBackend> old;
  {
    auto machine = state.machine.lock_take_over();
    // A busy machine leaves the generation alone too, so a load already running is not cancelled
    // by this attempt.
    if (!machine->is_quiescent()) {
      state.model.reconcile_requested.store(true, std::memory_order_release);
      return false;
    }
    state.model.load_generation.fetch_add(1, std::memory_order_seq_cst);
    {
      auto slot = state.model.slot.lock(kSlotDamaged);
      old = std::move(*slot);
      slot->reset();
    }
    state.model.current_status.set(std::move(status), kStatusDamaged);
    publish_model(*machine, ModelState::not_required());
  }
  return true;
}

// Covers a load that was reserved but has not yet published "loading" when the cloud is chosen.
// Raising the generation makes its first check fail, and nothing needs announcing because the
// status already says not loaded. False means that the caller must release the slot properly.
bool retire_queued_load_if_released(AppState& state) {
  auto machine = state.machine.lock_take_over();
  bool empty;
  {
    auto slot = state.model.slot.lock(kSlotDamaged);
    empty = !*slot;
  }
  auto status = state.model.current_status.lock(kStatusDamaged);
  if (empty && status->phase == Phase::NotLoaded) {
    state.model.load_generation.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  return false;
}

bool take_model_reconcile(AppState& state) {
  // The exchange consumes the request, so a caller that gets true must act on it. A quarantined
  // backend, by contrast, is reported on each call until it leaves the slot.
  bool was = state.model.reconcile_requested.exchange(false);
  auto slot = state.model.slot.lock(kSlotDamaged);
  bool quarantined = *slot && (*slot)->is_quarantined();
  return was || quarantined;
}

// The returned pointer shares ownership, so a dictation keeps its backend alive even if the slot
// is emptied meanwhile.
std::shared_ptr<LoadedBackend> dictation_backend(AppState& state) {
  auto slot = state.model.slot.lock(kSlotDamaged);
  if (*slot && !(*slot)->is_quarantined()) return *slot;
  return nullptr;
}

void release_model_for_shutdown(AppState& state) {
  std::shared_ptr<LoadedBackend> backend;
  {
    auto machine = state.machine.lock_take_over();
    state.model.shutting_down.store(true, std::memory_order_release);
    state.model.load_generation.fetch_add(1, std::memory_order_seq_cst);
    auto slot = state.model.slot.lock_take_over();
    backend = std::move(*slot);
    slot->reset();
    machine.unlock();
  }
  // Another holder is only logged, not waited for; this function just gives up its own reference.
  if (backend && backend.use_count() > 1) spdlog::warn("[model_loader] backend still pinned at shutdown");
}

// ---- loader ---------------------------------------------------------------------

void publish_model(dictation::Machine& machine, ModelState value) { (void)machine.handle(std::move(value)); }

void spawn_load(const std::shared_ptr<AppState>& state, shell::AppHandle& app, const std::string& model) {
  // The number is reserved on the calling thread, so the order of requests decides which load
  // wins, not the order in which threads get to run. If A gets 5 and B gets 6, A stops even when
  // it starts last.
  LoadJob job{link_for(app), state, model, reserve_model_load(*state)};
  start_thread([job = std::move(job)] { run_load(job); });
}

namespace {
// Empties the slot for the cloud; what it leaves to announce runs once the
// caller has released its locks (the tray waits for the main thread, which
// may itself be waiting for the settings save lock).
std::function<void()> release_for_cloud(const std::shared_ptr<AppState>& state, std::shared_ptr<AppLink> link) {
  ModelStatusPayload status = ModelStatusPayload::not_loaded(kCloudSelected);
  // An empty function means the machine was busy and nothing changed, so callers test it before
  // calling.
  if (!release_model_slot(*state, status)) return {};
  return [state, link = std::move(link), status = std::move(status)] { announce(*state, *link, status, true); };
}
}  // namespace

// Announces at once, so the caller must not hold the settings save lock.
void skip_local_model_load(const std::shared_ptr<AppState>& state, shell::AppHandle& app) {
  if (auto then = release_for_cloud(state, link_for(app))) then();
}

namespace {
// Cloud without consent counts as local, so the local model is still loaded.
bool effective_source_is_cloud(AppState& state) {
  auto source = state.dictation.transcription_source.lock();
  bool consent = state.dictation.cloud_audio_consent.get();
  return *source == TranscriptionSource::Cloud && consent;
}

// Whether the loaded model no longer matches what the settings select.
bool needs_load(const ModelStatusPayload& status, const std::string& model) {
  // Loading phases answer false even for another model. Ready with "a" while "b" is selected gives
  // true, but downloading "a" gives false; callers therefore also compare the previous model or
  // check the slot.
  return status.phase == Phase::NotLoaded || status.phase == Phase::Error ||
         (status.phase == Phase::Ready && status.model != model);
}
}  // namespace

void reconcile_after_dictation(const std::shared_ptr<AppState>& state, shell::AppHandle& app) {
  if (!take_model_reconcile(*state)) return;
  auto link = link_for(app);
  start_thread([state, link] {
    std::function<void()> then;
    {
      // Held from reading the settings until the load is reserved or the slot released, so a
      // settings command cannot apply its own transition in between.
      auto save_guard = state->settings.save_lock.lock("settings save lock poisoned");
      std::string model = state->model.selected_model.get(kSelectedDamaged);
      bool cloud = effective_source_is_cloud(*state);
      ModelStatusPayload status = state->model.current_status.get(kStatusDamaged);
      if (!cloud) {
        // The backend check is needed beside needs_load: a quarantined backend can still have
        // status Ready for the right model.
        if (!dictation_backend(*state) || needs_load(status, model))
          link->with([&](shell::AppHandle& a) { spawn_load(state, a, model); });
      } else if (!retire_queued_load_if_released(*state)) {
        then = release_for_cloud(state, link);
      }
    }
    if (then) then();
  });
}

Result<std::shared_ptr<LoadedBackend>> warm_up(std::shared_ptr<LoadedBackend> backend) {
  auto r = backend->decode([](const transcriber::TranscriberBackend& b) { return b.warm_up(); });
  if (r.ok()) return backend;
  // Quarantine separates a crash from an ordinary failed decode. Only the crash fails the load;
  // otherwise the backend is kept and published as usable.
  if (backend->is_quarantined()) {
    spdlog::error("[model_loader] Warmup decode panicked; load failed (reason={})", r.error());
    return err(kWarmupCrashed);
  }
  spdlog::warn("[model_loader] Warmup decode failed; first decode may be slower (reason={})", r.error());
  return backend;
}

void install_settings_hooks() {
  settings::hooks().model_transition = [](AppState& state, shell::AppHandle& app, const std::string& previous,
                                          const std::string& model) {
    // The hook receives a plain reference, but a load thread must share ownership, so the shared
    // pointer is taken from the application handle.
    return transition::apply_settings_model_transition(app.state(), app, previous, model);
  };
}

namespace transition {
std::function<void()> apply_settings_model_transition(const std::shared_ptr<AppState>& state, shell::AppHandle& app,
                                                      const std::string& previous_model, const std::string& model) {
  bool cloud = effective_source_is_cloud(*state);
  ModelStatusPayload status = state->model.current_status.get(kStatusDamaged);
  if (!cloud) {
    // Comparing with the previous model replaces a load still running for the old one, which
    // needs_load would let pass. Saving the same model while it loads or is ready starts nothing.
    if (previous_model != model || needs_load(status, model)) spawn_load(state, app, model);
  } else if (!retire_queued_load_if_released(*state)) {
    return release_for_cloud(state, link_for(app));
  }
  return {};
}
}  // namespace transition

}  // namespace quor::model_loader
