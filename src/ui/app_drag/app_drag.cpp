/*
 * Lets the onboarding window offer the installed application as something to drag, by giving the
 * native window a region and the URI of the application's desktop entry. A request from the page
 * is decoded, checked and matched to a desktop entry whose Exec line starts this very executable,
 * then passed to the main thread. The caller waits a bounded time for the answer. A missing or
 * zero-sized region clears the area and needs no desktop entry.
 */
#include "ui/app_drag/app_drag.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/util/paths.h"

namespace quor::app_drag {

namespace fs = std::filesystem;

namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(2);

// The program of an Exec line: its first word, double quotes and the
// escapes of the desktop entry format removed.
std::string exec_program(const std::string& exec) {
  std::string out;
  std::size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  // In quotes, spaces belong to the program and a backslash keeps the next character as it is:
  // "/opt/my app/run" %U gives /opt/my app/run. Without quotes the word ends at the first space.
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
    return out;
  }
  for (; i < exec.size() && exec[i] != ' '; ++i) out += exec[i];
  return out;
}

// Answers the first Exec value of the main group. Other groups, such as those for desktop actions,
// can have Exec lines of their own, which must not be taken for the application's.
std::optional<std::string> exec_of(const fs::path& entry) {
  std::ifstream in(entry);
  if (!in) return std::nullopt;
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    // rfind with position 0 tests the start of the line only, so TryExec= does not match.
    // substr(5) drops the five characters of "Exec=".
    if (in_main_group && line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return std::nullopt;
}

// The user's directory comes first and the system ones after it, so a user's own entry is found
// before a system-wide one. An XDG_DATA_HOME that is empty or relative is ignored in favour of
// HOME.
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home && *home && fs::path(home).is_absolute()) {
    out.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    out.push_back(fs::path(h) / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  std::string d;
  while (std::getline(ss, d, ':'))
    if (!d.empty() && fs::path(d).is_absolute()) out.emplace_back(d);
  return out;
}

// Compares the files themselves, not their names, so a path through a symbolic link still matches.
// A file that does not exist sets the error code and counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool valid(const AppDragRegion& r) {
  // NaN needs the isfinite test, because NaN < 0 is false. Zero is allowed: a region without area
  // is a request to clear.
  for (double v : {r.x, r.y, r.width, r.height})
    if (!std::isfinite(v) || v < 0) return false;
  return true;
}

Result<fs::path> installed_desktop_entry(std::optional<fs::path> executable) {
  fs::path exe;
  if (executable) {
    exe = *executable;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return errf("could not locate the Vantor Vuzoz executable: {}", ec.message());
  }
  for (const auto& dir : data_dirs()) {
    fs::path entry = dir / "applications" / kDesktopEntryName;
    auto exec = exec_of(entry);
    if (!exec) continue;
    std::string program = exec_program(*exec);
    // An entry is accepted only for an absolute program path; a bare command name is not looked up
    // in PATH. An entry that starts some other binary is passed over and the next directory is
    // tried.
    if (!program.empty() && fs::path(program).is_absolute() && same_file(program, exe)) return entry;
  }
  return err("app dragging is available from an installed Vantor Vuzoz application");
}

std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Works on bytes as unsigned char; a negative char would index outside the hex table. A space
  // becomes %20 and a two-byte é becomes %C3%A9, while slashes stay as separators.
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<void> set_onboarding_app_drag_region(shell::AppHandle& app, std::string_view window,
                                            const std::optional<AppDragRegion>& region) {
  if (window != "onboarding") return err("app dragging is only available in onboarding");
  json::Json args = json::Json::object();
  // Null is the default and means no drag area; only a region with both width and height above
  // zero replaces it.
  args["region"] = nullptr;
  if (region) {
    if (!valid(*region)) return err("invalid app drag region");
    if (region->width > 0 && region->height > 0) {
      auto entry = installed_desktop_entry();
      if (!entry) return err(entry.error());
      args["region"] = {{"x", region->x}, {"y", region->y}, {"width", region->width}, {"height", region->height}};
      args["uri"] = file_uri(*entry);
      args["end_event"] = kDragEndedEvent;
    }
  }
  // Shared because the wait below can give up before the queued task runs; the task then still has
  // a live promise to set. Label and arguments are captured by copy for the same reason, while the
  // app handle must outlive the task.
  auto result = std::make_shared<std::promise<Result<void>>>();
  auto answer = result->get_future();
  std::string label(window);
  try {
    app.run_on_main([&app, label, args, result] {
      if (!app.on_main_thread()) {
        result->set_value(err("native drag setup did not run on the main thread"));
        return;
      }
      auto r = app.window_command(label, "set_app_drag_region", args);
      if (!r) {
        result->set_value(errf("could not access the onboarding window: {}", r.error()));
        return;
      }
      result->set_value(ok());
    });
  } catch (const std::exception& e) {
    return errf("could not schedule the app drag target: {}", e.what());
  }
  // A busy main thread cannot hold the page's call for longer than this.
  if (answer.wait_for(kMainThreadWait) != std::future_status::ready)
    return err("native drag target setup did not finish");
  try {
    // get() throws what the promise holds. If the task was destroyed without running, that is a
    // broken promise, and it becomes an ordinary error here.
    return answer.get();
  } catch (const std::exception& e) {
    return errf("native drag setup task failed: {}", e.what());
  }
}

}  // namespace quor::app_drag

// Must stand before ipc(), whose command registration uses this decoder. It only reads the four
// numbers: a width of -1 decodes and is refused later by valid().
template <>
struct quor::json::Decoder<quor::app_drag::AppDragRegion> {
  static app_drag::AppDragRegion decode(const Json& v) {
    expect_struct(v, "AppDragRegion");
    app_drag::AppDragRegion r;
    r.x = field<double>(v, "x");
    r.y = field<double>(v, "y");
    r.width = field<double>(v, "width");
    r.height = field<double>(v, "height");
    return r;
  }
  static std::string expected() { return "struct AppDragRegion"; }
};

namespace quor::app_drag {

// Describes the command, its types and the end-of-drag event for the page. The region is optional,
// so the page can send none to clear the area, and errors from the setup are passed on with their
// text.
ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("AppDragRegion", "{ x: number; y: number; width: number; height: number }");
  b.type("AppDragEnded", "boolean");
  b.command<std::optional<AppDragRegion>>(
      "set_onboarding_app_drag_region", {"region"}, "null",
      [](ipc::Call& c, std::optional<AppDragRegion> region) -> Result<json::Json> {
        if (auto r = set_onboarding_app_drag_region(c.app(), c.window(), region); !r) return err(r.error());
        return ipc::null();
      },
      ipc::Mode::Async);
  b.event(kDragEndedEvent, "AppDragEnded");
  return b.build();
}

}  // namespace quor::app_drag
