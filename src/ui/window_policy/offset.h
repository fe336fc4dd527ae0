#pragma once
// The saved overlay position ("overlay.placement" in settings.json): an
// offset from the top-left corner of a display's whole frame, with the
// record of that display. The stored forms are read here once for the
// settings loader, the drag end and the tests.
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/json.h"

namespace quor::window_policy {

struct OverlayMonitor {
  std::optional<std::string> name;
  std::int32_t origin_x = 0;  // the display frame's top-left corner, in points
  std::int32_t origin_y = 0;
  std::optional<std::string> uuid;
  bool operator==(const OverlayMonitor&) const = default;
};

struct OverlayOffset {
  double x = 0;
  double y = 0;
  std::optional<OverlayMonitor> monitor;  // none: the main display
  bool operator==(const OverlayOffset&) const = default;
};

// An object {"x", "y", "monitor"?} or the positional [x, y, monitor]; a
// monitor is {"name"?, "origin": [x, y], "uuid"?} or [name, origin(, uuid)].
// Nothing when the value is neither.
std::optional<OverlayOffset> decode_overlay_offset(const json::Json& value);
std::optional<OverlayMonitor> decode_overlay_monitor(const json::Json& value);

// {"x", "y", "monitor": {"name", "origin", "uuid"?} | null}, keys in that order.
json::OrderedJson overlay_offset_json(const OverlayOffset& offset);

}  // namespace quor::window_policy
