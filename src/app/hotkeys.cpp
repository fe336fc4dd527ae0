// The global keys on the two threads the setup hook starts: the key listener
// ("quor-hotkey-monitor") and the polling loop ("quor-hotkey"). Neither is
// joined by the hook; the exit stops both and waits until they have ended, so
// that no key starts anything more and the listener's X connection is closed
// before the process tears Xlib down.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/run.h"
#include "app/setup.h"
#include "core/app_state.h"
#include "core/util/panic.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "platform/linux/hotkey_bus.h"
#include "platform/linux/portal_hotkeys.h"
#include "platform/linux/session_ports.h"
#include "platform/linux/x11_key_monitor.h"
#include "shell/app_link.h"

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
  // Or the desktop's global shortcuts bind them, again after each change.
  bool rebind = false;
  std::condition_variable rebind_cv;
  std::shared_ptr<shell::AppLink> link;  // for the Shortcuts tab's news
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

// The desktop asks the user to confirm a binding in a dialog of its own.
constexpr std::chrono::minutes kBindDialog{5};

// What the desktop is asked to bind: the dictation key (its double tap is
// the hands-free lock), the Transform key and each custom Transform's.
std::vector<platform::portal::HotkeyEntry> desktop_entries(AppState& state) {
  std::vector<platform::portal::HotkeyEntry> entries;
  entries.push_back({"dictation", "Dictate (hold to talk, double tap for hands-free)", state.hotkey.dictation.get()});
  entries.push_back({"transform", "Transform the selected text", state.hotkey.transform.get()});
  std::map<std::string, std::string> names;
  {
    auto records = state.transform.custom_records.lock();
    for (const auto& t : *records) names[t.id] = t.name;
  }
  for (const auto& c : state.transform.custom_bindings.get())
    entries.push_back({"custom:" + c.transform_id, "Transform: " + names[c.transform_id], c.binding});
  return entries;
}

void publish_triggers(HotkeyThreads& k, AppState& state, const std::vector<platform::portal::BoundShortcut>& bound) {
  std::vector<hotkey::DesktopTrigger> triggers;
  for (const auto& b : bound) triggers.push_back({b.id, b.trigger_description});
  state.hotkey.desktop_triggers.set(std::move(triggers));
  std::shared_ptr<shell::AppLink> link;
  {
    std::lock_guard lk(k.mu);
    link = k.link;
  }
  if (link) link->with([](shell::AppHandle& app) { (void)app.emit("settings-updated", json::Json()); });
}

// Binds the settings' shortcuts on the desktop, and again after every change
// of them, until the exit; the desktop's own changes update what the
// Shortcuts tab shows.
void run_desktop_shortcuts(HotkeyThreads& k, const std::shared_ptr<AppState>& state,
                           std::unique_ptr<platform::portal::PortalHotkeys> shortcuts) {
  using platform::linux_desktop::PortalGrant;
  for (;;) {
    {
      std::unique_lock lk(k.mu);
      k.rebind_cv.wait(lk, [&] { return k.rebind || k.stopping; });
      if (k.stopping) return;
      k.rebind = false;
    }
    state->hotkey.desktop_confirming.store(true);
    platform::linux_desktop::set_shortcuts_grant(PortalGrant::Pending);
    publish_triggers(k, *state, shortcuts->bound());
    auto bound = shortcuts->bind(desktop_entries(*state));
    state->hotkey.desktop_confirming.store(false);
    if (bound.ok()) {
      platform::linux_desktop::set_shortcuts_grant(PortalGrant::Granted);
      spdlog::info("[hotkey-portal] {} shortcut(s) bound on the desktop", bound.value().size());
      publish_triggers(k, *state, bound.value());
    } else {
      platform::linux_desktop::set_shortcuts_grant(PortalGrant::Refused);
      spdlog::warn("[hotkey-portal] the shortcuts are not bound: {}", bound.error());
      publish_triggers(k, *state, {});
    }
  }
}

// True when the desktop's global shortcuts took over the keys.
bool start_desktop_shortcuts(HotkeyThreads& k, const std::shared_ptr<AppState>& state, StartReport& report) {
  auto portal = platform::linux_desktop::desktop_portal();
  if (!portal || !platform::linux_desktop::wayland_offer().portal_shortcuts) return false;
  auto monitor = state->hotkey.key_monitor;
  std::weak_ptr<AppState> weak = state;
  auto shortcuts = platform::portal::PortalHotkeys::open(
      portal, *monitor, kBindDialog, [&k, weak](const std::vector<platform::portal::BoundShortcut>& changed) {
        if (auto st = weak.lock()) publish_triggers(k, *st, changed);
      });
  if (!shortcuts) return false;
  {
    std::lock_guard lk(k.mu);
    if (k.stopping) return true;
    k.rebind = true;
  }
  state->hotkey.source.store(hotkey::HotkeySource::DesktopShortcuts);
  // The keys reach the monitor from the desktop: a new shortcut can be
  // chosen even while the desktop has not bound the last one.
  monitor->set_active(true);
  hotkey::on_bindings_changed([&k] {
    {
      std::lock_guard lk(k.mu);
      k.rebind = true;
    }
    k.rebind_cv.notify_all();
  });
  report.send(ok());
  run_desktop_shortcuts(k, state, std::move(shortcuts));
  hotkey::on_bindings_changed(nullptr);
  return true;
}

void run_key_listener(HotkeyThreads& k, const std::shared_ptr<AppState>& state, std::shared_ptr<StartReport> report) {
  Running running(k);
  if (!running) return;
  if (platform::linux_desktop::session_kind() == platform::linux_desktop::SessionKind::Wayland) {
    if (start_desktop_shortcuts(k, state, *report)) return;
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
  {
    std::lock_guard lk(k.mu);
    k.link = shell::AppLink::of(app);
  }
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
    k->link.reset();
  }
  k->rebind_cv.notify_all();
  bus.reset();
  k->stop_polling.store(true, std::memory_order_release);
  if (auto monitor = app.state()->hotkey.key_monitor) monitor->unpark();
  if (!app.serve_main_until([&] { return k->alive.load() == 0; }, limit))
    spdlog::warn("[hotkey] {} key thread(s) still running at exit", k->alive.load());
}

}  // namespace quor::app
