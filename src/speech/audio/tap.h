#pragma once
// The tap: mono chunks handed from the audio thread to a consumer that works
// while the user speaks. Sends never block. Chunk storage is recycled through
// a pool, and the channel is a ring that only grows when it is full, so a
// capture in its steady state allocates nothing per device buffer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/timing/poll_until.h"
#include "core/util/clock.h"

namespace quor::audio {

class ChunkPool;

// One mono chunk of f32 samples at the device rate.
class AudioChunk {
 public:
  AudioChunk() = default;
  AudioChunk(std::vector<float> samples, std::shared_ptr<ChunkPool> pool)
      : samples_(std::move(samples)), pool_(std::move(pool)) {}
  explicit AudioChunk(std::vector<float> samples) : samples_(std::move(samples)) {}
  AudioChunk(AudioChunk&&) noexcept = default;
  AudioChunk& operator=(AudioChunk&& o) noexcept {
    if (this != &o) {
      release();
      samples_ = std::move(o.samples_);
      pool_ = std::move(o.pool_);
    }
    return *this;
  }
  AudioChunk(const AudioChunk&) = delete;
  AudioChunk& operator=(const AudioChunk&) = delete;
  ~AudioChunk() { release(); }

  const float* data() const { return samples_.data(); }
  float* data() { return samples_.data(); }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const float* begin() const { return samples_.data(); }
  const float* end() const { return samples_.data() + samples_.size(); }
  float operator[](std::size_t i) const { return samples_[i]; }
  std::span<const float> span() const { return samples_; }
  std::vector<float> to_vector() const { return samples_; }
  std::vector<float>& storage() { return samples_; }

 private:
  inline void release();
  std::vector<float> samples_;
  std::shared_ptr<ChunkPool> pool_;
};

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static constexpr std::size_t kMaxFree = 256;
  ChunkPool() { free_.reserve(kMaxFree); }

  // A chunk of n samples (contents unspecified).
  AudioChunk take(std::size_t n) {
    std::vector<float> v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        v = std::move(free_.back());
        free_.pop_back();
      }
    }
    v.resize(n);
    return AudioChunk(std::move(v), shared_from_this());
  }

  void give_back(std::vector<float>&& v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(v));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<float>> free_;
};

inline void AudioChunk::release() {
  if (pool_) {
    auto pool = std::move(pool_);
    pool->give_back(std::move(samples_));
  }
}

enum class SendStatus { Sent, Full, Disconnected };
enum class RecvStatus { Received, Timeout, Closed };

template <typename T>
class Receiver;
template <typename T>
class Sender;

namespace detail {
template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t bound) : bound(bound), ring(bound ? bound : 64) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::size_t bound;  // 0: unbounded
  std::vector<std::optional<T>> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  // The receiver is woken once this many values wait (or the sender closes).
  std::size_t wake_at = 1;
  bool sender_alive = true;
  bool receiver_alive = true;

  void grow() {
    std::vector<std::optional<T>> next(ring.size() * 2);
    for (std::size_t i = 0; i < count; ++i) next[i] = std::move(ring[(head + i) % ring.size()]);
    ring = std::move(next);
    head = 0;
  }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Never blocks: a bounded channel that is full answers Full and keeps value
  // out; a channel whose receiver is gone answers Disconnected.
  SendStatus send(T&& value) {
    std::unique_lock<std::mutex> lk(core_->mu);
    if (!core_->receiver_alive) return SendStatus::Disconnected;
    if (core_->count == core_->ring.size()) {
      if (core_->bound) return SendStatus::Full;
      core_->grow();
    }
    core_->ring[(core_->head + core_->count) % core_->ring.size()] = std::move(value);
    ++core_->count;
    const bool wake = core_->count >= core_->wake_at;
    lk.unlock();
    if (wake) core_->cv.notify_one();
    return SendStatus::Sent;
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lk(core_->mu);
      core_->sender_alive = false;
    }
    core_->cv.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Waits for the next value; nullopt once the sender closed and the queue is drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->count > 0 || !core_->sender_alive; });
    return pop_locked();
  }

  // Waits until `n` values wait, or the sender closed, and answers the
  // first: the sender wakes this thread once per `n` values instead of for
  // each. nullopt once the sender closed and the queue is drained.
  std::optional<T> recv_once(std::size_t n) {
    std::unique_lock<std::mutex> lk(core_->mu);
    core_->wake_at = std::max<std::size_t>(1, n);
    core_->cv.wait(lk, [&] { return core_->count >= core_->wake_at || !core_->sender_alive; });
    core_->wake_at = 1;
    return pop_locked();
  }

  RecvStatus try_recv(T& out) {
    std::lock_guard<std::mutex> lk(core_->mu);
    if (auto v = pop_locked()) {
      out = std::move(*v);
      return RecvStatus::Received;
    }
    return core_->sender_alive ? RecvStatus::Timeout : RecvStatus::Closed;
  }

  // Waits at most timeout, measured on the clock.
  RecvStatus recv_timeout(Clock& clock, Clock::Duration timeout, T& out) {
    RecvStatus last = RecvStatus::Timeout;
    auto got = timing::poll_until(clock, timeout, std::chrono::milliseconds(2), [&]() -> std::optional<bool> {
      last = try_recv(out);
      if (last == RecvStatus::Timeout) return std::nullopt;
      return true;
    });
    return got ? last : RecvStatus::Timeout;
  }

  // Values waiting in the channel.
  std::size_t pending() {
    std::lock_guard<std::mutex> lk(core_->mu);
    return core_->count;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lk(core_->mu);
    return !core_->sender_alive;
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->count == 0) return std::nullopt;
    std::optional<T> v = std::move(core_->ring[core_->head]);
    core_->ring[core_->head].reset();
    core_->head = (core_->head + 1) % core_->ring.size();
    --core_->count;
    return v;
  }
  void drop() {
    if (!core_) return;
    std::lock_guard<std::mutex> lk(core_->mu);
    core_->receiver_alive = false;
    // Queued chunks go back to their pool now rather than with the last handle.
    for (auto& slot : core_->ring) slot.reset();
    core_->count = 0;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// bound 0: unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t bound) {
  auto core = std::make_shared<detail::ChannelCore<T>>(bound);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quor::audio
