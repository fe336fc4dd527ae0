#pragma once
// The key monitor: the set of keys that are down (in the key table's codes),
// a counter of key events, and the thread it wakes at every key event. The
// platform's listener fills it; without a listener (`active` false) the
// physical state comes from the platform's key-state query instead.
//
// It also decides which key strokes are kept from the focused application:
// a key-down is swallowed when the keys down are exactly one of the swallow
// chords, and a key-up exactly when its key-down was.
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
  // Forgets every key down and every swallowed key-down: called whenever the
  // listener can no longer be sure it saw every key go up.
  void clear_pressed();
  // Takes the keys down from the platform's own key state: keys that went
  // up unseen (while another client held the keyboard) are up, and their
  // swallowed key-downs forgotten. Wakes the waiting thread when it changed
  // anything; true then.
  bool reconcile_pressed(const std::set<std::uint16_t>& down);

  // The chords to keep from the focused application. An unchanged list is
  // left as it is; a changed one is reported to the swallow listener.
  void set_swallow_bindings(std::vector<std::vector<std::uint16_t>> bindings);
  std::vector<std::vector<std::uint16_t>> swallow_bindings();
  // The platform listener's hook to follow the list (e.g. to grab the
  // chords); called on the thread that changed the list, without locks held.
  void set_swallow_listener(std::function<void()> listener);

  // A key-down seen by the listener: marks it down, wakes the poller, and
  // answers whether the event is to be swallowed.
  bool key_down(std::uint16_t code);
  // A key-up: marks it up, wakes the poller, and answers whether its
  // key-down was swallowed (then the key-up is swallowed too).
  bool key_up(std::uint16_t code);

  // Counts one key event and wakes the waiting thread.
  void wake();
  // Wakes the waiting thread without counting a key event (a shortcut that
  // changed must be taken up at once).
  void unpark();
  // What park() compares against: changes with every wake and unpark.
  std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_acquire); }
  // Blocks up to the timeout or until wakeups() differs from `seen` (a wake
  // that came before the call is not lost).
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
  // Lock order: pressed, then swallow (only in key_down); swallowed alone.
  std::mutex pressed_mu_;
  std::set<std::uint16_t> pressed_;
  std::mutex swallow_mu_;
  std::vector<std::vector<std::uint16_t>> swallow_;
  std::function<void()> swallow_listener_;
  std::mutex swallowed_mu_;
  std::set<std::uint16_t> swallowed_;
  std::mutex query_mu_;
  KeyStateQuery query_;
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<bool> active_{false};
};

}  // namespace quor::hotkey
