#pragma once
// "The other application" of the Wayland desktop tests (session.sh
// --wayland): the GTK window of tests/e2e/x11/gtk_target.py running natively
// on Wayland, and foot writing what it receives to a file; sway's window
// tree (swaymsg) tells which window has the focus; wl-copy and wl-paste are
// the other clipboard programs.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/desktop/desktop_helpers.h"

namespace quor::desktop::wl {

enum class Kind { Gtk, Foot };
// The GTK window's app id: none of its process's names (python3,
// gtk_target.py) gives it, so the accessibility bus, which the window joins,
// tells its process, and the session bus, where it owns the name, unless
// started with kNoBusName.
inline constexpr const char* kGtkAppId = "org.example.Notes";
// In start_target's extra arguments: a GTK window whose program does not own
// its app id on the session bus.
inline constexpr const char* kNoBusName = "--no-bus-name";
const char* kind_name(Kind k);
inline void PrintTo(Kind k, std::ostream* os) { *os << kind_name(k); }

struct Target {
  Child child;
  std::string title;
  std::string out;
  Kind kind = Kind::Gtk;
  bool ready = false;  // the window is mapped and has the focus
  std::string contents() const;
};

// Starts the target and waits until its window has the focus. Extra
// arguments go to the GTK target's script.
Target start_target(Kind kind, const std::string& tag, std::vector<std::string> extra = {});

// The focused window's title, from sway's tree; nothing when none has it.
std::optional<std::string> focused_title();
// Focuses the window of that title through sway and waits until it has the focus.
bool focus(const std::string& title);

// wl-copy owning the clipboard with one type of a file's bytes until it
// is stopped; waits until the type is offered.
Child wl_copy(const std::string& file, const std::string& type);
// The offered types, as wl-paste lists them.
std::vector<std::string> wl_types();
// One type's bytes as wl-paste reads them, into a file of the session.
std::string wl_paste(const std::string& type);

// A rectangle of an output's picture, in that output's own pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};
inline std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}
// What the compositor shows on the output (grim) apart from its background
// (the colour of its top-left pixel): the smallest box holding every other
// pixel; nothing when the output shows only its background or cannot be read.
std::optional<Box> painted(const std::string& output);

}  // namespace quor::desktop::wl
