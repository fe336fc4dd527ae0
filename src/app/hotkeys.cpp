// The global keys on the two threads the setup hook starts: the key listener
// ("quor-hotkey-monitor") and the polling loop ("quor-hotkey"). Neither is
// joined by the hook; the exit stops both and waits until they have ended, so
// that no key starts anything more and the listener's X connection is closed
// before the process tears Xlib down.
#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "app/run.h"
#include "app/setup.h"
#include "app_state.h"
#include "hotkey/key_monitor.h"
#include "hotkey/polling.h"
#include "platform/linux/hotkey_bus.h"
#include "platform/linux/session_ports.h"
#include "platform/linux/x11_key_monitor.h"

namespace quor::app {

namespace {

// One start-up's keys. A thread that begins after the exit asked them to
// stop leaves at once, touching nothing.
struct HotkeyThreads {
  std::mutex mu;
  bool stopping = false;
  // The X11 listener while its thread reads the keys.
  platform::x11::X11KeyListener* listener = nullptr;
  // On Wayland the compositor's bindings hand the edges over the session bus.
  std::unique_ptr<platform::linux_desktop::HotkeyBus> bus;
  std::atomic<bool> stop_polling{false};
  std::atomic<int> alive{0};
};

std::mutex g_current_mu;
std::shared_ptr<HotkeyThreads>& current() {
  static auto* c = new std::shared_ptr<HotkeyThreads>;
  return *c;
}

// Counts a thread as running for the exit's wait, unless the exit came first.
class Running {
 public:
  explicit Running(HotkeyThreads& k) : k_(k) {
    std::lock_guard lk(k_.mu);
    if (k_.stopping) return;
    k_.alive.fetch_add(1);
    counted_ = true;
  }
  ~Running() {
    if (counted_) k_.alive.fetch_sub(1);
  }
  explicit operator bool() const { return counted_; }

 private:
  HotkeyThreads& k_;
  bool counted_ = false;
};

void start_hotkey_bus(HotkeyThreads& k, const std::shared_ptr<AppState>& state, StartReport& report) {
  std::weak_ptr<AppState> weak = state;
  auto bus = platform::linux_desktop::HotkeyBus::start([weak](const platform::linux_desktop::HotkeyEdge& edge) {
    const Clock::TimePoint arrival = default_clock().now();
    std::optional<Clock::TimePoint> stamp;
    // The stamp is on CLOCK_MONOTONIC, the steady clock's.
    if (edge.stamp_ns != 0)
      stamp = Clock::TimePoint(std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(edge.stamp_ns)));
    if (auto st = weak.lock())
      hotkey::feed_bound_edge(*st,
                              edge.key == platform::linux_desktop::HotkeyKind::Dictation ? hotkey::BoundKey::Dictation
                                                                                          : hotkey::BoundKey::Transform,
                              edge.pressed, stamp, arrival);
  });
  if (!bus) return report.send(err(bus.error()));
  {
    std::lock_guard lk(k.mu);
    if (k.stopping) return;
    k.bus = std::move(bus.value());
  }
  state->hotkey.key_monitor->set_active(true);
  report.send(ok());
}

void run_key_listener(HotkeyThreads& k, const std::shared_ptr<AppState>& state, std::shared_ptr<StartReport> report) {
  Running running(k);
  if (!running) return;
  if (platform::linux_desktop::session_kind() == platform::linux_desktop::SessionKind::Wayland) {
    state->hotkey.source.store(hotkey::HotkeySource::CompositorBindings);
    return start_hotkey_bus(k, state, *report);
  }
  auto monitor = state->hotkey.key_monitor;
  // Without the listener the polling loop reads the keys from the server.
  monitor->set_key_state_query(platform::x11::x11_key_state_query());
  auto listener = platform::x11::X11KeyListener::open(monitor);
  if (!listener) return report->send(err(listener.error()));
  {
    std::lock_guard lk(k.mu);
    if (k.stopping) return;
    k.listener = listener.value().get();
  }
  report->send(ok());
  listener.value()->run();
  std::lock_guard lk(k.mu);
  k.listener = nullptr;
}

void run_hotkey_polling(HotkeyThreads& k, shell::AppHandle& app) {
  Running running(k);
  if (!running) return;
  auto state = app.state();
  hotkey::run_polling_loop(app, *state, k.stop_polling);
}

}  // namespace

void install_hotkey_steps(SetupSteps& steps) {
  auto k = std::make_shared<HotkeyThreads>();
  {
    std::lock_guard lk(g_current_mu);
    current() = k;
  }
  steps.run_strict_key_monitor = [k](const std::shared_ptr<AppState>& state, std::shared_ptr<StartReport> report) {
    run_key_listener(*k, state, std::move(report));
  };
  steps.hotkey_polling_loop = [k](shell::AppHandle& app) { run_hotkey_polling(*k, app); };
}

void stop_hotkeys(shell::AppHandle& app, std::chrono::milliseconds limit) {
  std::shared_ptr<HotkeyThreads> k;
  {
    std::lock_guard lk(g_current_mu);
    k = current();
  }
  if (!k) return;
  std::unique_ptr<platform::linux_desktop::HotkeyBus> bus;
  {
    std::lock_guard lk(k->mu);
    k->stopping = true;
    if (k->listener) k->listener->stop();
    bus = std::move(k->bus);
  }
  bus.reset();
  k->stop_polling.store(true, std::memory_order_release);
  if (auto monitor = app.state()->hotkey.key_monitor) monitor->unpark();
  if (!app.serve_main_until([&] { return k->alive.load() == 0; }, limit))
    spdlog::warn("[hotkey] {} key thread(s) still running at exit", k->alive.load());
}

}  // namespace quor::app
