#pragma once
// Hotkeys on desktops that only offer the global-shortcuts portal: each
// binding of the settings is bound as a desktop shortcut, and the desktop's
// press and release of it mark the binding's keys down and up in the key
// monitor, so that holding, double taps and chords are judged by the same
// hotkey code as on X11.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "platform/linux/desktop_portal.h"

namespace quor::platform::portal {

struct HotkeyEntry {
  std::string id;           // "dictation", "transform", "custom:<id>"
  std::string description;  // shown by the desktop
  hotkey::HotkeyBinding binding;
};

// The binding in the desktop's trigger form ("CTRL+SHIFT+F12",
// "LOGO+d"); a lone modifier is named by its keysym ("Alt_R").
std::string preferred_trigger(const hotkey::HotkeyBinding& binding);

class PortalHotkeys {
 public:
  // nullptr when the desktop offers no global shortcuts. `on_change` hears
  // of triggers the desktop changed later (on the portal thread).
  static std::unique_ptr<PortalHotkeys> open(std::shared_ptr<DesktopPortal> portal, hotkey::KeyMonitor& monitor,
                                             std::chrono::milliseconds dialog_timeout,
                                             GlobalShortcuts::ChangeHandler on_change = nullptr);

  // Binds the entries unless they are the ones bound already.
  Result<std::vector<BoundShortcut>> bind(std::vector<HotkeyEntry> entries);
  std::vector<BoundShortcut> bound() const;

 private:
  PortalHotkeys(hotkey::KeyMonitor& monitor) : monitor_(monitor) {}
  void edge(const std::string& id, bool pressed);

  hotkey::KeyMonitor& monitor_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  mutable std::mutex mu_;
  std::vector<HotkeyEntry> entries_;
  bool bound_ = false;
};

}  // namespace quor::platform::portal
