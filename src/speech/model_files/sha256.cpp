/*
 * Computes SHA-256 through OpenSSL's EVP interface, either directly or on a worker thread. In the
 * pipelined form the caller takes room with next, fills it and calls commit; submit_current moves
 * a slot to the full queue, and the worker hashes the slots in order and gives them back to the
 * free list. One mutex and one condition variable serve both directions. finish must come last and
 * gives one digest per object.
 */
#include "speech/model_files/sha256.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/util/panic.h"

namespace quor::model_files {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  reset();
  return out;
}

// mu guards full, free, in_flight and closing. current and fill belong to the calling thread, and
// a slot's bytes belong to whichever side holds its index.
struct PipelinedSha256::State {
  static constexpr std::size_t kSlots = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<char>> slots = std::vector<std::vector<char>>(kSlots, std::vector<char>(kSlotSize));
  std::deque<std::pair<std::size_t, std::size_t>> full;  // slot, length
  std::deque<std::size_t> free;
  std::optional<std::size_t> current;
  std::size_t fill = 0;
  std::size_t in_flight = 0;  // submitted, not yet hashed
  bool closing = false;
  std::thread worker;
};

PipelinedSha256::PipelinedSha256() : st_(new State) {
  for (std::size_t i = 0; i < State::kSlots; ++i) st_->free.push_back(i);
}

PipelinedSha256::~PipelinedSha256() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->closing = true;
  }
  st_->cv.notify_all();
  if (st_->worker.joinable()) st_->worker.join();
  delete st_;
}

void PipelinedSha256::submit_current() {
  auto& s = *st_;
  if (!s.current) return;
  if (s.fill > 0) {
    // The worker starts with the first filled slot, so prefix() may be used only before that;
    // afterwards sha_ belongs to the worker until it is joined.
    if (!s.worker.joinable()) {
      s.worker = std::thread([this] {
        set_thread_name("quor-model-hash");
        auto& s = *st_;
        for (;;) {
          std::pair<std::size_t, std::size_t> job;
          {
            std::unique_lock<std::mutex> lk(s.mu);
            s.cv.wait(lk, [&] { return !s.full.empty() || s.closing; });
            // Closing ends the loop only once the queue is empty.
            if (s.full.empty()) return;
            job = s.full.front();
            s.full.pop_front();
          }
          sha_.update(s.slots[job.first].data(), job.second);
          {
            std::lock_guard<std::mutex> lk(s.mu);
            s.free.push_back(job.first);
            --s.in_flight;
          }
          s.cv.notify_all();
        }
      });
    }
    {
      std::lock_guard<std::mutex> lk(s.mu);
      s.full.emplace_back(*s.current, s.fill);
      ++s.in_flight;
    }
    s.cv.notify_all();
  } else {
    std::lock_guard<std::mutex> lk(s.mu);
    s.free.push_back(*s.current);
  }
  s.current.reset();
  s.fill = 0;
}

char* PipelinedSha256::next(std::size_t n) {
  auto& s = *st_;
  // With 1,000,000 bytes in the slot 48,576 remain, so a request for 65,536 submits it and takes
  // another.
  if (s.current && kSlotSize - s.fill >= n) return s.slots[*s.current].data() + s.fill;
  submit_current();
  std::unique_lock<std::mutex> lk(s.mu);
  // Waits while the worker holds all four slots, which bounds the memory used.
  s.cv.wait(lk, [&] { return !s.free.empty(); });
  s.current = s.free.front();
  s.free.pop_front();
  return s.slots[*s.current].data();
}

void PipelinedSha256::commit(std::size_t n) { st_->fill += n; }

std::string PipelinedSha256::finish() {
  submit_current();
  {
    std::unique_lock<std::mutex> lk(st_->mu);
    // in_flight drops after the update, so zero means every submitted byte is in sha_.
    st_->cv.wait(lk, [&] { return st_->in_flight == 0; });
    st_->closing = true;
  }
  st_->cv.notify_all();
  if (st_->worker.joinable()) st_->worker.join();
  return sha_.hex_digest();
}

}  // namespace quor::model_files
