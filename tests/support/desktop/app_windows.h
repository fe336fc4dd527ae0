#pragma once
// The application's own windows in the desktop tests as an outside observer
// (xdotool, xprop, xwininfo) sees them. Tests list app_windows.cpp in their
// SOURCES.
#include <string>

namespace quor::desktop {

// The X window of this process with the given WM_WINDOW_ROLE (the shell
// sets the window's label there); empty when there is none.
std::string window_with_role(const std::string& role);

struct Geometry {
  bool mapped = false;
  int x = -1, y = -1, width = 0, height = 0;
};
Geometry geometry(const std::string& xid);

// Moves the pointer to a point of the screen and answers whether the X
// server gives presses there to that client window (a window whose input
// shape leaves the point out is passed over).
bool presses_go_to(unsigned long window, int x, int y);

}  // namespace quor::desktop
