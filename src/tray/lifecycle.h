#pragma once
// The lifecycle presentation: the one call by which the model loader, the
// dictation flow, the shortcut commands and Transforms report that the
// dictation machine's phase may have changed. It reads the phase itself and
// brings the overlay, then the tray icon, its tooltip and the menu's status
// line into line with it, until the phase it showed is the current one.
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::tray {

struct TrayLifecycle {
  enum class Kind { Loading, Ready, Recording, Transcribing, Error } kind = Kind::Loading;
  std::string message;  // Error only
  bool operator==(const TrayLifecycle&) const = default;
};

// From the machine phase, read under the machine lock.
TrayLifecycle current_lifecycle(AppState& state);

// Callable from any thread, never with the machine lock held.
void present_lifecycle(AppState& state, shell::AppHandle& app);

}  // namespace quor::tray
