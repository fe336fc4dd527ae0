#pragma once
// Edges of shortcuts bound in the compositor (on Wayland its key bindings run
// `vantor-vuzoz --hotkey press|release`, one process per edge). Each edge is
// stamped with when its binding fired, but reaches us only once its process
// has started and called over the session bus: on a loaded machine that is
// late, by a varying amount, so a release can come before its press and a
// key seems held for as long as its release took to arrive.
//
// The queue holds every edge back by a little more than the lateness seen
// lately and hands the edges on in the order of their stamps; up to the time
// it has handed on (`known_until`) the keys' state is final, so the poller
// measures holds and tap gaps there, by the stamps, instead of on arrival.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/util/clock.h"

namespace quor::hotkey {

enum class BoundKey { Dictation, Transform };

// The longest an edge is held back however late the edges have been. On a
// machine so busy that the bindings' commands take seconds to start, a
// dictation that starts seconds late is better than keys misread.
inline constexpr std::chrono::milliseconds kMaxBoundEdgeHoldBack{5000};
// A stamp this much older than its arrival, or later than its arrival, is
// not believed (a client that did not stamp, another clock): the edge counts
// as made when it arrived.
inline constexpr std::chrono::seconds kStaleBoundEdge{10};
// How long one late edge keeps the hold-back up.
inline constexpr std::chrono::seconds kBoundLatenessMemory{15};

struct BoundEdge {
  BoundKey key = BoundKey::Dictation;
  bool pressed = false;
  Clock::TimePoint at;  // when the binding fired (or the edge arrived)
  bool operator==(const BoundEdge&) const = default;
};

class BoundEdgeQueue {
 public:
  // An edge that arrived at `arrival`, stamped when its binding fired.
  void push(BoundKey key, bool pressed, std::optional<Clock::TimePoint> stamp, Clock::TimePoint arrival);

  struct Due {
    std::vector<BoundEdge> edges;  // in stamp order
    // The keys' state is final up to here, as far as the edges tell: an
    // edge later than its hold-back may still move them before it.
    Clock::TimePoint known_until;
    bool waiting = false;  // edges are still held back
  };
  // The edges whose time has come at `now`. An edge older than one of the
  // same key already handed on came too late to be placed and is dropped:
  // the newer edge already says how the key stands. But a press older than
  // a release already handed on is a tap whose press came last: it is
  // handed on as a press and a release at that release's time, so that the
  // press still acts (a Transform chord pressed once).
  Due take(Clock::TimePoint now);

  // How long edges are held back at `now`.
  Clock::Duration hold_back(Clock::TimePoint now);

 private:
  Clock::Duration hold_back_locked(Clock::TimePoint now);
  std::mutex mu_;
  std::vector<BoundEdge> held_;  // by stamp, arrivals of one stamp in arrival order
  std::deque<std::pair<Clock::TimePoint, Clock::Duration>> lateness_;  // arrival, how late
  std::optional<BoundEdge> handed_[2];                                  // the last per key
};

}  // namespace quor::hotkey
