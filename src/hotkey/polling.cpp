/*
 * Runs the loop that samples the shortcuts' keys and feeds the dictation machine. Each poll sends
 * the recording-mode trigger first and the dictation hotkey second, hands the resulting effects to
 * the installed hook, checks the running recording against its duration cap, and then decides how
 * long the loop may sleep. The machine lock is taken in short scopes, and PollState carries the
 * last key activity from one poll to the next.
 */
#include "hotkey/polling.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "app_state.h"
#include "hotkey/key_monitor.h"
#include "util/panic.h"

namespace quor::hotkey {

namespace {

constexpr std::uint16_t kKeyC = 8;
constexpr std::uint16_t kKeyV = 9;

void run_step(shell::AppHandle& app, AppState& state, dictation::Step step) {
  auto& run = polling_hooks().run_effects;
  if (run && !step.effects.empty()) run(app, state, std::move(step));
}

bool is_modifier(const HotkeyBinding& b) {
  if (b.keys().size() != 1) return false;
  const KeySpec* k = find_key(b.keys()[0]);
  return k && k->kind == KeyKind::Modifier;
}

}  // namespace

PollingHooks& polling_hooks() {
  static PollingHooks h;
  return h;
}

bool poll_once(shell::AppHandle& app, AppState& state, PollState& ps, Clock::TimePoint now) {
  KeyMonitor& monitor = *state.hotkey.key_monitor;

  // The recording-mode trigger; sent with no gesture when off, so the
  // machine forgets a half-made double tap.
  std::optional<RecordingModeTrigger> trigger;
  if (state.hotkey.recording_mode_enabled.load(std::memory_order_acquire))
    trigger = state.hotkey.recording_mode.get("hotkey state lock poisoned");
  dictation::event::Trigger t{now, std::nullopt, false, 0};
  if (trigger) {
    const auto& codes = trigger->binding().key_codes();
    t.gesture = trigger->gesture();
    t.has_c_or_v = std::any_of(codes.begin(), codes.end(), [](std::uint16_t c) { return c == kKeyC || c == kKeyV; });
    t.physical = monitor.physical_state(codes);
  }
  run_step(app, state, dictation::step(state, t));

  const HotkeyBinding binding = state.hotkey.dictation.get("hotkey state lock poisoned");
  const std::uint8_t physical = monitor.physical_state(binding.key_codes());
  run_step(app, state, dictation::step(state, dictation::event::Hotkey{now, is_modifier(binding), physical}));

  // Watchdog: a recording that reached its cap ends from here.
  std::optional<std::uint64_t> capped;
  {
    auto machine = state.machine.lock_take_over();
    if (auto* rec = machine->recording()) {
      // The cap is reached at equality: a cloud recording ends at the first poll 300 seconds or
      // more after its start, a local one at 1800.
      const auto cap = rec->capture.use_cloud ? kCloudDurationCap : kLocalDurationCap;
      if (now - rec->started_at >= cap) capped = rec->generation;
    }
  }
  // The generation was copied out so that the hook runs after the machine lock is released and
  // still names the recording that was over its cap.
  if (capped && polling_hooks().end_background)
    polling_hooks().end_background(app, *capped, dictation::BackgroundEndReason::DurationCap);

  // The event counter is compared rather than the key state, so a key pressed and released between
  // two polls still counts as activity.
  if (monitor.events() != ps.seen_events) {
    ps.seen_events = monitor.events();
    ps.last_activity = now;
  }
  // Without an active listener the keys must be queried at the short interval to notice a press.
  // With one, activity last seen at 10 s keeps the loop busy until 12 s.
  if (physical != 0 || !monitor.active() || now - ps.last_activity < kIdleAfter) return false;
  if (state.transform.run_state.running.load(std::memory_order_acquire)) return false;
  auto machine = state.machine.lock_take_over();
  return std::holds_alternative<dictation::press::Idle>(machine->press()) &&
         std::holds_alternative<dictation::synthetic::Inactive>(machine->synthetic()) && machine->is_quiescent();
}

PollingThread::PollingThread(shell::AppHandle& app, std::shared_ptr<AppState> state, Clock& clock)
    : state_(std::move(state)) {
  shell::AppHandle* a = &app;
  AppState* s = state_.get();
  std::atomic<bool>* stop = &stop_;
  // The thread works on raw pointers: state_ keeps the state alive and the destructor joins before
  // the members go, but the app and the clock must outlive this object.
  thread_ = spawn_named("quor-hotkey", [a, s, stop, &clock] {
    PollState ps;
    ps.last_activity = clock.now();
    ps.seen_events = s->hotkey.key_monitor->events();
    while (!stop->load(std::memory_order_acquire)) {
      // Read before the poll, so a key event that arrives during poll_once makes park() return at
      // once.
      const std::uint64_t seen = s->hotkey.key_monitor->events();
      const bool idle = poll_once(*a, *s, ps, clock.now());
      s->hotkey.key_monitor->park(seen, idle ? kIdlePoll : kBusyPoll);
    }
  });
}

PollingThread::~PollingThread() {
  stop_.store(true, std::memory_order_release);
  // The flag is set before the wake, so the woken loop sees it and ends without waiting out an
  // idle second.
  state_->hotkey.key_monitor->wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quor::hotkey
