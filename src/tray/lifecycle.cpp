/*
 * Translates the dictation machine's phase into an overlay state and shows it. current_lifecycle
 * holds the machine lock only while it reads, so the overlay is updated without it;
 * present_lifecycle therefore reads again afterwards and repeats until both readings agree.
 */
#include "tray/lifecycle.h"

#include "app_state.h"
#include "overlay/overlay.h"

namespace quor::tray {

namespace {

overlay::OverlayState overlay_request(const TrayLifecycle& l) {
  switch (l.kind) {
    case TrayLifecycle::Kind::Ready: return overlay::OverlayState::Idle;
    case TrayLifecycle::Kind::Recording: return overlay::OverlayState::Listening;
    case TrayLifecycle::Kind::Transcribing: return overlay::OverlayState::Transcribing;
    // Loading and Error both hide the overlay.
    case TrayLifecycle::Kind::Loading:
    case TrayLifecycle::Kind::Error: return overlay::OverlayState::Hidden;
  }
  return overlay::OverlayState::Hidden;
}

}  // namespace

TrayLifecycle current_lifecycle(AppState& state) {
  auto m = state.machine.lock_take_over();
  const auto& phase = m->phase();
  if (auto* u = std::get_if<dictation::phase::Unavailable>(&phase)) {
    // An unavailable machine with a message has failed; without one it is still loading.
    if (u->message) return {TrayLifecycle::Kind::Error, *u->message};
    return {TrayLifecycle::Kind::Loading, {}};
  }
  if (std::holds_alternative<dictation::Machine::Recording>(phase)) return {TrayLifecycle::Kind::Recording, {}};
  if (std::holds_alternative<dictation::phase::Finishing>(phase)) return {TrayLifecycle::Kind::Transcribing, {}};
  return {TrayLifecycle::Kind::Ready, {}};
}

void present_lifecycle(AppState& state, shell::AppHandle& app) {
  TrayLifecycle shown = current_lifecycle(state);
  for (;;) {
    state.tray.animating->store(false);
    overlay::sync_overlay_for_state(app, overlay_request(shown));
    // If recording ends while Listening is being shown, this reads Transcribing and the loop goes
    // round again. The comparison includes the message, so a new error text also counts as a
    // change.
    TrayLifecycle now = current_lifecycle(state);
    if (now == shown) return;
    shown = std::move(now);
  }
}

}  // namespace quor::tray
