#pragma once
// "The other application" of the desktop tests: a GTK window that writes its
// entry to a file (tests/e2e/x11/gtk_target.py), Debian's chromium with a
// textarea whose text shows in the window title, and a stock xterm (no
// translations of ours) writing what it receives to a file; plus xclip as
// the other clipboard owner.
#include <ostream>
#include <string>
#include <vector>

#include "support/desktop/desktop_helpers.h"

namespace quor::desktop {

enum class TargetKind { Gtk, Chromium, Xterm };
const char* kind_name(TargetKind k);
// Test names carry the printed value: the kind's name, not its bytes.
inline void PrintTo(TargetKind k, std::ostream* os) { *os << kind_name(k); }

struct Target {
  Child child;
  unsigned long window = 0;
  std::string out;
  TargetKind kind;
  // The text the target holds now.
  std::string contents() const;
};

// Starts the target, waits for its window and gives it the focus. Extra
// arguments go to the GTK target's script.
Target start_target(TargetKind kind, const std::string& tag, std::vector<std::string> extra = {},
                    std::vector<std::string> env = {});

// A file of the session's temporary folder.
std::string tmp(const std::string& name);

// xclip owning the clipboard with one target, in the foreground; waits until
// the target is offered.
Child xclip_owner(const std::string& file, const std::string& target);
// The clipboard's contents for one target as xclip reads them.
std::string xclip_read(const std::string& target);

}  // namespace quor::desktop
