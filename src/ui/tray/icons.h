#pragma once
// The tray's four icons, 22 x 22 RGBA made at run time: the idle glyph
// derived from the application icon, the red recording disc, the error
// mark and three frames of transcribing dots. Each is built at most once per
// process, on first use, from any thread, and kept as PNG bytes with its
// template flag.
#include <array>
#include <cstdint>
#include <vector>

#include "core/util/result.h"
#include "shell/tray.h"

namespace quor::tray {

struct TrayIconImage {
  std::vector<std::uint8_t> png;
  bool is_template = false;
};

inline constexpr std::uint32_t kIconSize = 22;

const TrayIconImage& idle_icon_value();
const TrayIconImage& recording_icon_value();
const TrayIconImage& error_icon_value();
const std::array<TrayIconImage, 3>& transcribing_frames();

// The drawings themselves (RGBA, before encoding).
shell::Image draw_recording_icon();
shell::Image draw_error_icon();
shell::Image draw_transcribing_frame(int frame);
// The idle glyph from an application icon PNG (any size).
Result<shell::Image> derive_idle_icon(const std::vector<std::uint8_t>& app_icon_png);

// The compiled-in application icon.
std::vector<std::uint8_t> app_icon_png();

// Resizes 8-bit RGBA with a three-lobe Lanczos filter.
shell::Image resize_lanczos3(const shell::Image& src, std::uint32_t width, std::uint32_t height);

// 8-bit RGBA PNG of the image's own size; a failure is fatal.
std::vector<std::uint8_t> encode_png(const shell::Image& image);
// Any PNG, converted to 8-bit RGBA.
Result<shell::Image> decode_png(const std::vector<std::uint8_t>& png);

}  // namespace quor::tray
