#pragma once
// Where a window that the system places itself goes: pure functions of the
// displays, the pointer and the request. The adapters that read the window
// system and move windows are in ui/window_policy/apply.h.
#include <optional>
#include <variant>
#include <vector>

#include "ui/window_policy/geometry.h"
#include "ui/window_policy/offset.h"

namespace quor::window_policy {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

namespace intent {
struct Overlay {
  Size size;
  std::optional<OverlayOffset> saved;
};
struct Preview {
  Size size;
};
struct AgentReply {
  std::optional<Rect> current;
  Size size;
};
struct Onboarding {
  std::optional<Rect> current;
  Size size;
  bool beside_privacy_list = false;
};
struct Main {
  std::optional<Rect> current;
  Size size;
};
}  // namespace intent

using PlacementIntent =
    std::variant<intent::Overlay, intent::Preview, intent::AgentReply, intent::Onboarding, intent::Main>;

// Margins above the bottom of the work area and from its left edge.
inline constexpr double kOverlayBottomMargin = 8;
inline constexpr double kPreviewBottomMargin = 72;
inline constexpr double kOnboardingLeftMargin = 24;

// The rectangle (requested size, new top-left corner), or nothing when no
// display is known.
std::optional<Rect> place(const Environment& env, const PlacementIntent& intent);

// Keeps a saved frame on the display holding most of it (only when that is
// the pointer's display, with same_display_only), else centres on the
// pointer's display.
std::optional<Rect> restore(const Environment& env, const std::optional<Rect>& saved, bool same_display_only,
                            double width, double height);

// Moves (x, y) so the window lies inside the display's work area on whole
// device pixels; the size is kept.
Rect settle(const Display& display, double x, double y, double width, double height);

// The display a saved overlay offset is relative to, or nullptr.
const Display* saved_overlay_display(const std::vector<Display>& displays, const OverlayOffset& offset);

// The dropped overlay frame as an offset from the display holding most of it.
std::optional<OverlayOffset> overlay_offset_for_drop(const std::vector<Display>& displays, const Rect& overlay_frame);

}  // namespace quor::window_policy
