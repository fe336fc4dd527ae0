#pragma once
// The key monitor: the set of keys that are down (in the key table's codes),
// a counter of key events, and the thread it wakes at every key event. The
// platform's listener fills it; without a listener (`active` false) the
// physical state comes from the platform's key-state query instead.
//
// It also decides which key strokes are kept from the focused application:
// a key-down is swallowed when the keys down are exactly one of the swallow
// chords, and a key-up exactly when its key-down was.
//
// A change given with the time the key went down or up is also kept for the
// poller, which takes each change as a sample of its own at that time: a
// poller that gets to run late still sees a chord pressed and released in
// between, and measures a hold or the gap of a double tap by when the keys
// moved, not by when it ran.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/util/clock.h"
#include "dictation/hotkey/bound_edges.h"

namespace quor::hotkey {

// 0 none of the codes down, 1 some, 2 all plus other keys, 3 exactly these.
std::uint8_t physical_state_in(const std::set<std::uint16_t>& pressed, const std::vector<std::uint16_t>& codes);

// The keys down after one change, and when the change happened.
struct KeyChange {
  Clock::TimePoint at;
  std::set<std::uint16_t> pressed;
};

class KeyMonitor {
 public:
  // Changes beyond this many, untaken, push out the oldest.
  static constexpr std::size_t kMaxChanges = 512;

  // `at`: when the key moved; without it the change is not kept for the poller.
  void set_key_down(std::uint16_t code, bool down, std::optional<Clock::TimePoint> at = std::nullopt);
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
  // The list as the platform listener last put it in force (the server has
  // taken its grabs): until then a chord just added may still reach the
  // focused application.
  void set_swallow_in_force(std::vector<std::vector<std::uint16_t>> bindings);
  std::vector<std::vector<std::uint16_t>> swallow_in_force();

  // A key-down seen by the listener: marks it down, wakes the poller, and
  // answers whether the event is to be swallowed.
  bool key_down(std::uint16_t code, std::optional<Clock::TimePoint> at = std::nullopt);
  // A key-up: marks it up, wakes the poller, and answers whether its
  // key-down was swallowed (then the key-up is swallowed too).
  bool key_up(std::uint16_t code, std::optional<Clock::TimePoint> at = std::nullopt);

  // The changes kept since the last call, oldest first, and the keys down
  // now, read together.
  struct Changes {
    std::vector<KeyChange> changes;
    std::set<std::uint16_t> pressed;
  };
  Changes take_changes();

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
  // The same without a time-out.
  void park(std::uint64_t seen);

  std::uint64_t events() const { return events_.load(std::memory_order_acquire); }
  bool active() const { return active_.load(std::memory_order_acquire); }
  void set_active(bool active) { active_.store(active, std::memory_order_release); }

  // Whether a key is down, asked of the platform when no listener runs.
  using KeyStateQuery = std::function<bool(std::uint16_t code)>;
  void set_key_state_query(KeyStateQuery query);

  // 0 none of the codes down, 1 some, 2 all plus other keys, 3 exactly these.
  std::uint8_t physical_state(const std::vector<std::uint16_t>& codes);

  // Edges of the compositor's bindings on their way to the keys above.
  BoundEdgeQueue& bound_edges() { return bound_edges_; }

 private:
  BoundEdgeQueue bound_edges_;
  // Lock order: pressed, then swallow (only in key_down); swallowed alone.
  std::mutex pressed_mu_;
  std::set<std::uint16_t> pressed_;
  std::vector<KeyChange> changes_;  // under pressed_mu_
  std::mutex swallow_mu_;
  std::vector<std::vector<std::uint16_t>> swallow_;
  std::function<void()> swallow_listener_;
  std::vector<std::vector<std::uint16_t>> swallow_in_force_;  // under swallow_mu_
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
