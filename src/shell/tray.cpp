/*
 * Works from the alpha channel alone, so the source's colours play no part; it reads the input and
 * writes to a copy, which keeps a freshly painted outline pixel from growing an outline of its
 * own.
 */
#include "shell/tray.h"

#include <algorithm>

namespace quor::shell {

Image panel_variant_of_template(const Image& image) {
  Image out = image;
  const auto w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // A buffer whose size does not match its dimensions comes back unchanged.
  if (image.rgba.size() != static_cast<std::size_t>(w) * h * 4) return out;
  auto alpha = [&](int x, int y) -> std::uint8_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return image.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3];
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      std::uint8_t a = alpha(x, y);
      if (a != 0) {
        p[0] = p[1] = p[2] = 0;
        continue;
      }
      std::uint8_t near = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) near = std::max(near, alpha(x + dx, y + dy));
      p[0] = p[1] = p[2] = near ? 255 : 0;
      p[3] = near;
    }
  }
  return out;
}

}  // namespace quor::shell
