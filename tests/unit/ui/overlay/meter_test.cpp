/*
 * Checks the level meter at two depths. The first tests call the height and colour functions
 * directly, with fixed times and levels, so the expected numbers can be worked out by hand. The
 * fixture tests send `set_overlay_meter` through an IPC registry and look at the meter the test
 * app then holds for the "overlay" window. The two halves meet where the installed meter's height
 * callback must give the same bars as the direct call.
 */
#include "ui/overlay/meter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "support/test_shell.h"
#include "ui/overlay/overlay.h"

namespace quor::overlay {
namespace {

using json::Json;

// Starts from an empty vector, so the size the tests see is the number of bars the look produced.
std::vector<double> heights(MeterLook look, double t, float level) {
  std::vector<double> h;
  meter_bar_heights(look, t, level, h);
  return h;
}

TEST(Meter, BarsStayBetween5And18PxAndRiseWithTheLevelLoudestInTheClassicMiddle) {
  for (double t : {0.0, 123.0, 5000.0}) {
    const auto quiet = heights(MeterLook::Classic, t, 0), loud = heights(MeterLook::Classic, t, 1);
    ASSERT_EQ(quiet.size(), 7u);
    // At level 0 the bars still move a little: at most 19% of the 13 px range, so none passes 7.47
    // px.
    for (double h : quiet) EXPECT_TRUE(h >= 5 && h <= 5 + 13 * 0.19 + 1e-9) << h;
    for (double h : loud) EXPECT_TRUE(h >= 5 && h <= 18) << h;
    // Index 3 is the middle of seven bars, the one whose weight lets it fill the range: 5 + 13 =
    // 18.
    EXPECT_DOUBLE_EQ(loud[3], 18);
    EXPECT_LT(loud[0], loud[3] - 3) << "weighted towards the middle";
    const auto minimal = heights(MeterLook::Minimal, t, 1);
    ASSERT_EQ(minimal.size(), 5u);
    for (double h : minimal) EXPECT_DOUBLE_EQ(h, 18) << "the minimal bars are not weighted";
  }
  // At time 0 the silent first bar has a known height: 5.78 px for classic, 6.04 px for minimal.
  EXPECT_DOUBLE_EQ(heights(MeterLook::Classic, 0, 0)[0], 5 + 13 * 0.06);
  EXPECT_DOUBLE_EQ(heights(MeterLook::Minimal, 0, 0)[0], 5 + 13 * 0.08);
  EXPECT_DOUBLE_EQ(heights(MeterLook::Classic, 0, 7)[3], 18) << "a level above 1 counts as 1";
  // A frame later the bars stand elsewhere, at the same level.
  EXPECT_NE(heights(MeterLook::Classic, 1000, 0.3f), heights(MeterLook::Classic, 1016, 0.3f));
}

TEST(Meter, ColoursAreSixHexDigitsInEitherCase) {
  EXPECT_EQ(meter_color_from("#80C6ff"), (shell::MeterColor{0x80 / 255.0, 0xC6 / 255.0, 1.0}));
  for (const char* bad : {"80C6FF", "#80C6F", "#80C6FFF", "#80C6FG", "blue", ""})
    EXPECT_FALSE(meter_color_from(bad)) << bad;
}

class MeterCommand : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  ipc::Ipc registry = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(overlay::ipc());
    return b;
  }());

  // Waits for the reply before returning, so a test can read `app.meters` straight after the call.
  std::shared_ptr<test::RecordingResponder> call(Json args) {
    auto r = app.invoke(registry.invoke_handler(), "set_overlay_meter", std::move(args), "overlay");
    EXPECT_TRUE(r->wait());
    return r;
  }
};

TEST_F(MeterCommand, ABoxLaysTheMeterOverTheOverlayFedFromTheCapturesLevelAndNullTakesItAway) {
  auto r = call({{"box", {12, 6, 46, 18}}, {"look", "classic"}, {"start", "#80C6FF"}, {"end", "#3A98F2"}});
  ASSERT_TRUE(r->resolved()) << r->value();
  ASSERT_TRUE(app.meters["overlay"]);
  const shell::LevelMeter m = *app.meters["overlay"];
  EXPECT_EQ(std::vector<double>({m.x, m.y, m.width, m.height}), std::vector<double>({12, 6, 46, 18}));
  EXPECT_EQ(m.bars, 7);
  EXPECT_EQ(m.start, *meter_color_from("#80C6FF"));
  EXPECT_EQ(m.end, *meter_color_from("#3A98F2"));
  // The level source and the height function must both be set, since the lines below call through
  // them.
  ASSERT_TRUE(m.level && m.heights);
  // What the capture's level callback writes is what the next frame draws.
  state->overlay.meter_level->store(1.0f);
  std::vector<double> h;
  m.heights(0, m.level->load(), h);
  EXPECT_EQ(h, heights(MeterLook::Classic, 0, 1));

  ASSERT_TRUE(call({{"box", nullptr}})->resolved());
  EXPECT_FALSE(app.meters["overlay"]);
  EXPECT_EQ(state->overlay.meter_level->load(), 0.0f) << "the next meter starts from silence";
}

TEST_F(MeterCommand, AMalformedMeterIsRefusedAndNothingIsDrawn) {
  const Json cases[] = {
      {{"box", {1, 2, 3}}, {"look", "classic"}, {"start", "#FFFFFF"}, {"end", "#000000"}},
      {{"box", {1, 2, 3, 4}}, {"look", "compact"}, {"start", "#FFFFFF"}, {"end", "#000000"}},
      {{"box", {1, 2, 3, 4}}, {"look", "minimal"}, {"start", "white"}, {"end", "#000000"}},
      {{"box", {1, 2, 3, 4}}, {"look", "minimal"}, {"start", "#FFFFFF"}},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(call(args)->resolved()) << args.dump();
    // `count` looks without adding an entry, so it shows that a refused call never touched the
    // map.
    EXPECT_EQ(app.meters.count("overlay"), 0u) << args.dump();
  }
}

}  // namespace
}  // namespace quor::overlay
