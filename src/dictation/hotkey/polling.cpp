#include "dictation/hotkey/polling.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "dictation/flow/batch.h"
#include "dictation/flow/live.h"
#include "dictation/hotkey/key_monitor.h"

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

void feed_bound_edge(AppState& state, BoundKey key, bool pressed, std::optional<Clock::TimePoint> stamp,
                     Clock::TimePoint arrival) {
  KeyMonitor& monitor = *state.hotkey.key_monitor;
  spdlog::debug("[hotkey] bound {} key {}, {} ms after its binding fired",
                key == BoundKey::Dictation ? "dictation" : "transform", pressed ? "down" : "up",
                stamp ? std::chrono::duration_cast<std::chrono::milliseconds>(arrival - *stamp).count() : -1);
  monitor.bound_edges().push(key, pressed, stamp, arrival);
  monitor.wake();
}

namespace {

// A bound edge whose time has come: the binding's keys move at its stamp,
// kept for the poller so that a press and release between two polls still
// reach it.
void move_bound_keys(AppState& state, KeyMonitor& monitor, const BoundEdge& edge) {
  const HotkeyBinding binding = edge.key == BoundKey::Dictation ? state.hotkey.dictation.get("hotkey state lock poisoned")
                                                                : state.hotkey.transform.get("hotkey state lock poisoned");
  for (std::uint16_t code : binding.key_codes()) {
    if (edge.pressed)
      (void)monitor.key_down(code, edge.at);
    else
      (void)monitor.key_up(code, edge.at);
  }
}

}  // namespace

PollingHooks& polling_hooks() {
  static PollingHooks h;
  return h;
}

void ShortcutEdges::poll(shell::AppHandle& app, AppState& state, bool no_synthetic_input, const KeyState& keys) {
  KeyMonitor& monitor = *state.hotkey.key_monitor;
  const KeyState physical_state =
      keys ? keys : KeyState([&monitor](const std::vector<std::uint16_t>& c) { return monitor.physical_state(c); });
  const HotkeyBinding transform = state.hotkey.transform.get("hotkey state lock poisoned");
  const bool was_transform = transform_down;
  transform_down = physical_state(transform.key_codes()) == 3;

  const auto custom = state.transform.custom_bindings.get("transform state lock poisoned");
  std::optional<std::string> custom_edge;
  for (const auto& s : custom) {
    bool& before = pressed_by_owner[s.transform_id];
    const bool exact = physical_state(s.binding.key_codes()) == 3;
    // Of two shortcuts completed at one poll only the first in list order acts.
    if (exact && !before && !custom_edge) custom_edge = s.transform_id;
    before = exact;
  }
  if (pressed_by_owner.size() > custom.size())
    std::erase_if(pressed_by_owner, [&](const auto& entry) {
      return std::none_of(custom.begin(), custom.end(),
                          [&](const transform::CustomTransformShortcut& s) { return s.transform_id == entry.first; });
    });

  const bool preview_pending = state.transform.pending_preview.lock("transform state lock poisoned")->has_value();
  auto any_exact = [&](const std::vector<std::vector<std::uint16_t>>& chords) {
    return std::any_of(chords.begin(), chords.end(), [&](const auto& c) { return physical_state(c) == 3; });
  };
  const bool was_accept = accept_down, was_discard = discard_down;
  accept_down = any_exact(kAcceptChords);
  discard_down = any_exact(kDiscardChords);

  // While the system types its own keys nothing is kept from the focused
  // application, or its own chords would never arrive, unless a Transform
  // runs (its copy and paste chords are not Transform shortcuts).
  std::vector<std::vector<std::uint16_t>> swallow;
  if (no_synthetic_input || state.transform.running.load(std::memory_order_acquire)) {
    swallow.push_back(transform.key_codes());
    for (const auto& s : custom) swallow.push_back(s.binding.key_codes());
  }
  if (preview_pending && no_synthetic_input) {
    swallow.insert(swallow.end(), kAcceptChords.begin(), kAcceptChords.end());
    swallow.insert(swallow.end(), kDiscardChords.begin(), kDiscardChords.end());
  }
  monitor.set_swallow_bindings(std::move(swallow));

  if (!no_synthetic_input) return;
  const PollingHooks& hooks = polling_hooks();
  if (transform_down && !was_transform && hooks.transform_with_sticky_role) hooks.transform_with_sticky_role(app, state);
  if (custom_edge && hooks.transform_custom) hooks.transform_custom(app, *custom_edge);
  if (preview_pending && !state.transform.preview_action_running.load(std::memory_order_acquire)) {
    if (accept_down && !was_accept) {
      if (hooks.accept_preview) hooks.accept_preview(app);
    } else if (discard_down && !was_discard) {
      if (hooks.discard_preview) hooks.discard_preview(app);
    }
  }
}

namespace {

// One sample of the keys at `at`: the trigger, the Transform shortcuts and
// the dictation hotkey, in that order. Answers the hotkey's physical state.
std::uint8_t sample_keys(shell::AppHandle& app, AppState& state, PollState& ps, Clock::TimePoint at,
                         const ShortcutEdges::KeyState& keys, std::optional<Clock::TimePoint> made_at = std::nullopt) {
  // The recording-mode trigger; sent with no gesture when off, so the
  // machine forgets a half-made double tap.
  std::optional<RecordingModeTrigger> trigger;
  if (state.hotkey.recording_mode_enabled.load(std::memory_order_acquire))
    trigger = state.hotkey.recording_mode.get("hotkey state lock poisoned");
  dictation::event::Trigger t{at, std::nullopt, false, 0};
  if (trigger) {
    const auto& codes = trigger->binding().key_codes();
    t.gesture = trigger->gesture();
    t.has_c_or_v = std::any_of(codes.begin(), codes.end(), [](std::uint16_t c) { return c == kKeyC || c == kKeyV; });
    t.physical = keys(codes);
  }
  run_step(app, state, dictation::step(state, t));

  bool no_synthetic_input;
  {
    auto machine = state.machine.lock_take_over();
    no_synthetic_input = std::holds_alternative<dictation::synthetic::Inactive>(machine->synthetic());
  }
  ps.edges.poll(app, state, no_synthetic_input, keys);

  const HotkeyBinding binding = state.hotkey.dictation.get("hotkey state lock poisoned");
  const std::uint8_t physical = keys(binding.key_codes());
  run_step(app, state, dictation::step(state, dictation::event::Hotkey{at, is_modifier(binding), physical, made_at}));
  ps.last_sample = at;
  return physical;
}

}  // namespace

std::optional<std::chrono::milliseconds> poll_once(shell::AppHandle& app, AppState& state, PollState& ps,
                                                   Clock::TimePoint now) {
  KeyMonitor& monitor = *state.hotkey.key_monitor;

  const BoundEdgeQueue::Due bound = monitor.bound_edges().take(now);
  for (const BoundEdge& edge : bound.edges) move_bound_keys(state, monitor, edge);
  KeyMonitor::Changes taken = monitor.take_changes();
  for (const KeyChange& change : taken.changes) {
    // A change stamped a little ahead of this poll's clock counts as now.
    const Clock::TimePoint at = std::min(std::max(change.at, ps.last_sample), now);
    sample_keys(
        app, state, ps, at,
        [&](const std::vector<std::uint16_t>& codes) { return physical_state_in(change.pressed, codes); },
        change.at < at ? std::optional(change.at) : std::nullopt);
  }
  // The keys now: the set read with the changes while the listener runs, so
  // that a change after them waits for the next poll instead of showing here
  // at this poll's time; else the platform's key-state query. Bound edges
  // still on their way may change the keys up to `known_until`: the sample
  // stands there, so that a hold is not measured past a release in flight.
  const Clock::TimePoint sampled = std::max(std::min(now, bound.known_until), ps.last_sample);
  (void)sample_keys(app, state, ps, sampled, [&](const std::vector<std::uint16_t>& codes) {
        return monitor.active() ? physical_state_in(taken.pressed, codes) : monitor.physical_state(codes);
      });

  // Watchdog: a recording whose decoding fell behind, or that reached its
  // cap, ends from here.
  std::optional<std::pair<std::uint64_t, dictation::BackgroundEndReason>> end;
  {
    auto machine = state.machine.lock_take_over();
    if (auto* rec = machine->recording()) {
      const auto elapsed = now - rec->started_at;
      const auto cap = !rec->capture.use_cloud ? kLocalDurationCap
                       : rec->capture.realtime  ? kRealtimeDurationCap
                                                : kCloudDurationCap;
      if ((rec->capture.live && rec->capture.live->check_backlog(elapsed)) ||
          (!rec->capture.live && rec->capture.batch && rec->capture.batch->check_backlog(elapsed)))
        end = {rec->generation, dictation::BackgroundEndReason::FellBehind};
      else if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= cap)
        end = {rec->generation, dictation::BackgroundEndReason::DurationCap};
    }
  }
  if (end && polling_hooks().end_background) polling_hooks().end_background(app, end->first, end->second);

  // Every key change wakes the loop with its own time: only the rules of
  // time need a timer, and bound edges held back until their time comes.
  if (!monitor.active() || bound.waiting) return kBusyPoll;
  if (state.transform.running.load(std::memory_order_acquire)) return kBusyPoll;
  if (state.transform.pending_preview.lock("transform state lock poisoned")->has_value()) return kBusyPoll;
  auto machine = state.machine.lock_take_over();
  if (!std::holds_alternative<dictation::synthetic::Inactive>(machine->synthetic())) return kBusyPoll;
  // A single modifier held alone starts a dictation once held long enough:
  // the loop wakes when that time comes.
  if (const auto* pending = std::get_if<dictation::press::Pending>(&machine->press())) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending->at + dictation::SINGLE_MODIFIER_HOLD - now);
    return std::clamp(left, std::chrono::milliseconds(1), dictation::SINGLE_MODIFIER_HOLD);
  }
  if (machine->recording()) return kRecordingPoll;
  return std::nullopt;
}

void run_polling_loop(shell::AppHandle& app, AppState& state, const std::atomic<bool>& stop, Clock& clock) {
  PollState ps;
  while (!stop.load(std::memory_order_acquire)) {
    const std::uint64_t seen = state.hotkey.key_monitor->wakeups();
    const auto limit = poll_once(app, state, ps, clock.now());
    if (limit)
      state.hotkey.key_monitor->park(seen, *limit);
    else
      state.hotkey.key_monitor->park(seen);
  }
}

PollingThread::PollingThread(shell::AppHandle& app, std::shared_ptr<AppState> state, Clock& clock)
    : state_(std::move(state)) {
  shell::AppHandle* a = &app;
  AppState* s = state_.get();
  std::atomic<bool>* stop = &stop_;
  thread_ = spawn_named("quor-hotkey", [a, s, stop, &clock] { run_polling_loop(*a, *s, *stop, clock); });
}

PollingThread::~PollingThread() {
  stop_.store(true, std::memory_order_release);
  state_->hotkey.key_monitor->unpark();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quor::hotkey
