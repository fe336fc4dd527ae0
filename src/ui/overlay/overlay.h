#pragma once
// The floating indicator (window "overlay"): what it shows, the one sync that
// brings the native window into line with a state, its commands and events,
// its placement, drag and pointer loops.
//
// Threads: every sync, cursor-policy change, placement and resize runs on the
// main thread. A call from another thread queues a main-thread job and
// returns; a call on the main thread runs at once unless jobs queued earlier
// are still waiting, so syncs take effect in the order they were asked for
// and no thread ever waits for the main thread while holding an overlay lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/ipc.h"
#include "shell/app_handle.h"
#include "shell/shell.h"
#include "ui/window_policy/offset.h"

namespace quor {
struct AppState;
namespace platform {
class AppFocusPort;
class DesktopReader;
}  // namespace platform
}  // namespace quor

namespace quor::overlay {

// What the overlay shows; JSON as its snake_case name.
enum class OverlayState : std::uint8_t { Idle = 0, Listening = 1, Transcribing = 2, Transforming = 3, Hidden = 4 };
std::string_view wire_name(OverlayState state);

// ---- state and synchronisation ----

// The state derived from the machine phase and the Transform flag; reads
// under the machine lock only.
OverlayState get_overlay_state(AppState& state);
// True only in Recording with the locked flag.
bool get_overlay_recording_locked(AppState& state);

// Shows (placing it unless it is being dragged) or hides the overlay, sets
// its cursor policy and announces the state. Callable from any thread.
void sync_overlay_for_state(shell::AppHandle& app, OverlayState target);
// The same with the target decided under the sync lock; no target: nothing
// happens at all.
using Decider = std::function<std::optional<OverlayState>(AppState&)>;
void sync_overlay_with(shell::AppHandle& app, Decider decide);
// The settings command's instance: the state of the machine phase.
void sync_overlay_for_settings(shell::AppHandle& app);
// The dictation runner's instance for a locked recording: "listening" while
// Recording is locked, otherwise nothing.
void sync_overlay_for_locked_recording(shell::AppHandle& app);

// Transparency and shadow for the current style (main thread, queued).
void apply_overlay_shadow_for_style(shell::AppHandle& app);

// Emits an event of the overlay's page (to every page, while the overlay
// window exists) once the syncs asked for before it have run, so that the
// page gets it after the states they announce and no later state clears it.
void emit_after_syncs(shell::AppHandle& app, std::string_view event, json::OrderedJson payload);
// A sync to "idle", then "overlay-error" with the message.
void emit_overlay_error(shell::AppHandle& app, std::string_view message);
// "overlay-error" with a notice text, without a sync of its own.
void emit_overlay_notice(shell::AppHandle& app, std::string_view message);

// The shell's window-event hook: closing or destroying the overlay ends the loops.
void on_window_event(shell::AppHandle& app, const shell::WindowEvent& event);

// ---- start-up ----

struct LoopPorts {
  // The frontmost application the proximity loop records as the paste
  // destination; none: nothing is recorded.
  std::shared_ptr<platform::AppFocusPort> app_focus;
  // This process's id (the frontmost application is never this one).
  std::int32_t own_pid = 0;
  // The pointer, monitors and overlay window as the loops read them; none:
  // they ask the shell, which answers on the main thread.
  std::shared_ptr<platform::DesktopReader> desktop;
};
// Called once by the setup hook on the main thread: starts the follow and
// proximity threads, then applies the shadow. A thread that cannot be
// started ends the process.
void start(shell::AppHandle& app, LoopPorts ports = {});
// The loops look again at once: for a change the display does not report (a
// state, a style, a saved place).
void wake_loops();
// Clears the loops' `running` and wakes them, so that they end.
void stop_loops(AppState& state);
// Passes of the loops under way. A pass uses the shell; one that wakes after
// the loops' `running` is cleared makes none, so once the flag is cleared the
// exit waits for zero before the shell goes.
int passes_in_flight();
// The loop threads not yet ended, their loops released.
int loop_threads_alive();
// Fills the settings hooks (overlay sync and shadow) with the entries here.
void install_settings_hooks();

// ---- placement, drag, pointer ----

// None in the minimal style; otherwise the saved position.
std::optional<window_policy::OverlayOffset> effective_overlay_offset(AppState& state);
void set_overlay_dragging(shell::AppHandle& app, bool dragging);
Result<void> finish_overlay_drag(shell::AppHandle& app, std::optional<std::int32_t> x, std::optional<std::int32_t> y);
void end_overlay_drag(shell::AppHandle& app);
// Resizes around the bottom centre; sizes that are not finite or not
// positive are ignored, the frame is kept on its monitor.
void set_overlay_frame(shell::AppHandle& app, double width, double height);
Result<void> set_overlay_pointer_capture(shell::AppHandle& app, bool capture);
bool primary_mouse_button_down(shell::AppHandle& app);

enum class CursorRequest { Release, Capture, Keep };
enum class CursorAction { RecordOnly, Apply, StopIgnoring };
// Runs on the main thread (the caller's, or queued there and awaited without
// any lock held).
Result<void> apply_cursor_policy(shell::AppHandle& app, CursorRequest request, CursorAction action);

// The pause of the proximity loop for a pointer this far from the overlay.
std::chrono::milliseconds hover_sample_interval(double distance);

// ---- what the overlay commands ask of the dictation flow ----
struct DictationControls {
  std::function<bool(shell::AppHandle&)> toggle_recording_from_overlay;
  std::function<void(shell::AppHandle&)> stop_recording;
  std::function<bool(shell::AppHandle&)> cancel_recording;
};
// Installed by the dictation flow at start-up; an empty entry answers false
// (or does nothing).
DictationControls& dictation_controls();

// The overlay feature bundle: eleven commands, six events.
ipc::FeatureIpc ipc();

}  // namespace quor::overlay
