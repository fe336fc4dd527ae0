/*
 * Connects the desktop tests to their surroundings: it restarts a program under session.sh, runs
 * shell commands and child processes, and finds, focuses and reads X windows. The window and bus
 * queries build a command line, run it through sh() and look for a mark in the printed text, and
 * the waiting ones repeat that under wait_until(). QUOR_SESSION_DIR ties it together: it tells
 * reexec_in_session() that the process is already inside a session and gives session_dir() its
 * folder.
 */
#include "support/desktop/desktop_helpers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/json.h"
#include "support/build_paths.h"
#include "support/wait.h"

extern char** environ;

namespace quor::desktop {

void reexec_in_session(int argc, char** argv, const std::vector<std::string>& session_options) {
  for (int i = 1; i < argc; ++i) {
    // The 18 characters are the flag's whole length, so a form with a value, such as
    // --gtest_list_tests=1, matches too.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
  }
  // Inside the session this return keeps the program from replacing itself again.
  if (std::getenv("QUOR_SESSION_DIR")) return;
  static std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/support/desktop/session.sh";
  // The executable by its full path: the session may start it from another folder.
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::vector<char*> args{script.data()};
  for (const auto& o : session_options) args.push_back(const_cast<char*>(o.c_str()));
  args.push_back(const_cast<char*>("--"));
  args.push_back(ec ? argv[0] : const_cast<char*>(self.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  // On success execv does not return, so the lines below run only when the script could not be
  // started.
  execv(script.c_str(), args.data());
  std::perror("exec session.sh");
  std::exit(127);
}

std::string session_dir() {
  const char* d = std::getenv("QUOR_SESSION_DIR");
  return d ? d : "/tmp";
}

namespace {
// A module of the page tests (web/tests/browser) as declarations of a page
// script, so that the page tests and these read the pages one way.
std::string browser_module(const std::string& file) {
  std::string text = read_file(std::string(QUOR_SOURCE_DIR) + "/web/tests/browser/" + file).value_or("");
  // Without the word export, the functions are plain declarations that a script which is no module
  // can hold. After the erase the same position starts with "function", so the search goes on
  // without meeting the match again.
  for (auto at = text.find("export function"); at != std::string::npos; at = text.find("export function", at))
    text.erase(at, std::strlen("export "));
  return text;
}
}  // namespace

// Projects c onto the line from a to b and holds the result between the two ends. For a = (0,0,0),
// b = (100,0,0) and c = (50,30,0), t is 5000 / 10000 = 0.5, the nearest point is (50,0,0) and the
// distance 30. When a equals b, t stays 0 and the distance is the one to a.
double distance_to_gradient(const Rgb& c, const Rgb& a, const Rgb& b) {
  double ab2 = 0, t = 0;
  for (int k = 0; k < 3; ++k) {
    ab2 += double(b[k] - a[k]) * (b[k] - a[k]);
    t += double(c[k] - a[k]) * (b[k] - a[k]);
  }
  t = ab2 > 0 ? std::clamp(t / ab2, 0.0, 1.0) : 0.0;
  double d2 = 0;
  for (int k = 0; k < 3; ++k) {
    const double on = a[k] + t * (b[k] - a[k]);
    d2 += (c[k] - on) * (c[k] - on);
  }
  return std::sqrt(d2);
}

std::optional<MeterReading> read_native_meter(const std::string& xid, int x, int y, int bars, Rgb start, Rgb end) {
  constexpr int kHeight = 18;
  // Bars start every 7 px and the last has no gap after it: 5 bars take 5 * 7 - 3 = 32 px.
  const int width = bars * 7 - 3;
  const std::string cmd = "import -silent -window " + xid + " -crop " + std::to_string(width) + "x" +
                          std::to_string(kHeight) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                          " +repage -depth 8 rgb:- 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) bytes.append(buf, n);
  // The size must be exactly three bytes per pixel, because at() indexes without a bounds check: 5
  // bars need 32 * 18 * 3 = 1728 bytes.
  if (::pclose(p) != 0 || bytes.size() != static_cast<std::size_t>(width * kHeight * 3)) return std::nullopt;
  auto at = [&](int px, int py) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + (py * width + px) * 3;
    return Rgb{b[0], b[1], b[2]};
  };
  auto distance = [](const Rgb& a, const Rgb& b) {
    double d2 = 0;
    for (int k = 0; k < 3; ++k) d2 += double(a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d2);
  };
  // The pill shows in the gap after the first bar, at the middle row.
  const Rgb pill = at(5, kHeight / 2);
  MeterReading out;
  for (int i = 0; i < bars; ++i) {
    // Bar i covers columns 7i to 7i + 3, so this column (2, 9, 16 and so on) lies inside it.
    const int cx = i * 7 + 2;
    int on = 0;
    for (int row = 0; row < kHeight; ++row) {
      const Rgb c = at(cx, row);
      // Strictly nearer: a pixel equally far from both counts as pill.
      if (distance_to_gradient(c, start, end) < distance(c, pill)) ++on;
    }
    out.heights.push_back(on);
    out.middle.push_back(at(cx, kHeight / 2));
  }
  return out;
}

std::string contrast_declarations() {
  static const std::string module = browser_module("contrast.mjs");
  return module;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env) {
      // Names are compared together with their "=", so an entry for PATH does not replace one for
      // PATHEXT.
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& x : extra_env) env_strings.push_back(x);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  // A failed start leaves -1, which running() and stop() take as no child.
  if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), env.data()) != 0) pid_ = -1;
}

// The child held so far is stopped and reaped first, and the source gives up its pid, so no two
// objects signal the same process.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  // A finished child is reaped here and its pid forgotten at once: the system may reuse the
  // number, and a later stop() would then signal a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 100 checks 20 ms apart give the child about two seconds to end on TERM before KILL.
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string sh(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A command ended by a signal has no exit code and gives -1. When popen fails, *status keeps the
  // value the caller put there.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return test::wait_until(pred, timeout);
}

bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        return sh("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                  "org.freedesktop.DBus.NameHasOwner " +
                  quote(name) + " 2>/dev/null") == "(true,)";
      },
      timeout);
}

// An empty file gives an empty string and one that cannot be opened gives nothing, so callers can
// tell the two apart.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<unsigned long> wait_for_window(const std::string& title_regex, std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  wait_until([&] {
    std::string out = sh("xdotool search --onlyvisible --name " + quote(title_regex) + " 2>/dev/null | head -1");
    if (out.empty()) return false;
    found = std::stoul(out);
    return true;
  }, timeout);
  return found;
}

unsigned long visible_main_window() {
  const std::string ids = sh("xdotool search --onlyvisible --name '^Vantor Vuzoz( Beta)?$' 2>/dev/null");
  std::size_t at = 0;
  while (at < ids.size()) {
    std::size_t end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(at, end - at);
    // Moved on before the continue below, so an empty line cannot hold the loop in place.
    at = end + 1;
    if (id.empty()) continue;
    if (sh("xprop -id " + id + " _NET_WM_STATE 2>/dev/null").find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos)
      return std::stoul(id);
  }
  return 0;
}

std::optional<unsigned long> wait_for_main_window(std::chrono::milliseconds timeout) {
  unsigned long found = 0;
  if (!wait_until([&] { return (found = visible_main_window()) != 0; }, timeout)) return std::nullopt;
  return found;
}

bool activate(unsigned long window) {
  std::string w = std::to_string(window);
  // The window manager ignores a request for a window it has not taken in
  // yet (a window just mapped on a loaded machine): ask again until it holds.
  return wait_until(
      [&] {
        if (sh("xdotool getactivewindow 2>/dev/null") == w) return true;
        // --sync waits for the window to become active; the outer timeout ends that wait after 5
        // seconds so that the request can be made again.
        sh("timeout 5 xdotool windowactivate --sync " + w + " >/dev/null 2>&1");
        return sh("xdotool getactivewindow 2>/dev/null") == w;
      },
      std::chrono::seconds(30));
}

std::string focus_report(unsigned long window) {
  std::string w = std::to_string(window);
  return "active: " + sh("xdotool getactivewindow getwindowname 2>&1") + "; wanted " + w + ": " +
         sh("xprop -id " + w + " WM_STATE _NET_WM_STATE WM_HINTS WM_TRANSIENT_FOR _NET_WM_DESKTOP 2>&1 | tr '\\n' ' '");
}

bool managed(const std::string& xid) {
  // xprop prints " = " before a value, and "not found" without it for a property the window lacks.
  return sh("xprop -id " + xid + " _NET_WM_DESKTOP 2>/dev/null").find(" = ") != std::string::npos;
}

}  // namespace quor::desktop
