// The queue that puts the compositor bindings' edges back in the order the
// bindings fired, driven on a time line of polls 20 ms apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "dictation/hotkey/bound_edges.h"

namespace quor::hotkey {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Feeds edges with a firing stamp and a later arrival into a BoundEdgeQueue and checks which edges
// come out, in what order and at what times. The tables go through run(), which plays a whole time
// line of pushes and takes, while the last test calls the queue directly to see its hold-back
// grow, shrink and hit its bound. All times are offsets from a base 100 s after the clock's epoch,
// so a time before the start, such as -150 ms, is still a valid point.
Clock::TimePoint t(ms at) { return Clock::TimePoint{} + 100s + at; }

struct Push {
  BoundKey key;
  bool pressed;
  std::optional<ms> stamp;
  ms arrival;
};
struct Out {
  BoundKey key;
  bool pressed;
  ms at;
  bool operator==(const Out&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so a mismatch prints as "dictation+@80"
// instead of raw bytes.
void PrintTo(const Out& o, std::ostream* os) {
  *os << (o.key == BoundKey::Dictation ? "dictation" : "transform") << (o.pressed ? "+" : "-") << "@" << o.at.count();
}

// Pushes each edge at its arrival and takes at every poll until `until`.
std::vector<Out> run(BoundEdgeQueue& q, std::vector<Push> pushes, ms until = 8000ms) {
  // The rows are written in firing order, but the loop below only moves `next` forward, so the
  // pushes must be sorted by arrival or a late one would block those behind it.
  std::sort(pushes.begin(), pushes.end(), [](const Push& a, const Push& b) { return a.arrival < b.arrival; });
  std::vector<Out> out;
  std::size_t next = 0;
  for (ms now = 0ms; now <= until; now += 20ms) {
    for (; next < pushes.size() && pushes[next].arrival <= now; ++next) {
      const Push& p = pushes[next];
      // The queue gets the true arrival, not the poll's time: an edge arriving at 30 ms is pushed
      // at the 40 ms poll but is still 30 ms late.
      q.push(p.key, p.pressed, p.stamp ? std::optional(t(*p.stamp)) : std::nullopt, t(p.arrival));
    }
    for (const BoundEdge& e : q.take(t(now)).edges)
      out.push_back({e.key, e.pressed, std::chrono::duration_cast<ms>(e.at - t(0ms))});
  }
  return out;
}

constexpr auto D = BoundKey::Dictation;
constexpr auto T = BoundKey::Transform;

TEST(BoundEdgeQueue, HandsTheEdgesOnInTheOrderAndAtTheTimesTheirBindingsFired) {
  struct Row {
    const char* what;
    std::vector<Push> pushes;
    std::vector<Out> want;
  } rows[] = {
      {"a tap that came at once", {{D, true, 0ms, 30ms}, {D, false, 80ms, 110ms}}, {{D, true, 0ms}, {D, false, 80ms}}},
      {"a double tap whose release came before its press",
       {{D, true, 0ms, 400ms}, {D, false, 80ms, 300ms}, {D, true, 200ms, 520ms}, {D, false, 280ms, 500ms}},
       {{D, true, 0ms}, {D, false, 80ms}, {D, true, 200ms}, {D, false, 280ms}}},
      {"two keys, the Transform key's release first",
       {{T, true, 0ms, 250ms}, {D, true, 10ms, 60ms}, {T, false, 90ms, 200ms}, {D, false, 100ms, 150ms}},
       {{D, true, 10ms}, {T, true, 0ms}, {T, false, 90ms}, {D, false, 100ms}}},
      {"an unstamped edge counts from its arrival", {{D, true, std::nullopt, 100ms}}, {{D, true, 100ms}}},
      {"a stamp after the arrival is not believed", {{D, true, 900ms, 100ms}}, {{D, true, 100ms}}},
      {"a release that comes after a later press of its key went on is dropped",
       {{D, true, 1080ms, 1110ms}, {D, false, 1000ms, 2600ms}},
       {{D, true, 1080ms}}},
      {"a press that comes after its release went on is still a tap, at the release's time",
       {{T, false, 1080ms, 1110ms}, {T, true, 1000ms, 2600ms}},
       {{T, false, 1080ms}, {T, true, 1080ms}, {T, false, 1080ms}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a new queue, because the lateness learned from one row would change the
    // hold-back of the next.
    BoundEdgeQueue q;
    EXPECT_EQ(run(q, r.pushes), r.want);
  }
  // Nor one far before it.
  BoundEdgeQueue q;
  // The end is moved to 11100 ms since the default of 8000 ms would stop before the arrival; a
  // stamp 11 s old is replaced by the arrival time.
  EXPECT_EQ(run(q, {{D, true, 0ms, 11000ms}}, 11100ms), (std::vector<Out>{{D, true, 11000ms}}));
}

TEST(BoundEdgeQueue, HoldsBackByTheLatenessSeenLatelyAndNoLongerThanItsBound) {
  BoundEdgeQueue q;
  EXPECT_EQ(q.hold_back(t(0ms)), Clock::Duration::zero()) << "nothing seen yet: the keys are known up to now";
  q.push(D, true, t(0ms), t(200ms));
  // 200 ms late gives 450 ms here and 10 ms late gives 70 ms below; both fit twice the lateness
  // plus 50 ms.
  EXPECT_EQ(q.hold_back(t(200ms)), Clock::Duration(450ms));
  auto due = q.take(t(300ms));
  // The edges are known up to now minus the hold-back: 300 - 450 = -150 ms. The press at 0 ms lies
  // after that, so it stays queued and `waiting` is true.
  EXPECT_EQ(due.known_until, t(-150ms));
  EXPECT_TRUE(due.edges.empty());
  EXPECT_TRUE(due.waiting);
  // A quick edge after it does not shorten the hold-back while the slow one
  // is remembered.
  q.push(D, false, t(400ms), t(410ms));
  EXPECT_EQ(q.hold_back(t(420ms)), Clock::Duration(450ms));
  // One millisecond past the memory the 200 ms lateness is forgotten, and the 10 ms one, which
  // arrived later, sets the hold-back.
  EXPECT_EQ(q.hold_back(t(200ms) + kBoundLatenessMemory + 1ms), Clock::Duration(70ms));
  // An edge 8 s late would ask for far more than the bound, so the hold-back is cut to the
  // maximum.
  q.push(T, true, t(1000ms), t(9000ms));
  EXPECT_EQ(q.hold_back(t(9000ms)), Clock::Duration(kMaxBoundEdgeHoldBack));
  // By 30 s the lateness is forgotten and nothing is held back, so a single take empties the
  // queue.
  due = q.take(t(30s));
  EXPECT_EQ(due.edges.size(), 3u);
  EXPECT_FALSE(due.waiting);
  EXPECT_EQ(due.known_until, t(30s));
}

}  // namespace
}  // namespace quor::hotkey
