/*
 * Starts the programs that the tests type into or share the clipboard with, and observes them
 * through command-line tools. A started target first shows by a file that it is running, then
 * focus() polls sway's tree until the window has the focus. Text, clipboard bytes and screenshots
 * come back through files in the session's folder. Failures are not thrown here but show as an
 * empty optional, false or a marker string.
 */
#include "support/desktop/wayland_targets.h"

#include <algorithm>
#include <sstream>

#include "core/util/json.h"
#include "support/build_paths.h"
#include "support/desktop/targets.h"

namespace quor::desktop::wl {

using namespace std::chrono_literals;

const char* kind_name(Kind k) { return k == Kind::Gtk ? "Gtk" : "Foot"; }

std::string Target::contents() const { return read_file(out).value_or(""); }

namespace {

// Parses without exceptions, so a failed swaymsg and malformed output both give nothing.
std::optional<json::Json> tree() {
  int status = 0;
  std::string out = sh("swaymsg -r -t get_tree", &status);
  if (status != 0) return std::nullopt;
  auto j = json::Json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Searches depth first through tiled and floating children. A focused node without an app_id, such
// as an empty workspace, is passed over. The result points into the given tree and is valid no
// longer than that.
const json::Json* find_focused(const json::Json& node) {
  if (node.value("focused", false) && node.contains("app_id")) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it)
      if (auto* f = find_focused(child)) return f;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> focused_title() {
  auto t = tree();
  if (!t) return std::nullopt;
  const json::Json* f = find_focused(*t);
  if (!f || !(*f)["name"].is_string()) return std::nullopt;
  return (*f)["name"].get<std::string>();
}

// Checks before it asks, so a window that already has the focus gets no command, and a command's
// effect is seen on the next poll. The title becomes an anchored regular expression: "gtk-a" does
// not match "gtk-ab", but special characters in a title would act as a pattern.
bool focus(const std::string& title) {
  return wait_until(
      [&] {
        if (focused_title() == title) return true;
        sh("swaymsg " + quote("[title=\"^" + title + "$\"] focus") + " >/dev/null 2>&1");
        return false;
      },
      20s);
}

// A target that does not come up within 20 seconds is still returned, with its child and with
// ready false, so callers must check ready.
Target start_target(Kind kind, const std::string& tag, std::vector<std::string> extra) {
  static const std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/e2e/x11/gtk_target.py";
  Target t;
  t.kind = kind;
  std::vector<std::string> env{"LC_ALL=C.UTF-8"};
  if (kind == Kind::Gtk) {
    t.title = "gtk-" + tag;
    t.out = tmp(t.title) + ".entry";
    // On the accessibility bus, as a user's GTK programs are, and owning
    // its app id on the session bus as a GApplication does (unless the test
    // asks for a program that does not).
    env.push_back("NO_AT_BRIDGE=0");
    std::vector<std::string> argv{"/usr/bin/python3", script, tmp(t.title), t.title, "--app-id", kGtkAppId};
    const auto no_name = std::find(extra.begin(), extra.end(), kNoBusName);
    if (no_name == extra.end()) {
      argv.push_back("--bus-name");
      argv.push_back(kGtkAppId);
    } else {
      // The marker is meant for this function, so the script must not receive it.
      extra.erase(no_name);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    t.child = Child(argv, env);
    // The entry has the keyboard focus once the script says it is ready.
    if (!wait_until([&] { return read_file(tmp(t.title) + ".ready").has_value(); }, 20s)) return t;
  } else {
    t.title = "foot-" + tag;
    t.out = tmp(t.title) + ".txt";
    // Without canonical mode cat gets input before a newline is typed. The shell opens the output
    // file after stty has run, so the file's existence also shows that the terminal is set up. The
    // path arrives as $0 and needs no quoting.
    t.child = Child({"foot", "--title", t.title, "--font", "DejaVu Sans Mono:size=10", "sh", "-c",
                     "stty -icanon -echo; exec cat > \"$0\"", t.out},
                    env);
    if (!wait_until([&] { return read_file(t.out).has_value(); }, 20s)) return t;
  }
  t.ready = focus(t.title);
  return t;
}

// With exec and --foreground the child is wl-copy itself, so stopping the child ends its
// ownership. The child is returned even if the type is not offered within 10 seconds.
Child wl_copy(const std::string& file, const std::string& type) {
  Child c({"sh", "-c", "exec wl-copy --foreground --type \"$0\" < \"$1\"", type, file});
  wait_until(
      [&] {
        auto types = wl_types();
        return std::find(types.begin(), types.end(), type) != types.end();
      },
      10s);
  return c;
}

std::vector<std::string> wl_types() {
  std::vector<std::string> out;
  std::istringstream in(sh("timeout 10 wl-paste --list-types 2>/dev/null"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The marker keeps a failed read apart from an empty clipboard. Calls share one output file, so
// they must not overlap.
std::string wl_paste(const std::string& type) {
  const std::string out = tmp("wl-paste-out");
  int status = -1;
  sh("timeout 60 wl-paste --no-newline --type " + quote(type) + " > " + quote(out), &status);
  return status == 0 ? read_file(out).value_or("") : "<wl-paste failed>";
}

std::optional<Box> painted(const std::string& output) {
  const std::string file = tmp("grim-" + output) + ".ppm";
  int status = -1;
  sh("timeout 30 grim -t ppm -o " + quote(output) + " " + quote(file), &status);
  auto data = status == 0 ? read_file(file) : std::nullopt;
  if (!data) return std::nullopt;
  // P6 <width> <height> <max> and one white-space character, then RGB bytes.
  std::istringstream head(*data);
  std::string magic;
  int width = 0, height = 0, max = 0;
  head >> magic >> width >> height >> max;
  // Reading stops right behind the maximum's last digit, and the 1 skips the white space. For
  // "P6\n4 2\n255\n" tellg() is 10 and the pixels start at 11.
  const auto start = static_cast<std::size_t>(head.tellg()) + 1;
  if (magic != "P6" || max != 255 || width <= 0 || height <= 0 ||
      data->size() < start + static_cast<std::size_t>(width) * height * 3)
    return std::nullopt;
  const char* px = data->data() + start;
  // An inverted box: the first differing pixel sets all four edges.
  int left = width, top = height, right = -1, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const char* p = px + (static_cast<std::size_t>(y) * width + x) * 3;
      if (std::equal(p, p + 3, px)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return std::nullopt;
  // Both edges are inclusive: left 3 and right 5 make a width of 3.
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace quor::desktop::wl
