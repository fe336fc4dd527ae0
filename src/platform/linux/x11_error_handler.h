#pragma once
// Apart from x11_display.h so that code outside the X11 ports can call it
// without Xlib's macros.

namespace quor::platform::x11 {

// Puts our error handler in place (once; open_display does it too). Xlib
// keeps one handler per process and the toolkit swaps its own in and out
// around its error traps on the main thread, restoring what it found: set
// from another thread in between, ours was dropped again, and the next stale
// window on one of our connections ended the process through Xlib's default
// handler. So the start-up calls this on the main thread before the toolkit
// connects.
void install_error_handler();

}  // namespace quor::platform::x11
