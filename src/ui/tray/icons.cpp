/*
 * Draws the tray images pixel by pixel, or derives the idle one by decoding, shrinking and
 * cropping the application icon, then encodes each as PNG. The accessors at the end keep the
 * encoded results in function-local statics, whose initialisation C++ guards against racing
 * threads, so the returned references stay valid while the process runs normally. Template images
 * are black with their shape in the alpha channel; the red recording disc is not a template.
 * Decoding failures come back as a Result, while encoding failures throw.
 */
#include "ui/tray/icons.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/util/panic.h"

namespace quor::tray {

extern const std::uint8_t kAppIconPng[];
extern const std::size_t kAppIconPngSize;

namespace {

// Fully transparent, so the drawing functions only have to set the pixels that belong to the
// shape.
shell::Image blank() {
  shell::Image img;
  img.width = img.height = kIconSize;
  img.rgba.assign(std::size_t(kIconSize) * kIconSize * 4, 0);
  return img;
}

// Overwrites rather than blends, and checks no bounds: x and y must lie inside the image.
void put(shell::Image& img, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  std::uint8_t* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
  p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

TrayIconImage encoded(const shell::Image& img, bool is_template) { return {encode_png(img), is_template}; }

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would divide zero by zero here; its limit is 1.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One pass along one axis: `count` lines of `in_len` samples become lines of
// `out_len`; `stride_in`/`stride_out` step between samples of a line and
// `line_in`/`line_out` between lines (in floats, four channels per sample).
void resample_axis(const std::vector<float>& in, std::vector<float>& out, std::uint32_t in_len, std::uint32_t out_len,
                   std::uint32_t count, std::size_t stride_in, std::size_t line_in, std::size_t stride_out,
                   std::size_t line_out) {
  const double ratio = double(in_len) / double(out_len);
  // Shrinking widens the filter by the ratio, so source samples between output positions still
  // count; enlarging keeps it at three samples each side. Going from 56 to 28 gives scale 2 and
  // radius 6.
  const double scale = std::max(1.0, ratio);
  const double radius = 3.0 * scale;
  std::vector<double> w;
  for (std::uint32_t o = 0; o < out_len; ++o) {
    // Sample centres sit at half positions. For 56 to 28, output 0 is centred at 1.0, and its
    // window of -5 to 7 is cut to 0 to 7 at the edge.
    const double centre = (o + 0.5) * ratio;
    const long lo = std::max<long>(0, long(std::floor(centre - radius)));
    const long hi = std::min<long>(long(in_len) - 1, long(std::ceil(centre + radius)));
    w.assign(std::size_t(hi - lo + 1), 0.0);
    double sum = 0;
    for (long i = lo; i <= hi; ++i) sum += w[std::size_t(i - lo)] = lanczos3((i + 0.5 - centre) / scale);
    // Weights must add up to 1, or flat colour would change brightness, most visibly where the
    // window was cut at an edge.
    if (sum != 0)
      for (auto& v : w) v /= sum;
    // The weights depend only on the output position, so one set serves all lines.
    for (std::uint32_t line = 0; line < count; ++line) {
      double acc[4] = {0, 0, 0, 0};
      for (long i = lo; i <= hi; ++i) {
        const float* s = &in[line * line_in + std::size_t(i) * stride_in];
        const double k = w[std::size_t(i - lo)];
        for (int c = 0; c < 4; ++c) acc[c] += k * s[c];
      }
      float* d = &out[line * line_out + std::size_t(o) * stride_out];
      for (int c = 0; c < 4; ++c) d[c] = float(acc[c]);
    }
  }
}

}  // namespace

shell::Image resize_lanczos3(const shell::Image& src, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t sw = src.width, sh = src.height;
  std::vector<float> in(src.rgba.begin(), src.rgba.end());
  // Horizontal first: sh lines of sw samples → sh lines of width samples.
  std::vector<float> mid(std::size_t(width) * sh * 4);
  // Samples of a row are 4 floats apart, and lines are a whole row apart.
  resample_axis(in, mid, sw, width, sh, 4, std::size_t(sw) * 4, 4, std::size_t(width) * 4);
  // Then vertical: width columns of sh samples → columns of height samples.
  std::vector<float> out(std::size_t(width) * height * 4);
  // The strides swap roles: samples of a column are one row apart, and neighbouring columns are 4
  // floats apart.
  resample_axis(mid, out, sh, height, width, std::size_t(width) * 4, 4, std::size_t(width) * 4, 4);
  shell::Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(out.size());
  // The filter has negative lobes, so results can overshoot 0 to 255 near sharp edges; without the
  // clamp the cast to a byte would wrap.
  for (std::size_t i = 0; i < out.size(); ++i)
    img.rgba[i] = std::uint8_t(std::clamp(std::lround(out[i]), 0L, 255L));
  return img;
}

// A disc of radius 9 around (11, 11), since 81 is 9 squared; it covers columns and rows 2 to 20.
shell::Image draw_recording_icon() {
  shell::Image img = blank();
  for (int y = 0; y < int(kIconSize); ++y)
    for (int x = 0; x < int(kIconSize); ++x)
      if ((x - 11) * (x - 11) + (y - 11) * (y - 11) <= 81) put(img, x, y, 220, 50, 50, 255);
  return img;
}

shell::Image draw_error_icon() {
  shell::Image img = blank();
  for (int y = 0; y < int(kIconSize); ++y)
    for (int x = 0; x < int(kIconSize); ++x) {
      // The bar fills rows 3 to 14 and the dot rows 17 to 20, which leaves two clear rows between
      // them.
      const bool bar = x >= 9 && x <= 12 && y >= 3 && y <= 14;
      const double dy = y - 18.5;
      const bool dot = (x - 11) * (x - 11) + dy * dy <= 4.0;
      if (bar || dot) put(img, x, y, 0, 0, 0, 255);
    }
  return img;
}

// Three dots of radius 2.5 on row 15, too far apart to overlap. The strongest alpha moves one dot
// to the right per frame: frame 0 has it at x = 5, frame 1 at x = 11. The frame number wraps at 3
// and must not be negative.
shell::Image draw_transcribing_frame(int frame) {
  static constexpr std::uint8_t kAlpha[3][3] = {{255, 160, 80}, {80, 255, 160}, {160, 80, 255}};
  static constexpr int kCentres[3] = {5, 11, 17};
  shell::Image img = blank();
  for (int d = 0; d < 3; ++d)
    for (int y = 0; y < int(kIconSize); ++y)
      for (int x = 0; x < int(kIconSize); ++x) {
        const double dx = x - kCentres[d], dy = y - 15;
        if (dx * dx + dy * dy <= 6.25) put(img, x, y, 0, 0, 0, kAlpha[frame % 3][d]);
      }
  return img;
}

Result<shell::Image> derive_idle_icon(const std::vector<std::uint8_t>& app_icon) {
  auto decoded = decode_png(app_icon);
  if (!decoded) return decoded;
  // Scaled to 28 rather than 22 so that the loop can cut 3 pixels off each side, dropping the
  // icon's outer margin: 28 - 2 * 3 = 22.
  shell::Image small = resize_lanczos3(*decoded, 28, 28);
  shell::Image img = blank();
  for (std::uint32_t y = 0; y < kIconSize; ++y)
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      const std::uint8_t* s = &small.rgba[(std::size_t(y + 3) * 28 + (x + 3)) * 4];
      const float l = 0.299f * s[0] + 0.587f * s[1] + 0.114f * s[2];
      // Brightness becomes opacity: 30 or darker vanishes, 140 or brighter is fully kept, and 85
      // comes out about half. The source alpha then scales this, so transparent parts stay
      // transparent.
      const float t = std::clamp((l - 30.0f) / 110.0f, 0.0f, 1.0f);
      const float a = std::round(s[3] / 255.0f * t * 255.0f);
      put(img, int(x), int(y), 0, 0, 0, std::uint8_t(std::min(a, 255.0f)));
    }
  return img;
}

std::vector<std::uint8_t> app_icon_png() { return {kAppIconPng, kAppIconPng + kAppIconPngSize}; }

std::vector<std::uint8_t> encode_png(const shell::Image& image) {
  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.width;
  desc.height = image.height;
  desc.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The size check comes first because libpng trusts the dimensions and would read past a shorter
  // buffer. The size query is a macro that takes the address of desc itself, hence no ampersand.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4 ||
      !png_image_write_get_memory_size(desc, size, 0, image.rgba.data(), 0, nullptr))
    throw Panic("PNG encoding should not fail");
  std::vector<std::uint8_t> out(size);
  // On input size is the buffer's capacity, on return the bytes written, which the resize below
  // trims to.
  if (!png_image_write_to_memory(&desc, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    throw Panic("PNG encoding should not fail");
  out.resize(size);
  return out;
}

Result<shell::Image> decode_png(const std::vector<std::uint8_t>& png) {
  png_image desc{};
  desc.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&desc, png.data(), png.size())) {
    std::string why = desc.message;
    png_image_free(&desc);
    return errf("PNG not decoded: {}", why);
  }
  // Set only after the header is read, because that step fills in the file's own format. The
  // buffer size below depends on this choice.
  desc.format = PNG_FORMAT_RGBA;
  shell::Image img;
  img.width = desc.width;
  img.height = desc.height;
  img.rgba.resize(PNG_IMAGE_SIZE(desc));
  if (!png_image_finish_read(&desc, nullptr, img.rgba.data(), 0, nullptr)) {
    std::string why = desc.message;
    png_image_free(&desc);
    return errf("PNG not decoded: {}", why);
  }
  return img;
}

const TrayIconImage& idle_icon_value() {
  // If this throws, the static stays uninitialised and the next call tries again.
  static const TrayIconImage v = [] {
    auto img = derive_idle_icon(app_icon_png());
    if (!img) throw Panic("embedded app icon PNG should decode");
    return encoded(*img, true);
  }();
  return v;
}

const TrayIconImage& recording_icon_value() {
  static const TrayIconImage v = encoded(draw_recording_icon(), false);
  return v;
}

const TrayIconImage& error_icon_value() {
  static const TrayIconImage v = encoded(draw_error_icon(), true);
  return v;
}

// Ordered by frame number, so the animation can use its index directly.
const std::array<TrayIconImage, 3>& transcribing_frames() {
  static const std::array<TrayIconImage, 3> v = {encoded(draw_transcribing_frame(0), true),
                                                 encoded(draw_transcribing_frame(1), true),
                                                 encoded(draw_transcribing_frame(2), true)};
  return v;
}

}  // namespace quor::tray
