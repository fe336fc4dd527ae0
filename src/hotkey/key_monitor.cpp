/*
 * Tracks which key codes are down and lets a polling thread sleep until a key event moves a
 * counter. The pressed keys, the swallow chords, the key-state query and the parking each have
 * their own mutex. A poller reads the counter, samples physical_state and then parks with the
 * count it read, so an event in between ends the wait at once.
 */
#include "hotkey/key_monitor.h"

#include <algorithm>

namespace quor::hotkey {

void KeyMonitor::set_key_down(std::uint16_t code, bool down) {
  std::lock_guard lock(pressed_mu_);
  if (down) pressed_.insert(code);
  else pressed_.erase(code);
}

void KeyMonitor::clear_pressed() {
  std::lock_guard lock(pressed_mu_);
  pressed_.clear();
}

void KeyMonitor::set_swallow_bindings(std::vector<std::vector<std::uint16_t>> bindings) {
  std::lock_guard lock(swallow_mu_);
  if (swallow_ != bindings) swallow_ = std::move(bindings);
}

std::vector<std::vector<std::uint16_t>> KeyMonitor::swallow_bindings() {
  std::lock_guard lock(swallow_mu_);
  return swallow_;
}

void KeyMonitor::wake() {
  {
    // The counter moves under the mutex that park() waits with; otherwise a wake between its check
    // and its sleep would go unnoticed until the timeout.
    std::lock_guard lock(park_mu_);
    events_.fetch_add(1, std::memory_order_acq_rel);
  }
  park_cv_.notify_all();
}

void KeyMonitor::park(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(park_mu_);
  park_cv_.wait_for(lock, timeout, [&] { return events_.load(std::memory_order_acquire) != seen; });
}

void KeyMonitor::set_key_state_query(KeyStateQuery query) {
  std::lock_guard lock(query_mu_);
  query_ = std::move(query);
}

std::uint8_t KeyMonitor::physical_state(const std::vector<std::uint16_t>& codes) {
  if (codes.empty()) return 0;
  if (active()) {
    std::lock_guard lock(pressed_mu_);
    if (pressed_.empty()) return 0;
    const auto down = static_cast<std::size_t>(
        std::count_if(codes.begin(), codes.end(), [&](std::uint16_t c) { return pressed_.count(c) > 0; }));
    if (down == 0) return 0;
    if (down < codes.size()) return 1;
    // All codes are down here, so equal sizes mean no other key: for codes {8, 9}, pressed {8, 9}
    // gives 3 and {8, 9, 30} gives 2.
    return pressed_.size() == codes.size() ? 3 : 2;
  }
  KeyStateQuery query;
  {
    std::lock_guard lock(query_mu_);
    query = query_;
  }
  if (!query) return 0;
  const auto down = static_cast<std::size_t>(std::count_if(codes.begin(), codes.end(), query));
  // Extra keys cannot be seen this way: all down counts as exactly these.
  return down == 0 ? 0 : down < codes.size() ? 1 : 3;
}

}  // namespace quor::hotkey
