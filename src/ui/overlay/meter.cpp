/*
 * Works out the heights of the level meter's bars and checks the page's request before a meter
 * goes to the shell. The request brings a box, a look and two colours as text; the parsers turn
 * the text into values or nothing, and one bad part turns the whole request down with the meter in
 * place untouched. The meter handed over carries a callback for the heights and the level value
 * shared with the app state, so a new level needs no further call here.
 */
#include "ui/overlay/meter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/app_state.h"

namespace quor::overlay {

namespace {
constexpr std::array<double, 7> kClassicWeights{0.4, 0.62, 0.82, 1, 0.82, 0.62, 0.4};
// The clamp keeps a bar between 5 and 18: in silence the wobble can take v below 0, and at full
// level the middle classic bar reaches 0.06 + 1.15 = 1.21 before its wobble.
double bar_height(double v) { return 5 + 13 * std::clamp(v, 0.0, 1.0); }
}  // namespace

std::optional<MeterLook> meter_look_from(std::string_view name) {
  if (name == "classic") return MeterLook::Classic;
  if (name == "minimal") return MeterLook::Minimal;
  return std::nullopt;
}

int meter_bars(MeterLook look) { return look == MeterLook::Classic ? 7 : 5; }

void meter_bar_heights(MeterLook look, double t_ms, float level, std::vector<double>& heights) {
  const int n = meter_bars(look);
  heights.resize(static_cast<std::size_t>(n));
  const double l = std::clamp(static_cast<double>(level), 0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    // Each bar runs 0.7 rad ahead of the one before it, so that they do not move in step; the two
    // sines together stay within 0.13.
    const double a = t_ms * 0.008 + i * 0.7;
    const double wobble = 0.08 * std::sin(a) + 0.05 * std::sin(1.85 * a + 1.1 * i);
    const double v = look == MeterLook::Classic ? 0.06 + l * kClassicWeights[static_cast<std::size_t>(i)] * 1.15 + wobble
                                                : 0.08 + l * 1.1 + wobble;
    heights[static_cast<std::size_t>(i)] = bar_height(v);
  }
}

std::optional<shell::MeterColor> meter_color_from(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto digit = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  double channel[3];
  for (std::size_t c = 0; c < 3; ++c) {
    const int hi = digit(hex[1 + 2 * c]), lo = digit(hex[2 + 2 * c]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "#FF8000" gives 1, 128/255 (about 0.5) and 0.
    channel[c] = (hi * 16 + lo) / 255.0;
  }
  return shell::MeterColor{channel[0], channel[1], channel[2]};
}

Result<void> set_overlay_meter(shell::AppHandle& app, const std::optional<std::vector<double>>& box,
                               const std::optional<std::string>& look, const std::optional<std::string>& start,
                               const std::optional<std::string>& end) {
  if (!box) {
    // The next meter starts from silence, not from the last dictation's end.
    app.state()->overlay.meter_level->store(0.0f);
    return app.set_level_meter("overlay", std::nullopt);
  }
  if (box->size() != 4) return err("the meter box needs x, y, width and height");
  auto kind = look ? meter_look_from(*look) : std::nullopt;
  if (!kind) return err("unknown meter look");
  auto from = start ? meter_color_from(*start) : std::nullopt;
  auto to = end ? meter_color_from(*end) : std::nullopt;
  if (!from || !to) return err("the meter colours must be #RRGGBB");
  auto state = app.state();
  shell::LevelMeter m;
  m.x = (*box)[0];
  m.y = (*box)[1];
  m.width = (*box)[2];
  m.height = (*box)[3];
  m.bars = meter_bars(*kind);
  m.start = *from;
  m.end = *to;
  // The look is captured by value because the callback outlives this call.
  m.heights = [k = *kind](double t_ms, float level, std::vector<double>& heights) {
    meter_bar_heights(k, t_ms, level, heights);
  };
  m.level = state->overlay.meter_level;
  return app.set_level_meter("overlay", std::move(m));
}

}  // namespace quor::overlay
