/*
 * Pins down the arithmetic that decides where windows go, using made-up displays and no real
 * screen. settle rounds and clamps one rectangle, place picks a display and a position for an
 * intent, and overlay_offset_for_drop goes the other way, from a dropped frame to an offset that
 * can be saved. The JSON tests cover how that offset is written and read back, which closes the
 * loop with place. Rectangles are compared exactly, so a change in rounding or in the order of
 * steps shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/window_policy/offset.h"
#include "ui/window_policy/placement.h"

namespace quor::window_policy {
namespace {

using json::Json;

// Without a work area the whole frame is usable, as on a monitor with no panel. The scale is how
// many device pixels make one point.
Display display(std::optional<std::string> name, Rect frame, std::optional<Rect> work = std::nullopt,
                double scale = 1, std::optional<std::string> uuid = std::nullopt) {
  Display d;
  d.identity.name = std::move(name);
  d.identity.uuid = std::move(uuid);
  d.frame = frame;
  d.visible_frame = work.value_or(frame);
  d.scale_factor = scale;
  return d;
}

// Two side-by-side monitors: A at the origin, B to its right with a panel.
const Display kA = display("A", {0, 0, 1440, 900}, Rect{0, 25, 1440, 875});
// A loses 25 points at the top and B loses 40 at the bottom, so a calculation that uses the frame
// in place of the work area gives a different number.
const Display kB = display("B", {1440, 0, 1920, 1080}, Rect{1440, 0, 1920, 1040});

// A display owns its left edge but not its right one, so x = 1440 belongs to B. A pointer outside
// all displays goes to the nearest: B ends at 3360 and C starts at 4000, so 3800 is 440 from B and
// 200 from C, while 3680 is 320 from both and the earlier in the list wins.
TEST(CursorDisplay, EdgesAndGaps) {
  const Display far = display("C", {4000, 0, 1000, 1000});
  struct Case {
    const char* name;
    Point cursor;
    std::vector<Display> displays;
    std::optional<std::string> want;
  } cases[] = {
      {"inside A", {10, 10}, {kA, kB}, "A"},
      {"right edge of A is B's", {1440, 10}, {kA, kB}, "B"},
      {"bottom edge is outside", {10, 900}, {kA}, "A"},  // nearest is still A
      {"gap: nearer display", {3800, 10}, {kA, kB, far}, "C"},
      {"gap: tie goes to the earlier", {3680, 10}, {kB, far}, "B"},
      {"none", {0, 0}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env{c.displays, c.cursor};
    const Display* d = env.cursor_display();
    if (!c.want) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->identity.name, c.want);
  }
}

TEST(Settle, SnapsClampsAndHangsOut) {
  const Display wide = display("W", {0, 0, 1440, 900});
  struct Case {
    const char* name;
    Display d;
    double x, y, w, h;
    Rect want;
  } cases[] = {
      {"inside, whole points", wide, 100.4, 200.6, 150, 42, {100, 201, 150, 42}},
      {"wider than the work area: its left", wide, 300, 10, 2000, 42, {0, 10, 2000, 42}},
      {"pushed back inside", wide, 1400, 890, 150, 42, {1290, 858, 150, 42}},
      {"scale 2 snaps to half points", display("S", {0, 0, 1440, 900}, std::nullopt, 2), 10.3, 10, 100, 10,
       {10.5, 10, 100, 10}},
      {"scale 0 clamps in points", display("Z", {0, 0, 100, 100}, std::nullopt, 0), 95.7, -3, 10, 10, {90, 0, 10, 10}},
      {"scale NaN clamps in points", display("N", {0, 0, 100, 100}, std::nullopt, std::nan("")), 12.4, 3, 10, 10,
       {12, 3, 10, 10}},
      // Less than one pixel of room and no pixel boundary in it: unsnapped.
      {"no whole pixel to stand on", display("F", {0.2, 0, 10.5, 100}), 0.4, 0, 10.1, 10, {0.4, 0, 10.1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle(c.d, c.x, c.y, c.w, c.h), c.want);
  }
}

TEST(Place, DefaultPositionsFollowThePointer) {
  Environment on_a{{kA, kB}, {100, 100}};
  Environment on_b{{kA, kB}, {2000, 500}};
  // Bottom centre, 8 points above the work area's bottom.
  EXPECT_EQ(place(on_a, intent::Overlay{{150, 42}, std::nullopt}), (Rect{645, 850, 150, 42}));
  // Worked out from B's work area: x is 1440 + (1920 - 150) / 2 = 2325, and y is 1040 - 8 - 42 =
  // 990. The panel's 40 points are left free.
  EXPECT_EQ(place(on_b, intent::Overlay{{150, 42}, std::nullopt}), (Rect{2325, 990, 150, 42}));
  // Centred like the overlay but higher up: 1040 - 320 - 648 leaves 72 points below it.
  EXPECT_EQ(place(on_b, intent::Preview{{560, 320}}), (Rect{2120, 648, 560, 320}));
  // Beside the privacy list: 24 in from the left of the display holding most of the frame.
  EXPECT_EQ(place(on_a, intent::Onboarding{Rect{1500, 100, 480, 640}, {480, 640}, true}),
            (Rect{1464, 200, 480, 640}));
  // With no frame to stand beside, the pointer's display is used. The vertical centre is 25 + (875
  // - 640) / 2 = 142.5, which rounds up to 143.
  EXPECT_EQ(place(on_a, intent::Onboarding{std::nullopt, {480, 640}, true}), (Rect{24, 143, 480, 640}));
  // With no display there is no answer for any of these intents, even those that carry a saved
  // frame or offset.
  Environment none{{}, {0, 0}};
  for (const PlacementIntent& i :
       std::vector<PlacementIntent>{intent::Overlay{{150, 42}, OverlayOffset{1, 2, std::nullopt}},
                                    intent::Preview{{1, 1}}, intent::Main{Rect{0, 0, 10, 10}, {10, 10}},
                                    intent::AgentReply{std::nullopt, {1, 1}}, intent::Onboarding{{}, {1, 1}, true}})
    EXPECT_FALSE(place(none, i).has_value());
}

// A frame is restored on the display it overlaps, moved only as far as needed to fit. The first
// one spans 500 to 1680, mostly on A, so it is pushed to 1440 - 1180 = 260 although the pointer is
// on B.
TEST(Place, RestoreKeepsNudgesOrCentres) {
  Environment on_a{{kA, kB}, {100, 100}};
  Environment on_b{{kA, kB}, {2000, 500}};
  // Dragged half off A's right edge: pushed back inside A's work area.
  EXPECT_EQ(place(on_b, intent::Main{Rect{500, 100.3, 1180, 760}, {1180, 760}}), (Rect{260, 100, 1180, 760}));
  // On a display that is gone: centred on the pointer's display.
  EXPECT_EQ(place(on_b, intent::Main{Rect{-5000, 0, 1180, 760}, {1180, 760}}), (Rect{1810, 140, 1180, 760}));
  // The agent reply stays only on the pointer's display.
  EXPECT_EQ(place(on_a, intent::AgentReply{Rect{100, 100, 560, 560}, {560, 560}}), (Rect{100, 100, 560, 560}));
  // The saved frame lies on A but the pointer is on B, so it is dropped and the window is centred
  // in B's work area: 1440 + (1920 - 560) / 2 = 2120.
  EXPECT_EQ(place(on_b, intent::AgentReply{Rect{100, 100, 560, 560}, {560, 560}}), (Rect{2120, 240, 560, 560}));
}

// A saved uuid settles the matter alone: if no display has it, name and origin are not tried.
// Without one, a name held by a single display wins even if the origin moved, a shared name needs
// the origin too, and an unmatched name falls back to the origin, in points or in device pixels
// (1440 * 2 = 2880). The offset counts from the display's frame, not its work area: on A, y stays
// 200 and not 225.
TEST(Place, SavedOverlayOffsetFindsItsDisplay) {
  auto twin1 = display("DP-1", {0, 0, 1000, 800});
  auto twin2 = display("DP-1", {1000, 0, 1000, 800});
  auto retina = display("R", {1440, 0, 1440, 900}, std::nullopt, 2);
  auto with_uuid = display("U", {0, 0, 1000, 800}, std::nullopt, 1, "uuid-1");
  auto offset = [](std::optional<std::string> name, int ox, int oy, std::optional<std::string> uuid = {}) {
    return OverlayOffset{100, 200, OverlayMonitor{std::move(name), ox, oy, std::move(uuid)}};
  };
  struct Case {
    const char* name;
    std::vector<Display> displays;
    Point cursor;
    OverlayOffset saved;
    std::optional<Rect> want;  // nothing: the default place on the pointer's display
  } cases[] = {
      {"no monitor: the main display, pointer elsewhere", {kB, kA}, {2000, 10}, {100, 200, std::nullopt},
       Rect{100, 200, 150, 42}},
      {"no main display: the first", {kB}, {2000, 10}, {100, 200, std::nullopt}, Rect{1540, 200, 150, 42}},
      {"name and origin", {kA, kB}, {10, 10}, offset("B", 1440, 0), Rect{1540, 200, 150, 42}},
      {"name only, moved display", {kA, kB}, {10, 10}, offset("B", 99, 99), Rect{1540, 200, 150, 42}},
      {"renamed display, same origin", {kA, kB}, {10, 10}, offset("HDMI-2", 1440, 0), Rect{1540, 200, 150, 42}},
      {"two with the name: the origin decides", {twin1, twin2}, {10, 10}, offset("DP-1", 1000, 0),
       Rect{1100, 200, 150, 42}},
      {"two with the name, no origin matches", {twin1, twin2}, {10, 10}, offset("DP-1", 5, 5), std::nullopt},
      {"origin stored in device pixels", {kA, retina}, {10, 10}, offset(std::nullopt, 2880, 0),
       Rect{1540, 200, 150, 42}},
      {"gone: default place", {kA, kB}, {2000, 10}, offset("X", 7, 7), std::nullopt},
      {"unknown uuid, even with name and origin matching", {with_uuid}, {10, 10}, offset("U", 0, 0, "uuid-2"),
       std::nullopt},
      {"uuid match", {kA, with_uuid}, {10, 10}, offset("other", 9, 9, "uuid-1"), Rect{100, 200, 150, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env{c.displays, c.cursor};
    auto got = place(env, intent::Overlay{{150, 42}, c.saved});
    // A case without a rectangle expects whatever place gives for no saved offset, so these cases
    // do not repeat the default coordinates.
    auto want = c.want ? c.want : place(env, intent::Overlay{{150, 42}, std::nullopt});
    EXPECT_EQ(got, want);
  }
}

TEST(OverlayOffsetForDrop, RelativeToTheDisplayHoldingMost) {
  auto got = overlay_offset_for_drop({kA, kB}, Rect{1400, 500, 150, 42});  // 40 on A, 110 on B
  ASSERT_TRUE(got);
  // 1400 - 1440 = -40: an offset may be negative when the frame sticks out to the left of the
  // display that holds most of it.
  EXPECT_EQ(*got, (OverlayOffset{-40, 500, OverlayMonitor{std::string("B"), 1440, 0, std::nullopt}}));
  auto fractional = display(std::nullopt, {-10.7, 3.9, 100, 100});
  // The origin is cut towards zero, so -10.7 becomes -10 and not -11.
  EXPECT_EQ(overlay_offset_for_drop({fractional}, Rect{0, 10, 10, 10})->monitor,
            (OverlayMonitor{std::nullopt, -10, 3, std::nullopt}));
  EXPECT_FALSE(overlay_offset_for_drop({kA}, Rect{1440, 10, 150, 42})) << "touching along an edge only";
  EXPECT_FALSE(overlay_offset_for_drop({kA, kB}, Rect{9000, 9000, 150, 42}));
  EXPECT_FALSE(overlay_offset_for_drop({}, Rect{0, 0, 1, 1}));
}

// The written text is fixed to the character: whole numbers keep their ".0", a missing name is
// written as null, and a missing uuid is left out.
TEST(OverlayOffsetJson, WrittenFormReadsBack) {
  OverlayOffset with{12.5, -3, OverlayMonitor{std::string("DP-1"), 1440, 0, std::nullopt}};
  auto j = overlay_offset_json(with);
  EXPECT_EQ(j.dump(), R"({"x":12.5,"y":-3.0,"monitor":{"name":"DP-1","origin":[1440,0]}})");
  EXPECT_EQ(decode_overlay_offset(Json::parse(j.dump())), with);
  OverlayOffset nameless{1, 2, OverlayMonitor{std::nullopt, 0, 0, std::string("u")}};
  EXPECT_EQ(overlay_offset_json(nameless).dump(),
            R"({"x":1.0,"y":2.0,"monitor":{"name":null,"origin":[0,0],"uuid":"u"}})");
  EXPECT_EQ(overlay_offset_json(OverlayOffset{1, 2, std::nullopt}).dump(), R"({"x":1.0,"y":2.0,"monitor":null})");

  // The reader takes an object or an array of x, y and monitor. A monitor may lack a name but
  // needs an origin of two numbers, and one bad part rejects the whole offset. The array must have
  // its third element, even if null, whereas the object may leave the monitor out.
  struct Case {
    const char* name;
    Json stored;
    std::optional<OverlayOffset> want;
  } cases[] = {
      {"positional", Json::array({120.5, 30, nullptr}), OverlayOffset{120.5, 30, std::nullopt}},
      {"positional monitor with uuid", Json::array({1, 2, Json::array({"A", {3, 4}, "u"})}),
       OverlayOffset{1, 2, OverlayMonitor{std::string("A"), 3, 4, std::string("u")}}},
      {"monitor missing name", Json{{"x", 1}, {"y", 2}, {"monitor", {{"origin", {3, 4}}}}},
       OverlayOffset{1, 2, OverlayMonitor{std::nullopt, 3, 4, std::nullopt}}},
      {"monitor absent", Json{{"x", 1}, {"y", 2}}, OverlayOffset{1, 2, std::nullopt}},
      {"no x", Json{{"y", 2}}, std::nullopt},
      {"string", Json("bottom"), std::nullopt},
      {"two elements", Json::array({1, 2}), std::nullopt},
      {"origin missing", Json{{"x", 1}, {"y", 2}, {"monitor", {{"name", "A"}}}}, std::nullopt},
      {"origin of one", Json{{"x", 1}, {"y", 2}, {"monitor", {{"origin", {3}}}}}, std::nullopt},
      {"name not text", Json{{"x", 1}, {"y", 2}, {"monitor", {{"name", 5}, {"origin", {3, 4}}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_overlay_offset(c.stored), c.want);
  }
}

}  // namespace
}  // namespace quor::window_policy
