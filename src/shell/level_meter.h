#pragma once
// A level meter the shell draws natively over a window's page, at a box the
// page keeps free for it: bars redrawn on every frame of the window from the
// latest level, with no work in the page at all.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quor::shell {

struct MeterColor {
  double r = 0, g = 0, b = 0;  // 0..1
  bool operator==(const MeterColor&) const = default;
};

struct LevelMeter {
  // The box in the page's CSS pixels, from the view's top left corner.
  double x = 0, y = 0, width = 0, height = 0;
  int bars = 0;
  double bar_width = 4, bar_gap = 3;
  // The bars' vertical gradient, top to bottom.
  MeterColor start, end;
  // Each bar's height in CSS pixels at frame time `t_ms` for `level`; the
  // bars are centred on the box's middle row.
  std::function<void(double t_ms, float level, std::vector<double>& heights)> heights;
  // Written by whoever measures the input, read once a frame.
  std::shared_ptr<const std::atomic<float>> level;
};

}  // namespace quor::shell
