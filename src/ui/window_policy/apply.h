#pragma once
// The adapters between the placement policy and the window shell: read the
// monitors, the pointer and a window's frame, run the policy, move the
// window. Every read goes through the shell's window operations (answered on
// the main thread); nothing here is cached.
//
// Shell operations used (by window label):
//   "monitors"        → [{name, x, y, width, height, work_x, work_y,
//                         work_width, work_height, scale_factor}], in points
//   "cursor_position" → {x, y} in points
//   "frame"           → {x, y, width, height}, the outer frame in points
//   "set_position"    {x, y}
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ports/desktop_reader.h"

#include "shell/app_handle.h"
#include "ui/window_policy/geometry.h"
#include "ui/window_policy/offset.h"
#include "ui/window_policy/placement.h"

namespace quor::window_policy {

inline constexpr std::string_view kOverlayLabel = "overlay";

// The shell's monitors; nothing when they cannot be read or there are none.
std::optional<std::vector<Display>> displays(shell::AppHandle& app, std::string_view label);
// The shell's monitor records as a desktop reader reports them.
std::optional<std::vector<platform::MonitorArea>> monitor_areas(shell::AppHandle& app, std::string_view label);
std::optional<Point> cursor_point(shell::AppHandle& app, std::string_view label);
std::optional<Rect> window_frame(shell::AppHandle& app, std::string_view label);
std::optional<Environment> environment(shell::AppHandle& app, std::string_view label);

// The same reads through a desktop reader, on the calling thread. A monitor
// as a Display has no display id or UUID on X11.
Display display_from_area(const platform::MonitorArea& area);
std::optional<std::vector<Display>> displays(platform::DesktopReader& reader);
std::optional<Environment> environment(platform::DesktopReader& reader);

// environment → place → one move; the placed rectangle, or nothing.
std::optional<Rect> place_and_apply(shell::AppHandle& app, std::string_view label, const PlacementIntent& intent);

// Places "main" (Main) or "onboarding" (Onboarding, beside the desktop's
// settings window or not) from its current frame; false when the frame
// cannot be read, no position results or the move cannot be sent.
bool place_regular_window(shell::AppHandle& app, std::string_view label, bool beside_privacy_list);
// Whether the pointer lies on the window's frame, edges included; false when
// either cannot be read.
bool pointer_on_window(shell::AppHandle& app, std::string_view label);

// Places the overlay for a saved offset (or the default place); failures
// leave it where it is.
void place_overlay(shell::AppHandle& app, const std::optional<OverlayOffset>& saved);
// The same with an environment already read; true only when a position was
// found and the move was sent.
bool place_overlay_in(shell::AppHandle& app, const Environment& env, const std::optional<OverlayOffset>& saved);

// The overlay's current frame as an offset from the display holding most of it.
std::optional<OverlayOffset> overlay_offset_for_drop(shell::AppHandle& app);

}  // namespace quor::window_policy
