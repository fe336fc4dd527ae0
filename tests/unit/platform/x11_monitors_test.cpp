#include <gtest/gtest.h>

#include "platform/linux/x11_monitors.h"

namespace quor::platform::x11 {
namespace {

// Two monitors side by side on a 2560 x 1024 screen; a short one to the
// right of a tall one on a screen as tall as the tall one.
const PixelBox kLeft{0, 0, 1280, 1024}, kRight{1280, 0, 1280, 1024}, kShortRight{1280, 0, 1280, 800};

// left, right, top, bottom, then the covered rows of the left and right
// edges and the covered columns of the top and bottom edges.
Strut top_panel(long height, long first_x, long last_x) { return {0, 0, height, 0, 0, 0, 0, 0, first_x, last_x, 0, 0}; }
Strut bottom_panel(long height, long first_x, long last_x) {
  return {0, 0, 0, height, 0, 0, 0, 0, 0, 0, first_x, last_x};
}
Strut left_panel(long width, long first_y, long last_y) { return {width, 0, 0, 0, first_y, last_y, 0, 0, 0, 0, 0, 0}; }

PanelSpace struts(std::vector<Strut> s, long w = 2560, long h = 1024) {
  PanelSpace p;
  p.struts = std::move(s);
  p.screen_width = w;
  p.screen_height = h;
  return p;
}

TEST(X11WorkAreas, EachMonitorLosesOnlyThePanelsThatReachIntoIt) {
  struct Case {
    const char* what;
    std::vector<PixelBox> monitors;
    PanelSpace space;
    std::vector<PixelBox> want;
  };
  PanelSpace published = struts({top_panel(40, 0, 2559)});
  published.monitor_work_areas = std::vector<PixelBox>{{0, 32, 1280, 992}, {1280, 0, 1280, 1024}};
  PanelSpace one_area;
  one_area.desktop_work_area = PixelBox{0, 40, 2560, 936};
  const Case cases[] = {
      {"a top panel on the left monitor", {kLeft, kRight}, struts({top_panel(40, 0, 1279)}),
       {{0, 40, 1280, 984}, kRight}},
      {"panels on both, the bottom one on the right", {kLeft, kRight},
       struts({top_panel(40, 0, 1279), bottom_panel(48, 1280, 2559)}), {{0, 40, 1280, 984}, {1280, 0, 1280, 976}}},
      // Reserved space is measured from the screen's edge: the bottom of the
      // short monitor lies 224 rows above it.
      {"a bottom panel on a short monitor", {kLeft, kShortRight}, struts({bottom_panel(224 + 30, 1280, 2559)}),
       {kLeft, {1280, 0, 1280, 770}}},
      {"a left panel along part of the edge", {kLeft, kRight}, struts({left_panel(64, 100, 500)}),
       {{64, 0, 1216, 1024}, kRight}},
      {"a panel as wide as the screen", {kLeft, kRight}, struts({top_panel(40, 0, 2559)}),
       {{0, 40, 1280, 984}, {1280, 40, 1280, 984}}},
      {"the desktop's own per-monitor areas win", {kLeft, kRight}, published, {{0, 32, 1280, 992}, kRight}},
      {"the window manager lists no panels", {kLeft, kRight}, struts({}), {kLeft, kRight}},
      {"only one work area for all monitors", {kLeft, kRight}, one_area,
       {{0, 40, 1280, 936}, {1280, 40, 1280, 936}}},
      {"nothing published", {kLeft, kRight}, PanelSpace{}, {kLeft, kRight}},
      {"a panel that leaves no room", {kLeft}, struts({left_panel(1280, 0, 1023)}, 1280), {kLeft}},
  };
  for (const auto& c : cases) EXPECT_EQ(work_areas(c.monitors, c.space), c.want) << c.what;
}

}  // namespace
}  // namespace quor::platform::x11
