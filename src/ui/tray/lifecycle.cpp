/*
 * Turns the dictation machine's phase into what the user sees. A presentation reads the phase,
 * stops the previous animation, updates overlay, icon, tooltip and status line, and then reads the
 * phase again, repeating if it moved meanwhile. Transcribing also starts a detached thread that
 * cycles the icon frames. The animating flag and the generation number, both held in the app
 * state, tell such a thread and its queued frames when they are out of date.
 */
#include "ui/tray/lifecycle.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app_state.h"
#include "core/util/clock.h"
#include "core/util/panic.h"
#include "ui/tray/menu.h"

namespace quor::tray {

namespace {

using namespace std::chrono_literals;
// Also bounds how long a stopped animation thread sleeps before it notices.
constexpr auto kFramePeriod = 300ms;

std::atomic<int> g_alive{0};

overlay::OverlayState overlay_request(TrayLifecycle::Kind k) {
  switch (k) {
    case TrayLifecycle::Kind::Ready: return overlay::OverlayState::Idle;
    case TrayLifecycle::Kind::Recording: return overlay::OverlayState::Listening;
    case TrayLifecycle::Kind::Transcribing: return overlay::OverlayState::Transcribing;
    case TrayLifecycle::Kind::Loading:
    case TrayLifecycle::Kind::Error: return overlay::OverlayState::Hidden;
  }
  return overlay::OverlayState::Hidden;
}

// Image and template rendering in one change: set one after the other, the
// panel would first get the new image in the old rendering. Errors are
// ignored.
void show_icon(shell::TrayIcon& tray, const TrayIconImage& icon) {
  // The icon is kept as PNG, so it is decoded for each showing. If that fails, the old image stays
  // and only its template flag changes.
  if (auto img = decode_png(icon.png))
    (void)tray.set_icon_with_as_template(*img, icon.is_template);
  else
    (void)tray.set_icon_as_template(icon.is_template);
}

// One thread per transcribing presentation. Its frames are applied on the
// main thread and only while no later presentation has happened there, so a
// frame can never land after the icon of a newer presentation.
void start_animation(AppState& state, shell::AppHandle& app, std::uint64_t generation) {
  // The thread copies these two pointers instead of referring to state. The app handle is kept as
  // a plain pointer, so it must outlive the thread and its queued frames.
  auto flag = state.tray.animating;
  auto current = state.tray.animation_generation;
  shell::AppHandle* handle = &app;
  // Counted before the thread exists, so a waiter cannot see zero while one is starting; the catch
  // block takes it back if the start fails.
  g_alive.fetch_add(1);
  try {
    std::thread([flag, current, generation, handle] {
      run_thread_entry("tray animation", [&] {
        // Frame 0 is already on screen, put there by present_lifecycle.
        std::size_t index = 1;
        while (flag->load()) {
          default_clock().sleep_for(kFramePeriod);
          // The flag alone is not enough: a newer transcribing presentation may have cleared and
          // set it again during the sleep. The generation reveals that, and this thread leaves the
          // icon to its successor.
          if (!flag->load() || current->load() != generation) break;
          handle->run_on_main([handle, current, generation, index] {
            // Checked again because the presentation may have changed while this call waited for
            // the main thread.
            if (current->load() != generation) return;
            if (auto tray = find_tray(*handle)) show_icon(*tray, transcribing_frames()[index]);
          });
          index = (index + 1) % 3;
        }
      });
      g_alive.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_alive.fetch_sub(1);
    panic("failed to spawn thread");
  }
}

}  // namespace

// The message is copied while the lock is held, and the lock is released on return, so callers
// present without it. An unavailable machine counts as an error if it has a message and as loading
// if not.
TrayLifecycle current_lifecycle(AppState& state) {
  auto m = state.machine.lock_take_over();
  const auto& phase = m->phase();
  if (auto* u = std::get_if<dictation::phase::Unavailable>(&phase)) {
    if (u->message) return {TrayLifecycle::Kind::Error, *u->message};
    return {TrayLifecycle::Kind::Loading, {}};
  }
  if (std::holds_alternative<dictation::Machine::Recording>(phase)) return {TrayLifecycle::Kind::Recording, {}};
  if (std::holds_alternative<dictation::phase::Finishing>(phase)) return {TrayLifecycle::Kind::Transcribing, {}};
  return {TrayLifecycle::Kind::Ready, {}};
}

// Touches no state or tray. The label matters only for Ready and the message only for Error. The
// icon pointer refers to the process-wide statics, so it outlives the returned value.
Presentation presentation_for(const TrayLifecycle& l, const std::string& model, const std::string& label) {
  Presentation p;
  p.overlay = overlay_request(l.kind);
  switch (l.kind) {
    case TrayLifecycle::Kind::Loading:
      p.icon = &idle_icon_value();
      p.status_line = "Loading model…";
      p.tooltip = fmt::format("{} — {} model (loading…)", kProductName, model);
      break;
    case TrayLifecycle::Kind::Ready:
      p.icon = &idle_icon_value();
      p.status_line = fmt::format("Ready — hold {} or click the floating pill", label);
      p.tooltip = fmt::format("{} — {} model (ready)", kProductName, model);
      break;
    case TrayLifecycle::Kind::Recording:
      p.icon = &recording_icon_value();
      p.status_line = "Recording…";
      p.tooltip = fmt::format("{} — {} model (recording…)", kProductName, model);
      break;
    case TrayLifecycle::Kind::Transcribing:
      p.icon = &transcribing_frames()[0];
      p.status_line = "Transcribing…";
      p.tooltip = fmt::format("{} — {} model (transcribing…)", kProductName, model);
      break;
    case TrayLifecycle::Kind::Error:
      p.icon = &error_icon_value();
      p.status_line = fmt::format("Error: {}", l.message);
      p.tooltip = fmt::format("{} — {} model (error)", kProductName, model);
      break;
  }
  return p;
}

std::shared_ptr<shell::TrayIcon> find_tray(shell::AppHandle& app) {
  auto* facility = app.tray();
  return facility ? facility->tray_by_id(kTrayId) : nullptr;
}

std::string hotkey_label(AppState& state) { return state.hotkey.dictation.lock()->label(); }

std::string ready_tooltip(const std::string& label) {
  return fmt::format("{} — hold {} or use the floating pill to dictate", kProductName, label);
}

void present_lifecycle(AppState& state, shell::AppHandle& app) {
  TrayLifecycle shown = current_lifecycle(state);
  for (;;) {
    // Stopping comes before any drawing. The new generation also voids frames of the old animation
    // already queued on the main thread, which would otherwise overwrite the icon set below.
    state.tray.animating->store(false);
    const std::uint64_t generation = state.tray.animation_generation->fetch_add(1) + 1;
    overlay::sync_overlay_for_state(app, overlay_request(shown.kind));
    const std::string model = state.model.selected_model.get();
    // Other kinds do not show the label, so the hotkey lock is taken only for Ready.
    const std::string label = shown.kind == TrayLifecycle::Kind::Ready ? hotkey_label(state) : std::string();
    Presentation p = presentation_for(shown, model, label);
    if (auto tray = find_tray(app)) {
      show_icon(*tray, *p.icon);
      (void)tray->set_tooltip(p.tooltip);
    }
    set_status_line(state, p.status_line);
    if (shown.kind == TrayLifecycle::Kind::Transcribing) {
      // The flag must be set before the thread starts, or its loop could end at once.
      state.tray.animating->store(true);
      start_animation(state, app, generation);
    }
    // Catches a phase that changed during the work above. If Recording was shown and the machine
    // is now finishing, the next round shows Transcribing; equal values, message included, end the
    // loop.
    TrayLifecycle now = current_lifecycle(state);
    if (now == shown) return;
    shown = std::move(now);
  }
}

void show_ready_hint(AppState& state, shell::AppHandle& app) {
  const std::string label = hotkey_label(state);
  set_status_line(state, fmt::format("Ready — hold {} or click the floating pill", label));
  if (auto tray = find_tray(app)) (void)tray->set_tooltip(ready_tooltip(label));
}

void set_status_line(AppState& state, const std::string& text) {
  // The item is copied out so that set_text runs after the menu lock is released. Before the menu
  // is built there is no item and the text is dropped.
  std::shared_ptr<shell::MenuItem> status;
  {
    auto handles = state.tray.menu.lock("tray lock poisoned");
    if (*handles) status = (*handles)->status;
  }
  if (status) (void)status->set_text(text);
}

// Clearing the flag ends the thread after its current sleep; raising the generation discards a
// frame already waiting for the main thread.
void stop_animation(AppState& state) {
  state.tray.animating->store(false);
  state.tray.animation_generation->fetch_add(1);
}

int animation_threads_alive() { return g_alive.load(); }

}  // namespace quor::tray
