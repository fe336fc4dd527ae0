#pragma once
// Shared Xlib plumbing of the X11 ports. Only included inside platform/linux.
#include <X11/Xlib.h>

#include "platform/linux/x11_error_handler.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::platform::x11 {

// Opens a connection of our own. Errors on it are ignored instead of ending
// the process (Xlib's default); a broken connection marks the display dead
// rather than calling exit().
Display* open_display(const char* name);

void close_display(Display* dpy);
// True once the connection to the server broke.
bool display_dead(Display* dpy);

// Keeps the first X error of one of our connections while it lives (errors
// on our connections are otherwise dropped), for requests whose refusal the
// caller must know about, such as a key grab another client holds.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer everything sent so far; the first error
  // code since the trap was set or last taken (0: none).
  int take();

 private:
  Display* dpy_;
};

struct Property {
  Atom type = None;
  int format = 0;
  std::vector<std::uint8_t> bytes;  // format 32 items packed as 4 bytes each
};

// Reads a whole window property; nullopt when it is missing or unreadable.
std::optional<Property> read_property(Display* dpy, Window w, Atom prop, bool remove);
std::optional<Window> read_window_property(Display* dpy, Window w, Atom prop);
// The 32-bit items of a property (cardinals, windows, atoms); the first one.
std::optional<std::vector<std::uint32_t>> read_cardinals(Display* dpy, Window w, Atom prop);
std::optional<std::uint32_t> read_cardinal_property(Display* dpy, Window w, Atom prop);
std::string atom_name(Display* dpy, Atom a);

// The X client (the connection) that created a window: the server hands
// every client the same mask of id bits it may choose, so the remaining bits
// name the client.
unsigned long client_of_window(Display* dpy, Window w);

// The window that has the focus according to the window manager.
std::optional<Window> active_window(Display* dpy);
struct WindowClass {
  std::string res_name;
  std::string res_class;
};
std::optional<WindowClass> window_class(Display* dpy, Window w);

}  // namespace quor::platform::x11
