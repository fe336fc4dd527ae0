#pragma once
// The key monitor: the set of keys that are down (in the key table's codes),
// a counter of key events, and the thread it wakes at every key event. The
// platform's listener fills it; without a listener (`active` false) the
// physical state comes from the platform's key-state query instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace quor::hotkey {

class KeyMonitor {
 public:
  void set_key_down(std::uint16_t code, bool down);
  void clear_pressed();
  // The chords to keep from the focused application (kept for the listener;
  // a listener that cannot swallow ignores them).
  void set_swallow_bindings(std::vector<std::vector<std::uint16_t>> bindings);
  std::vector<std::vector<std::uint16_t>> swallow_bindings();

  // Counts one key event and wakes the waiting thread.
  void wake();
  // Blocks up to the timeout or until the event counter differs from
  // `seen` (a wake that came before the call is not lost).
  void park(std::uint64_t seen, std::chrono::milliseconds timeout);

  std::uint64_t events() const { return events_.load(std::memory_order_acquire); }
  bool active() const { return active_.load(std::memory_order_acquire); }
  void set_active(bool active) { active_.store(active, std::memory_order_release); }

  // Whether a key is down, asked of the platform when no listener runs.
  using KeyStateQuery = std::function<bool(std::uint16_t code)>;
  void set_key_state_query(KeyStateQuery query);

  // 0 none of the codes down, 1 some, 2 all plus other keys, 3 exactly these.
  std::uint8_t physical_state(const std::vector<std::uint16_t>& codes);

 private:
  std::mutex pressed_mu_;
  std::set<std::uint16_t> pressed_;
  std::mutex swallow_mu_;
  std::vector<std::vector<std::uint16_t>> swallow_;
  std::mutex query_mu_;
  KeyStateQuery query_;
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  std::atomic<std::uint64_t> events_{0};
  std::atomic<bool> active_{false};
};

}  // namespace quor::hotkey
