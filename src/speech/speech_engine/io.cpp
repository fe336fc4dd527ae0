/*
 * Moves bytes between the frame code and a descriptor or string, turning short reads, interrupted
 * calls and a vanished peer into Result values. read_exact loops over read_some, which may deliver
 * fewer bytes than asked. Output gathers in a buffer until the next piece would not fit or flush
 * is called, so small writes reach the descriptor only after a flush. Neither descriptor class
 * closes its descriptor.
 */
#include "speech/speech_engine/io.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace quor::speech_engine {

Result<void> ByteReader::read_exact(void* dst, std::size_t n, std::size_t* got) {
  char* p = static_cast<char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    auto r = read_some(p + done, n - done);
    if (!r.ok()) {
      if (got) *got = done;
      return std::move(r).take_error();
    }
    // The fixed text matters: read_frame compares it to tell a closed channel from a failed read.
    if (*r == 0) {
      if (got) *got = done;
      return err(kUnexpectedEof);
    }
    done += *r;
  }
  if (got) *got = done;
  return ok();
}

Result<std::size_t> FdReader::read_some(void* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  // Buffered bytes are handed out before anything new is read, which keeps the order; a large
  // request may thus get just a small remainder.
  if (pos_ == len_) {
    // Large reads (sample blocks) go straight to the destination.
    bool direct = n >= buf_.size();
    for (;;) {
      ssize_t r = direct ? ::read(fd_, dst, n) : ::read(fd_, buf_.data(), buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return err(std::strerror(errno));
      }
      if (direct) return static_cast<std::size_t>(r);
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
      break;
    }
    if (len_ == 0) return std::size_t{0};
  }
  std::size_t k = std::min(n, len_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<void> FdWriter::write_fd(const char* p, std::size_t n) {
  // Block SIGPIPE for this thread while writing and swallow the one a failed
  // write raised, so a dead peer is an error and not the end of the process,
  // without changing the signal disposition for the rest of the program.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours, so it is left pending instead of being
  // consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::optional<std::string> failure;
  while (n > 0) {
    ssize_t r = ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      failure = std::strerror(e);
      break;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (failure) return err(*failure);
  return ok();
}

Result<void> FdWriter::write_all(const void* src, std::size_t n) {
  const char* p = static_cast<const char*>(src);
  if (buf_.size() + n <= kBufferBytes) {
    buf_.insert(buf_.end(), p, p + n);
    return ok();
  }
  // Older bytes must leave first: with 104 buffered, 64000 more exceed 8192, so the 104 are
  // flushed and the 64000 written directly, without a copy.
  QUOR_TRY(flush());
  if (n >= kBufferBytes) return write_fd(p, n);
  buf_.insert(buf_.end(), p, p + n);
  return ok();
}

Result<void> FdWriter::flush() {
  if (buf_.empty()) return ok();
  auto r = write_fd(buf_.data(), buf_.size());
  // Cleared after a failure too, so a partly written block is not sent again.
  buf_.clear();
  return r;
}

Result<std::size_t> MemoryReader::read_some(void* dst, std::size_t n) {
  std::size_t k = std::min(n, data_.size());
  std::memcpy(dst, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

}  // namespace quor::speech_engine
