/*
 * Brings the overlay window and its page into line with a state taken from the dictation phase and
 * the transform flag. The sync entries hand a decider to one ordered queue of main-thread jobs;
 * the job picks the target under the sync lock, then hides the window or places it, sets its
 * pointer policy, shows it and announces the state. Page events that must follow a state go
 * through the same queue. The pointer policy has its own lock, which keeps the window's setting
 * and the recorded capture flag together.
 */
#include "ui/overlay/overlay.h"

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "settings/preferences/hooks.h"
#include "ui/overlay/internal.h"
#include "ui/window_policy/apply.h"

namespace quor::overlay {

using json::Json;

std::string_view wire_name(OverlayState s) {
  switch (s) {
    case OverlayState::Idle: return "idle";
    case OverlayState::Listening: return "listening";
    case OverlayState::Transcribing: return "transcribing";
    case OverlayState::Transforming: return "transforming";
    case OverlayState::Hidden: return "hidden";
  }
  return "idle";
}

namespace detail {

bool is_minimal(AppState& state) { return state.overlay.style.get("overlay style lock poisoned") == "minimal"; }

// The counter keeps the order. If a worker has queued A (count 1), a main-thread call for B sees 1
// and queues behind A instead of overtaking it; with a count of 0, B runs at once. The count goes
// up before the job is posted, so that no call slips in between, and down before the body runs, so
// that a call made from inside a job can run inline when nothing else waits. The job keeps a plain
// pointer to the app, which must outlive it.
void run_ordered(shell::AppHandle& app, std::function<void(shell::AppHandle&, AppState&)> job) {
  auto state = app.state();
  auto& queued = state->overlay.main_jobs_queued;
  if (app.on_main_thread() && queued.load() == 0) {
    job(app, *state);
    return;
  }
  queued.fetch_add(1);
  shell::AppHandle* handle = &app;
  app.run_on_main([handle, state, job = std::move(job)] {
    state->overlay.main_jobs_queued.fetch_sub(1);
    job(*handle, *state);
  });
}

Result<void> set_ignore_cursor_events(shell::AppHandle& app, bool ignore) {
  auto r = app.window_command(kLabel, "set_ignore_cursor_events", Json{{"value", ignore}});
  if (!r) return std::move(r).take_error();
  return ok();
}

void emit(shell::AppHandle& app, std::string_view event, const json::OrderedJson& payload) {
  if (!app.has_window(kLabel)) return;
  (void)app.emit_ordered(event, payload);
}

}  // namespace detail

using detail::kLabel;

namespace {

OverlayState state_for_phase(const dictation::Phase& phase) {
  if (std::holds_alternative<dictation::Machine::Recording>(phase)) return OverlayState::Listening;
  if (std::holds_alternative<dictation::phase::Finishing>(phase)) return OverlayState::Transcribing;
  if (std::holds_alternative<dictation::phase::Unavailable>(phase)) return OverlayState::Hidden;
  return OverlayState::Idle;
}

OverlayState machine_state(AppState& state) {
  auto m = state.machine.lock_take_over();
  return state_for_phase(m->phase());
}

bool transform_running(AppState& state) { return state.transform.running.load(); }

// The body of one sync, on the main thread, with the sync lock held.
void apply_sync(shell::AppHandle& app, AppState& state, OverlayState target) {
  auto& rt = state.overlay;
  if (!app.has_window(kLabel)) return;
  if (target == OverlayState::Hidden) {
    Result<void> cleared = ok();
    {
      auto cursor = rt.cursor_lock.lock("overlay cursor lock poisoned");
      // The window takes pointer events again before it goes. The flag changes only if the command
      // succeeded, so it still describes the window after a failure, and the hiding goes on
      // regardless.
      cleared = detail::set_ignore_cursor_events(app, false);
      if (cleared) rt.pointer_captured.store(false, std::memory_order_release);
    }
    if (!cleared) spdlog::warn("[overlay] failed to clear cursor policy: {}", cleared.error());
    detail::emit(app, "overlay-state", Json(wire_name(OverlayState::Hidden)));
    (void)app.window_command(kLabel, "hide", Json::object());
    return;
  }
  auto visible = app.window_command(kLabel, "is_visible", Json::object());
  // An unanswered or odd reply counts as visible, so that a failed query does not drop a pointer
  // capture in use.
  bool was_visible = !visible || !visible.value().is_boolean() || visible.value().get<bool>();
  // A plain "idle" must not cover a running transform: the idle sync of an error, for example,
  // then announces "transforming".
  OverlayState shown = target == OverlayState::Idle && transform_running(state) ? OverlayState::Transforming : target;
  // Placing during a drag would pull the window from under the pointer; end_overlay_drag places it
  // afterwards.
  if (!rt.dragging->load()) window_policy::place_overlay(app, effective_overlay_offset(state));
  (void)app.window_command(kLabel, "set_visible_on_all_workspaces", Json{{"value", true}});
  Result<void> applied = ok();
  {
    auto cursor = rt.cursor_lock.lock("overlay cursor lock poisoned");
    bool minimal = detail::is_minimal(state);
    // A capture survives only on a minimal overlay that was already on screen. One that is just
    // being shown starts out ignoring the pointer, and in any other style the window takes pointer
    // events and the flag is cleared.
    bool keep = minimal && was_visible && rt.pointer_captured.load(std::memory_order_acquire);
    applied = detail::set_ignore_cursor_events(app, minimal && !keep);
    if (applied) rt.pointer_captured.store(keep, std::memory_order_release);
  }
  if (!applied) spdlog::warn("[overlay] failed to apply cursor policy: {}", applied.error());
  (void)app.window_command(kLabel, "show", Json::object());
  detail::emit(app, "overlay-recording-locked", Json(get_overlay_recording_locked(state)));
  detail::emit(app, "overlay-state", Json(wire_name(shown)));
}

}  // namespace

// A running transform wins over every phase here, while the settings sync lets it replace only
// Idle: during a recording this answers Transforming and that one Listening.
OverlayState get_overlay_state(AppState& state) {
  if (transform_running(state)) return OverlayState::Transforming;
  return machine_state(state);
}

bool get_overlay_recording_locked(AppState& state) {
  auto m = state.machine.lock_take_over();
  // The pointer leads into the machine's own phase, so it is good only while the lock is held.
  auto* rec = std::get_if<dictation::Machine::Recording>(&m->phase());
  return rec && rec->locked;
}

// The decider runs when the job does, not when the caller asks, so it sees the state as it is by
// then. With no target the window, the page and the loops are all left alone.
void sync_overlay_with(shell::AppHandle& app, Decider decide) {
  detail::run_ordered(app, [decide = std::move(decide)](shell::AppHandle& app, AppState& state) {
    auto sync = state.overlay.sync.lock("overlay sync lock poisoned");
    auto target = decide(state);
    if (!target) return;
    apply_sync(app, state, *target);
    // Shown, hidden or restyled: the loops' waits may no longer hold.
    wake_loops();
  });
}

void sync_overlay_for_state(shell::AppHandle& app, OverlayState target) {
  sync_overlay_with(app, [target](AppState&) -> std::optional<OverlayState> { return target; });
}

void sync_overlay_for_settings(shell::AppHandle& app) {
  sync_overlay_with(app, [](AppState& state) -> std::optional<OverlayState> {
    OverlayState s = machine_state(state);
    if (s == OverlayState::Idle && transform_running(state)) return OverlayState::Transforming;
    return s;
  });
}

// The lock flag is read again inside the job: if the recording ended while the job waited, no late
// "listening" appears.
void sync_overlay_for_locked_recording(shell::AppHandle& app) {
  sync_overlay_with(app, [](AppState& state) -> std::optional<OverlayState> {
    if (get_overlay_recording_locked(state)) return OverlayState::Listening;
    return std::nullopt;
  });
}

void apply_overlay_shadow_for_style(shell::AppHandle& app) {
  // X11 compositors draw window shadows themselves; what the style can still
  // decide is a clear background where a compositor runs.
  detail::run_ordered(app, [](shell::AppHandle& app, AppState& state) {
    if (!app.has_window(kLabel)) return;
    (void)app.window_command(kLabel, "set_clear_background",
                             Json{{"shadow", !detail::is_minimal(state)}});
  });
}

void emit_after_syncs(shell::AppHandle& app, std::string_view event, json::OrderedJson payload) {
  // The event name is copied because the caller's view may be gone by the time a queued job runs.
  detail::run_ordered(app, [event = std::string(event), payload = std::move(payload)](shell::AppHandle& app, AppState&) {
    detail::emit(app, event, payload);
  });
}

void emit_overlay_error(shell::AppHandle& app, std::string_view message) {
  // Both calls go through the ordered queue, so the page hears the state first and the message is
  // not cleared by it.
  sync_overlay_for_state(app, OverlayState::Idle);
  emit_after_syncs(app, "overlay-error", std::string(message));
}

void emit_overlay_notice(shell::AppHandle& app, std::string_view message) {
  emit_after_syncs(app, "overlay-error", std::string(message));
}

void on_window_event(shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.label != kLabel) return;
  if (event.kind != shell::WindowEventKind::CloseRequested && event.kind != shell::WindowEventKind::Destroyed) return;
  stop_loops(*app.state());
}

std::optional<window_policy::OverlayOffset> effective_overlay_offset(AppState& state) {
  if (detail::is_minimal(state)) return std::nullopt;
  return state.overlay.placement.get("overlay placement lock poisoned");
}

void install_settings_hooks() {
  settings::hooks().sync_overlay = [](shell::AppHandle& app) { sync_overlay_for_settings(app); };
  settings::hooks().apply_overlay_shadow = [](shell::AppHandle& app) { apply_overlay_shadow_for_style(app); };
}

DictationControls& dictation_controls() {
  // Built on the first call and shared from then on; callers fill in and read the same instance
  // through the reference.
  static DictationControls controls;
  return controls;
}

}  // namespace quor::overlay
