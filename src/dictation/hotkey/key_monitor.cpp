/*
 * Keeps the set of keys that are down and turns each listener event into three things: an updated
 * set, a stamped snapshot for the poller, and an answer whether to swallow the stroke. key_down
 * and key_up change the set first and wake the parked thread after, so a poll started by that wake
 * finds the change already in place. The poller drains the snapshots with take_changes and sends
 * back the chords to swallow, which the next key_down is matched against. Separate mutexes guard
 * the pressed set, the chord lists, the swallowed keys, the query and the parking.
 */
#include "dictation/hotkey/key_monitor.h"

#include <algorithm>

namespace quor::hotkey {

std::uint8_t physical_state_in(const std::set<std::uint16_t>& pressed, const std::vector<std::uint16_t>& codes) {
  if (codes.empty() || pressed.empty()) return 0;
  const auto down = static_cast<std::size_t>(
      std::count_if(codes.begin(), codes.end(), [&](std::uint16_t c) { return pressed.count(c) > 0; }));
  if (down == 0) return 0;
  // For codes {58, 36}: only 58 down gives 1, both down gives 3, and both with a third key gives
  // 2.
  if (down < codes.size()) return 1;
  return pressed.size() == codes.size() ? 3 : 2;
}

void KeyMonitor::set_key_down(std::uint16_t code, bool down, std::optional<Clock::TimePoint> at) {
  std::lock_guard lock(pressed_mu_);
  // A repeated key-down inserts nothing, so auto-repeat adds no snapshots.
  const bool changed = down ? pressed_.insert(code).second : pressed_.erase(code) > 0;
  if (!changed || !at) return;
  if (changes_.size() >= kMaxChanges) changes_.erase(changes_.begin());
  changes_.push_back({*at, pressed_});
}

KeyMonitor::Changes KeyMonitor::take_changes() {
  std::lock_guard lock(pressed_mu_);
  // The set is copied under the same lock that empties the list, so no change can fall between the
  // last snapshot and the current keys.
  Changes out{std::move(changes_), pressed_};
  changes_.clear();
  return out;
}

void KeyMonitor::clear_pressed() {
  {
    std::lock_guard lock(pressed_mu_);
    pressed_.clear();
  }
  std::lock_guard lock(swallowed_mu_);
  swallowed_.clear();
}

bool KeyMonitor::reconcile_pressed(const std::set<std::uint16_t>& down) {
  {
    std::lock_guard lock(pressed_mu_);
    if (pressed_ == down) return false;
    pressed_ = down;
  }
  {
    std::lock_guard lock(swallowed_mu_);
    std::erase_if(swallowed_, [&](std::uint16_t code) { return down.count(code) == 0; });
  }
  wake();
  return true;
}

void KeyMonitor::set_swallow_bindings(std::vector<std::vector<std::uint16_t>> bindings) {
  std::function<void()> listener;
  {
    std::lock_guard lock(swallow_mu_);
    // The poller sets this list at every sample; without this return the listener would run each
    // time.
    if (swallow_ == bindings) return;
    swallow_ = std::move(bindings);
    listener = swallow_listener_;
  }
  // Called on a copy after unlocking, so the listener may call swallow_bindings() without
  // deadlocking.
  if (listener) listener();
}

std::vector<std::vector<std::uint16_t>> KeyMonitor::swallow_bindings() {
  std::lock_guard lock(swallow_mu_);
  return swallow_;
}

void KeyMonitor::set_swallow_listener(std::function<void()> listener) {
  std::lock_guard lock(swallow_mu_);
  swallow_listener_ = std::move(listener);
}

void KeyMonitor::set_swallow_in_force(std::vector<std::vector<std::uint16_t>> bindings) {
  std::lock_guard lock(swallow_mu_);
  swallow_in_force_ = std::move(bindings);
}

std::vector<std::vector<std::uint16_t>> KeyMonitor::swallow_in_force() {
  std::lock_guard lock(swallow_mu_);
  return swallow_in_force_;
}

bool KeyMonitor::key_down(std::uint16_t code, std::optional<Clock::TimePoint> at) {
  set_key_down(code, true, at);
  wake();
  bool swallow = false;
  {
    std::lock_guard pressed(pressed_mu_);
    std::lock_guard chords(swallow_mu_);
    swallow = std::any_of(swallow_.begin(), swallow_.end(), [&](const std::vector<std::uint16_t>& chord) {
      return chord.size() == pressed_.size() &&
             std::all_of(chord.begin(), chord.end(), [&](std::uint16_t c) { return pressed_.count(c) > 0; });
    });
  }
  if (swallow) {
    std::lock_guard lock(swallowed_mu_);
    // Only the key that completes a chord lands here: for {58, 36} pressed in that order, 58 has
    // already passed through and 36 is swallowed.
    swallowed_.insert(code);
  }
  return swallow;
}

bool KeyMonitor::key_up(std::uint16_t code, std::optional<Clock::TimePoint> at) {
  set_key_down(code, false, at);
  wake();
  std::lock_guard lock(swallowed_mu_);
  return swallowed_.erase(code) > 0;
}

void KeyMonitor::wake() {
  {
    // Counting under the lock keeps a wake from slipping in between a parking thread's check of
    // the counter and its sleep.
    std::lock_guard lock(park_mu_);
    events_.fetch_add(1, std::memory_order_acq_rel);
    wakeups_.fetch_add(1, std::memory_order_acq_rel);
  }
  park_cv_.notify_all();
}

void KeyMonitor::unpark() {
  {
    std::lock_guard lock(park_mu_);
    wakeups_.fetch_add(1, std::memory_order_acq_rel);
  }
  park_cv_.notify_all();
}

void KeyMonitor::park(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(park_mu_);
  park_cv_.wait_for(lock, timeout, [&] { return wakeups_.load(std::memory_order_acquire) != seen; });
}

void KeyMonitor::park(std::uint64_t seen) {
  std::unique_lock lock(park_mu_);
  park_cv_.wait(lock, [&] { return wakeups_.load(std::memory_order_acquire) != seen; });
}

void KeyMonitor::set_key_state_query(KeyStateQuery query) {
  std::lock_guard lock(query_mu_);
  query_ = std::move(query);
}

std::uint8_t KeyMonitor::physical_state(const std::vector<std::uint16_t>& codes) {
  if (codes.empty()) return 0;
  if (active()) {
    std::lock_guard lock(pressed_mu_);
    return physical_state_in(pressed_, codes);
  }
  KeyStateQuery query;
  {
    std::lock_guard lock(query_mu_);
    // Copied so that the platform is asked without the lock held.
    query = query_;
  }
  if (!query) return 0;
  const auto down = static_cast<std::size_t>(std::count_if(codes.begin(), codes.end(), query));
  // Extra keys cannot be seen this way: all down counts as exactly these.
  return down == 0 ? 0 : down < codes.size() ? 1 : 3;
}

}  // namespace quor::hotkey
