#include "dictation/hotkey/bound_edges.h"

#include <algorithm>

namespace quor::hotkey {

namespace {

// Lateness varies from one edge to the next (on a loaded machine one edge's
// process takes 300 ms to call, the next one's 600 ms): twice the worst seen,
// and a little for edges that came at once.
constexpr std::chrono::milliseconds kHoldBackMargin{50};

std::size_t index(BoundKey k) { return k == BoundKey::Dictation ? 0 : 1; }

}  // namespace

void BoundEdgeQueue::push(BoundKey key, bool pressed, std::optional<Clock::TimePoint> stamp, Clock::TimePoint arrival) {
  std::lock_guard lock(mu_);
  Clock::TimePoint at = arrival;
  if (stamp && *stamp <= arrival && arrival - *stamp <= kStaleBoundEdge) {
    at = *stamp;
    lateness_.emplace_back(arrival, arrival - *stamp);
  }
  BoundEdge edge{key, pressed, at};
  auto pos = std::upper_bound(held_.begin(), held_.end(), edge,
                              [](const BoundEdge& a, const BoundEdge& b) { return a.at < b.at; });
  held_.insert(pos, edge);
}

Clock::Duration BoundEdgeQueue::hold_back_locked(Clock::TimePoint now) {
  while (!lateness_.empty() && now - lateness_.front().first > kBoundLatenessMemory) lateness_.pop_front();
  if (lateness_.empty()) return Clock::Duration::zero();
  Clock::Duration worst = Clock::Duration::zero();
  for (const auto& [_, late] : lateness_) worst = std::max(worst, late);
  return std::min<Clock::Duration>(2 * worst + kHoldBackMargin, kMaxBoundEdgeHoldBack);
}

Clock::Duration BoundEdgeQueue::hold_back(Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  return hold_back_locked(now);
}

BoundEdgeQueue::Due BoundEdgeQueue::take(Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  Due due;
  // It may go back when a later edge shows more lateness: the edges before
  // it were handed on already, the later ones now wait longer.
  due.known_until = now - hold_back_locked(now);
  auto end = held_.begin();
  for (; end != held_.end() && end->at <= due.known_until; ++end) {
    auto& handed = handed_[index(end->key)];
    if (handed && end->at < handed->at) {
      if (end->pressed && !handed->pressed) {
        due.edges.push_back({end->key, true, handed->at});
        due.edges.push_back({end->key, false, handed->at});
      }
      continue;
    }
    handed = *end;
    due.edges.push_back(*end);
  }
  held_.erase(held_.begin(), end);
  due.waiting = !held_.empty();
  return due;
}

}  // namespace quor::hotkey
