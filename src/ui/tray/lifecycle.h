#pragma once
// The lifecycle presentation: the one call by which the model loader, the
// dictation flow, the shortcut commands and Transforms report that the
// dictation machine's phase may have changed. It reads the phase itself and
// brings the overlay, then the tray icon, its tooltip and the menu's status
// line into line with it, until the phase it showed is the current one.
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "ui/overlay/overlay.h"
#include "ui/tray/icons.h"

namespace quor {
struct AppState;
}

namespace quor::tray {

inline constexpr const char* kProductName = "Vantor Vuzoz Beta";
inline constexpr const char* kTrayId = "main";

struct TrayLifecycle {
  enum class Kind { Loading, Ready, Recording, Transcribing, Error } kind = Kind::Loading;
  std::string message;  // Error only
  bool operator==(const TrayLifecycle&) const = default;
};

// From the machine phase, read under the machine lock.
TrayLifecycle current_lifecycle(AppState& state);

// What one lifecycle value shows.
struct Presentation {
  overlay::OverlayState overlay = overlay::OverlayState::Hidden;
  const TrayIconImage* icon = nullptr;
  std::string status_line;
  std::string tooltip;
};
Presentation presentation_for(const TrayLifecycle& lifecycle, const std::string& model_id,
                              const std::string& hotkey_label);

// Callable from any thread, never with the machine lock held.
void present_lifecycle(AppState& state, shell::AppHandle& app);

// A copy of the dictation hotkey binding's label.
std::string hotkey_label(AppState& state);

// The tooltip the icon is installed with, and the ready hint's.
std::string ready_tooltip(const std::string& hotkey_label);

// The tray icon "main", or none (no tray in this shell, not installed yet).
std::shared_ptr<shell::TrayIcon> find_tray(shell::AppHandle& app);

// The ready hint and the status line themselves (ui/tray/entry.h routes the
// model status's calls here unless a test takes them over).
void show_ready_hint(AppState& state, shell::AppHandle& app);
void set_status_line(AppState& state, const std::string& text);

// Ends a running transcribing animation at its next frame (the exit, before
// it waits for the animation threads).
void stop_animation(AppState& state);

// Animation threads that have not ended yet.
int animation_threads_alive();

}  // namespace quor::tray
