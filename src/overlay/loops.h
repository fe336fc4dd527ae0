#pragma once
// The overlay's two background loops, one pass at a time (the threads of
// start() sleep between passes; tests drive the passes directly). Both read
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
#include "window_policy/geometry.h"
#include "window_policy/offset.h"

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
};

class ProximityLoop {
 public:
  ProximityLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                std::shared_ptr<platform::AppFocusPort> app_focus, std::int32_t own_pid,
                std::shared_ptr<platform::DesktopReader> desktop = nullptr);
  // One pass after the sleep; answers the next pause.
  std::chrono::milliseconds pass();
  void run();

 private:
  shell::AppHandle& app_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<platform::AppFocusPort> app_focus_;
  std::int32_t own_pid_;
  std::shared_ptr<platform::DesktopReader> desktop_;
  std::chrono::milliseconds pause_ = kProximityFirstPause;
  bool applied_ = false;
  bool last_inside_ = false;
  std::optional<bool> last_proximity_;
};

}  // namespace quor::overlay
