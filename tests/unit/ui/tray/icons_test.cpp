// The tray's icons against hand-checkable fixtures (one character per pixel)
// and the idle glyph's derivation rule on small made-up artwork.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "shell/tray.h"
#include "ui/tray/icons.h"

namespace quor::tray {
namespace {

// Gives one string per line of the fixture. A file that cannot be opened gives no rows, which the
// caller's check for 22 rows then reports.
std::vector<std::string> fixture(const std::string& name) {
  std::ifstream in(std::string(QUOR_TRAY_FIXTURES) + "/" + name);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Pixels are stored row by row with four bytes each, so (x, y) starts at byte (y * width + x) * 4.
// There is no bounds check: x and y must lie inside the image.
std::array<std::uint8_t, 4> px(const shell::Image& img, int x, int y) {
  const std::uint8_t* p = &img.rgba[(std::size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A failed decode is recorded as a test failure and gives an empty image; callers assert the size
// before reading pixels, which stops them there.
shell::Image decoded(const TrayIconImage& icon) {
  auto img = decode_png(icon.png);
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : shell::Image{};
}

TEST(TrayIcons, DrawnIconsMatchTheirFixturesPixelForPixel) {
  using Px = std::array<std::uint8_t, 4>;
  const Px clear{0, 0, 0, 0};
  // The three frames share one fixture, whose letters L, M and R mark the dots. The alphas 255,
  // 160 and 80 rotate among them, so the strongest dot moves from L to M to R.
  struct Case {
    const char* name;
    const TrayIconImage* icon;
    const char* fixture;
    bool is_template;
    std::map<char, Px> colours;
  } cases[] = {
      {"recording", &recording_icon_value(), "recording.txt", false, {{'#', {220, 50, 50, 255}}}},
      {"error", &error_icon_value(), "error.txt", true, {{'#', {0, 0, 0, 255}}}},
      {"frame 0", &transcribing_frames()[0], "transcribing.txt", true,
       {{'L', {0, 0, 0, 255}}, {'M', {0, 0, 0, 160}}, {'R', {0, 0, 0, 80}}}},
      {"frame 1", &transcribing_frames()[1], "transcribing.txt", true,
       {{'L', {0, 0, 0, 80}}, {'M', {0, 0, 0, 255}}, {'R', {0, 0, 0, 160}}}},
      {"frame 2", &transcribing_frames()[2], "transcribing.txt", true,
       {{'L', {0, 0, 0, 160}}, {'M', {0, 0, 0, 80}}, {'R', {0, 0, 0, 255}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.icon->is_template, c.is_template);
    auto rows = fixture(c.fixture);
    ASSERT_EQ(rows.size(), 22u);
    shell::Image img = decoded(*c.icon);
    ASSERT_EQ(img.width, 22u);
    ASSERT_EQ(img.height, 22u);
    int mismatches = 0;
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 22; ++x) {
        char ch = rows[y][x];
        // A dot in the fixture means a clear pixel. Any other character must be in the case's map,
        // since at() throws for one that is not.
        Px want = ch == '.' ? clear : c.colours.at(ch);
        // The counter goes up for every wrong pixel because the increment is evaluated before the
        // comparison with 5, but only the first five are reported by position.
        if (px(img, x, y) != want && mismatches++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(TrayIcons, IconsAreBuiltOnceAndShared) {
  // Equal addresses show that both calls return the same object, not merely equal icons.
  EXPECT_EQ(&idle_icon_value(), &idle_icon_value());
  EXPECT_EQ(recording_icon_value().png, recording_icon_value().png);
  EXPECT_EQ(&transcribing_frames(), &transcribing_frames());
}

TEST(TrayIcons, IdleGlyphFromTheApplicationIconIsAClearBlackTemplateOfItsLightParts) {
  const TrayIconImage& idle = idle_icon_value();
  EXPECT_TRUE(idle.is_template);
  shell::Image img = decoded(idle);
  ASSERT_EQ(img.width, 22u);
  ASSERT_EQ(img.height, 22u);
  // Counts pixels with alpha of 200 or more as opaque and those from 1 to 199 as partial. The
  // partial ones are the softened edges.
  int opaque = 0, partial = 0;
  for (int y = 0; y < 22; ++y)
    for (int x = 0; x < 22; ++x) {
      auto p = px(img, x, y);
      EXPECT_EQ(p[0] + p[1] + p[2], 0) << "black only, at (" << x << ", " << y << ")";
      opaque += p[3] >= 200;
      partial += p[3] > 0 && p[3] < 200;
      // The artwork is mirror-symmetric about its vertical centre line.
      EXPECT_NEAR(p[3], px(img, 21 - x, y)[3], 2) << "(" << x << ", " << y << ")";
    }
  // The dark background stays clear; the light microphone becomes the glyph.
  EXPECT_EQ(px(img, 0, 0)[3], 0);
  EXPECT_EQ(px(img, 2, 11)[3], 0);
  EXPECT_GT(px(img, 10, 6)[3], 200) << "capsule";
  EXPECT_GT(px(img, 10, 18)[3], 150) << "stand";
  EXPECT_GT(opaque, 25);
  EXPECT_GT(partial, 0) << "anti-aliased edges survive the resize";
}

// At 28 x 28 the resize keeps every pixel, so the rule itself shows: the
// centre crop (+3, +3) and alpha = A x clamp((L - 30) / 110), rounded.
TEST(TrayIcons, IdleDerivationRule) {
  // A 22-pixel crop from the centre of 28 leaves a border of 3 on each side, so art pixel (3, 3)
  // becomes icon pixel (0, 0) and art columns 3 to 7 become columns 0 to 4.
  shell::Image art{28, 28, std::vector<std::uint8_t>(28 * 28 * 4, 0)};
  auto set = [&](int x, int y, std::array<std::uint8_t, 4> c) {
    std::copy(c.begin(), c.end(), &art.rgba[(std::size_t(y) * 28 + x) * 4]);
  };
  set(3, 3, {140, 140, 140, 255});   // L = 140: fully opaque
  set(4, 3, {96, 96, 96, 255});      // t = 0.6: 153
  set(5, 3, {30, 30, 30, 255});      // L = 30: clear
  set(6, 3, {255, 255, 255, 128});   // bright, half transparent
  set(7, 3, {255, 0, 0, 255});       // L = 76.245: t = 0.4204, alpha 107
  set(2, 2, {255, 255, 255, 255});   // outside the crop
  auto idle = derive_idle_icon(encode_png(art));
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(px(*idle, 0, 0)[3], 255);
  EXPECT_EQ(px(*idle, 1, 0)[3], 153);
  EXPECT_EQ(px(*idle, 2, 0)[3], 0);
  // The brightness factor is clamped to 1, so the pixel's own alpha of 128 comes through
  // unchanged.
  EXPECT_EQ(px(*idle, 3, 0)[3], 128);
  EXPECT_EQ(px(*idle, 4, 0)[3], 107);
  // Column 21 comes from art column 24, which was left transparent, so any alpha here would mean
  // that the crop is misplaced.
  for (int y = 0; y < 22; ++y) EXPECT_EQ(px(*idle, 21, y)[3], 0);
  // Four bytes are not even a whole PNG signature; the result must be an error and not an image.
  EXPECT_FALSE(derive_idle_icon({0x89, 'P', 'N', 'G'}).ok());
}

TEST(TrayIcons, LanczosKeepsAFlatColourAndAveragesFineDetail) {
  shell::Image flat{100, 60, {}};
  shell::Image stripes{100, 60, {}};
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) {
      flat.rgba.insert(flat.rgba.end(), {40, 120, 200, 255});
      std::uint8_t v = x % 2 ? 255 : 0;
      stripes.rgba.insert(stripes.rgba.end(), {v, v, v, 255});
    }
  // The two axes shrink by different factors, 100 to 7 and 60 to 5. A flat colour stays exact only
  // if the filter weights add up to one at every output pixel, including those at the borders.
  shell::Image small = resize_lanczos3(flat, 7, 5);
  ASSERT_EQ(small.rgba.size(), 7u * 5 * 4);
  for (int i = 0; i < 7 * 5; ++i)
    EXPECT_EQ((std::array<std::uint8_t, 4>{small.rgba[i * 4], small.rgba[i * 4 + 1], small.rgba[i * 4 + 2],
                                           small.rgba[i * 4 + 3]}),
              (std::array<std::uint8_t, 4>{40, 120, 200, 255}));
  // Black and white columns alternate, and ten of them fall on each output column, so the average
  // is 127.5. Picking single source pixels would give 0 or 255 instead.
  shell::Image grey = resize_lanczos3(stripes, 10, 6);
  EXPECT_NEAR(px(grey, 5, 3)[0], 128, 3);
}

TEST(TrayIcons, TemplateVariantOutlinesTheGlyphForDarkPanels) {
  shell::Image glyph{5, 5, std::vector<std::uint8_t>(5 * 5 * 4, 0)};
  glyph.rgba[(2 * 5 + 2) * 4 + 3] = 200;  // one dot in the middle
  // The dot keeps its colour and its alpha of 200. Its direct and diagonal neighbours turn white
  // with the same alpha, and pixels two steps away stay clear, so the outline is one pixel wide.
  shell::Image v = shell::panel_variant_of_template(glyph);
  EXPECT_EQ(px(v, 2, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 200}));
  EXPECT_EQ(px(v, 1, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 200}));
  EXPECT_EQ(px(v, 3, 2), (std::array<std::uint8_t, 4>{255, 255, 255, 200}));
  EXPECT_EQ(px(v, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(v, 4, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace quor::tray
