/*
 * Looks at the test process's own X windows by running xdotool, xprop and xwininfo through sh()
 * and picking values out of their printed text. A window found by its role comes back as a hex id
 * string, which geometry() can take as it is.
 */
#include "support/desktop/app_windows.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/desktop/desktop_helpers.h"

namespace quor::desktop {

std::string window_with_role(const std::string& role) {
  std::istringstream ids(sh("xdotool search --all --pid " + std::to_string(::getpid()) + " 2>/dev/null"));
  std::string id;
  while (std::getline(ids, id)) {
    if (id.empty()) continue;
    if (sh("xprop -id " + id + " WM_WINDOW_ROLE").find("\"" + role + "\"") != std::string::npos) {
      char hex[32];
      // xdotool lists ids in decimal, so 31 is handed back as 0x1f.
      std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(id));
      return hex;
    }
  }
  return {};
}

Geometry geometry(const std::string& xid) {
  std::string info = sh("xwininfo -id " + xid);
  Geometry g;
  g.mapped = info.find("Map State: IsViewable") != std::string::npos;
  // A label missing from the output gives -1, for width and height too.
  auto field = [&](const char* name) {
    auto p = info.find(name);
    return p == std::string::npos ? -1 : std::atoi(info.c_str() + p + std::strlen(name));
  };
  g.x = field("Absolute upper-left X:");
  g.y = field("Absolute upper-left Y:");
  g.width = field("Width:");
  g.height = field("Height:");
  return g;
}

bool presses_go_to(unsigned long window, int x, int y) {
  // The pointer's window as xdotool reads it is the root's child there: the
  // window manager's frame of the client, or the client itself unframed.
  std::string out = sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " getmouselocation --shell");
  auto at = out.find("WINDOW=");
  if (at == std::string::npos) return false;
  const unsigned long under = std::stoul(out.substr(at + 7));
  for (unsigned long w = window; w != 0;) {
    if (w == under) return true;
    std::string tree = sh("xwininfo -tree -id " + std::to_string(w));
    auto p = tree.find("Parent window id: ");
    // The root mark counts only on the parent's own line, hence the comparison with the next
    // newline. Once the parent is the root, no ancestor is left to match.
    if (p == std::string::npos || tree.find("(the root window)", p) < tree.find('\n', p)) return false;
    w = std::stoul(tree.substr(p + 18), nullptr, 16);
  }
  return false;
}

}  // namespace quor::desktop
