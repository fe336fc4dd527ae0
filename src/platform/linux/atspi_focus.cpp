#include "platform/linux/atspi_focus.h"

#include <unistd.h>

#include "core/util/utf8.h"
#include "platform/linux/atspi_bus.h"

namespace quor::platform::atspi {

namespace {

// The applications' windows are asked one by one, each answering at once
// unless it hangs: one scan never takes longer than this many time-outs.
constexpr int kScanTimeouts = 8;

}  // namespace

AtspiFocus::AtspiFocus(Clock& clock, std::chrono::milliseconds request_timeout)
    : clock_(clock), timeout_(request_timeout), bus_(std::make_unique<BusConnection>()) {}

AtspiFocus::~AtspiFocus() = default;

std::optional<ActiveWindow> AtspiFocus::active_window() {
  std::lock_guard lock(mutex_);
  const int timeout_ms = static_cast<int>(timeout_.count());
  GDBusConnection* conn = bus_->get(timeout_ms);
  if (!conn) return std::nullopt;
  Session s(conn, timeout_ms, clock_, clock_.now() + timeout_ * kScanTimeouts);
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const Node& app : s.children(kRegistryRoot)) {
    // Our own windows answer on our main thread, which may be the one
    // waiting here (the paste's last frontmost check runs there).
    auto pid = s.pid_of(app.name);
    if (!pid || *pid == 0 || *pid == own) continue;
    for (const Node& window : s.children(app)) {
      if (s.out_of_time()) return std::nullopt;
      auto states = s.states(window);
      if (!states || !(*states & bit(ATSPI_STATE_ACTIVE))) continue;
      ActiveWindow w;
      w.pid = static_cast<std::int32_t>(*pid);
      w.app_name = utf8::to_valid(s.string_property(app, "org.a11y.atspi.Accessible", "Name").value_or(""));
      w.title = utf8::to_valid(s.string_property(window, "org.a11y.atspi.Accessible", "Name").value_or(""));
      return w;
    }
  }
  return std::nullopt;
}

std::vector<std::string> AtspiFocus::window_titles(std::int32_t pid) {
  std::vector<std::string> titles;
  if (pid <= 0) return titles;
  std::lock_guard lock(mutex_);
  const int timeout_ms = static_cast<int>(timeout_.count());
  GDBusConnection* conn = bus_->get(timeout_ms);
  if (!conn) return titles;
  Session s(conn, timeout_ms, clock_, clock_.now() + timeout_ * kScanTimeouts);
  if (pid == ::getpid()) return titles;  // as above
  for (const Node& app : s.children(kRegistryRoot)) {
    if (s.out_of_time()) break;
    auto p = s.pid_of(app.name);
    if (!p || static_cast<std::int32_t>(*p) != pid) continue;
    for (const Node& window : s.children(app))
      if (auto t = s.string_property(window, "org.a11y.atspi.Accessible", "Name")) titles.push_back(utf8::to_valid(*t));
    break;
  }
  return titles;
}

}  // namespace quor::platform::atspi
