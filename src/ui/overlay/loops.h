#pragma once
// The overlay's two background loops, one pass at a time (the threads of
// start() wait between passes; tests drive the passes directly). At rest
// neither runs on a timer: the follow loop waits for the display's events
// (the window's, the monitors', the work areas') where its reader reports
// them and only one monitor leaves the pointer out of the placement, and the
// proximity loop sleeps until woken while the overlay is not the minimal
// style on screen. wake_loops() wakes both for what the display does not
// tell (a new state, style or saved place, the exit). Both read
// the desktop through a reader on their own thread, so that a pass in which
// nothing changes never wakes the main thread; only window changes (a move,
// a new cursor policy) go there. Without a reader they ask the shell.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app_handle.h"
#include "ui/window_policy/geometry.h"
#include "ui/window_policy/offset.h"

namespace quor::platform {
class AppFocusPort;
class DesktopReader;
}  // namespace quor::platform

namespace quor::overlay {

// What the overlay was last placed for.
struct PlacementInputs {
  std::vector<window_policy::Display> displays;
  std::optional<window_policy::DisplayIdentity> cursor_display;
  std::optional<window_policy::OverlayOffset> offset;
  bool operator==(const PlacementInputs&) const = default;
};
PlacementInputs overlay_placement_inputs(const window_policy::Environment& env,
                                         const std::optional<window_policy::OverlayOffset>& offset);

inline constexpr std::chrono::milliseconds kFollowFirstPause{150};
inline constexpr std::chrono::milliseconds kFollowPauseStep{150};
inline constexpr std::chrono::milliseconds kFollowMaxPause{750};
inline constexpr std::chrono::milliseconds kProximityFirstPause{60};
inline constexpr std::chrono::milliseconds kProximityIdlePause{400};

class FollowLoop {
 public:
  FollowLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
             std::shared_ptr<platform::DesktopReader> desktop = nullptr);
  // One pass after sleeping `pause`; answers the next pause.
  std::chrono::milliseconds pass(std::chrono::milliseconds pause);
  // After the last pass: whether the next waits out its pause (the pointer
  // or a drag must be sampled, or the reader cannot report changes), or
  // waits for a change however long it takes.
  bool polls() const { return polls_; }
  // The thread body: passes until `running` is cleared.
  void run();

 private:
  struct Remembered {
    std::mutex mu;
    std::optional<PlacementInputs> inputs;
  };
  shell::AppHandle& app_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<platform::DesktopReader> desktop_;
  std::shared_ptr<Remembered> remembered_ = std::make_shared<Remembered>();
  bool polls_ = true;
};

class ProximityLoop {
 public:
  ProximityLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                std::shared_ptr<platform::AppFocusPort> app_focus, std::int32_t own_pid,
                std::shared_ptr<platform::DesktopReader> desktop = nullptr);
  // One pass after the sleep; answers the next pause.
  std::chrono::milliseconds pass();
  // After the last pass: whether the overlay is the minimal style on screen,
  // whose pointer the loop samples; otherwise it sleeps until woken.
  bool active() const { return active_; }
  void run();

 private:
  shell::AppHandle& app_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<platform::AppFocusPort> app_focus_;
  std::int32_t own_pid_;
  std::shared_ptr<platform::DesktopReader> desktop_;
  std::chrono::milliseconds pause_ = kProximityFirstPause;
  bool applied_ = false;
  bool active_ = true;  // the first pass comes after the first pause
  bool last_inside_ = false;
  std::optional<bool> last_proximity_;
};

}  // namespace quor::overlay
