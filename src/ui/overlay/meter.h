#pragma once
// The overlay's level meter: its bars' heights over time, and the command
// through which the page hands the meter's box to the native drawing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "shell/app_handle.h"
#include "shell/level_meter.h"

namespace quor::overlay {

enum class MeterLook { Classic, Minimal };
std::optional<MeterLook> meter_look_from(std::string_view name);
int meter_bars(MeterLook look);

// The bars' heights in px (5 to 18) at frame time `t_ms` for `level` (0..1):
// the classic look's seven bars weighted towards the middle, the minimal
// look's five alike, each wobbling a little of its own.
void meter_bar_heights(MeterLook look, double t_ms, float level, std::vector<double>& heights);

// "#RRGGBB" in either case.
std::optional<shell::MeterColor> meter_color_from(std::string_view hex);

// The page's meter box [x, y, width, height] in its pixels, or none when the
// page shows no meter; the look and its gradient's two colours with a box.
// Fed from the capture's levels (AppState's overlay meter level).
Result<void> set_overlay_meter(shell::AppHandle& app, const std::optional<std::vector<double>>& box,
                               const std::optional<std::string>& look, const std::optional<std::string>& start,
                               const std::optional<std::string>& end);

}  // namespace quor::overlay
