// Apart from the other helpers: Xlib's macros would clash with them, so
// Xlib comes last.
#include <gtest/gtest.h>

#include "support/desktop/desktop_helpers.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quor::desktop {

void play_keys(const std::vector<KeyStep>& steps) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    ADD_FAILURE() << "no X display for the key sequence";
    return;
  }
  for (const KeyStep& k : steps)
    XTestFakeKeyEvent(dpy, k.keycode, k.press ? True : False, static_cast<unsigned long>(k.after.count()));
  // The server answers the round trip once it has played every step.
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace quor::desktop
