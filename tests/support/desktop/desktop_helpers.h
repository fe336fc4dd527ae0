#pragma once
// Helpers for tests that run inside tests/support/desktop/session.sh: child
// programs, shell commands and bounded waits. Tests list desktop_helpers.cpp
// in their SOURCES.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quor::desktop {

// Replaces the process with session.sh running it again (same arguments)
// unless it already runs inside a session or only lists its tests. For
// programs that parse their own flags after it (the benchmarks); tests call
// init_in_session (support/desktop/session_main.h).
void reexec_in_session(int argc, char** argv, const std::vector<std::string>& session_options);

// The session's temporary folder.
std::string session_dir();

// The overlay's level meter as the X server shows it: the window's pixels
// in the meter's box (`bars` bars of 4 px, 3 px apart, 18 px tall, its top
// left at x, y in the window), read with ImageMagick's import. Each bar's
// height counts the pixels of its centre column nearer to the bars'
// gradient (`start` to `end`, 0..255) than to the pill between the bars;
// `middle` is the colour at each bar's centre. Nothing when it cannot be read.
using Rgb = std::array<int, 3>;
struct MeterReading {
  std::vector<int> heights;
  std::vector<Rgb> middle;
};
std::optional<MeterReading> read_native_meter(const std::string& xid, int x, int y, int bars, Rgb start, Rgb end);
// The distance of a colour to the nearest colour of the gradient a..b.
double distance_to_gradient(const Rgb& c, const Rgb& a, const Rgb& b);

// The declarations of contrast.mjs for a page script: its function
// contrasts(roots) answers, for each text under the selectors, the contrast
// ratio against what it is drawn on and the ratio it needs (4.5, or 3 for
// large text), as the page tests read them.
std::string contrast_declarations();

// A child process, stopped (TERM, then KILL) and reaped when destroyed.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a shell command; its standard output without the final newline.
std::string sh(const std::string& command, int* status = nullptr);
std::string quote(const std::string& s);

// Polls every 20 ms until the predicate holds or the time is up, with the
// room for a crowded machine of test::wait_until (support/wait.h).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Waits until a name has an owner on the session bus, asking the bus daemon:
// a call to the name itself would start the service it activates, which a
// stand-in about to take the name must win against.
bool wait_for_bus_name(const std::string& name, std::chrono::milliseconds timeout);

std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The first window whose title matches the regular expression (xdotool).
std::optional<unsigned long> wait_for_window(const std::string& title_regex, std::chrono::milliseconds timeout);
// One key of a sequence the X server plays with its own clock: `after` is
// the pause since the previous step. xdotool's sleeps are the client's, and a
// crowded machine stretched a 100 ms gap of a double tap past its bound
// before the server saw the second press; the server holds the rest of the
// sequence back itself, so the gaps it stamps are the asked ones.
struct KeyStep {
  unsigned keycode;
  bool press;
  std::chrono::milliseconds after{0};
};
// Sends the whole sequence at once and returns once the server has played it.
void play_keys(const std::vector<KeyStep>& steps);

// The application's main window on screen, or 0. Windows the application
// leaves untitled (the overlay, the panels) carry the product's name as the
// main window does, so it is told apart as the one that stays out of neither
// the taskbar nor the pager.
unsigned long visible_main_window();
std::optional<unsigned long> wait_for_main_window(std::chrono::milliseconds timeout);
// Gives the window the focus through the window manager and waits for it.
bool activate(unsigned long window);
// Which window has the focus and what the window manager records of another,
// for a failed activation's message.
std::string focus_report(unsigned long window);
// Whether the window manager has taken the window in: it gives each window
// it manages its desktop (_NET_WM_DESKTOP), and a focus it would give the
// window on its map has been given by then.
bool managed(const std::string& xid);

}  // namespace quor::desktop
