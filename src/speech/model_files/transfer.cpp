/*
 * Carries out one transfer attempt over HTTP and sorts failures into fatal, retryable or
 * cancelled. run_download_attempt takes the resume offset from the sidecar, asks for the rest of
 * the file, and moves each chunk from the socket to the partial file and to a hasher. The sidecar
 * is written at intervals, after the data it counts. A resume the server does not honour restarts
 * from byte 0 inside the same attempt. Success leaves a full-size partial file and, where it could
 * be computed, its digest; the final rename is not done here.
 */
#include "speech/model_files/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/util/clock.h"
#include "core/util/log.h"
#include "core/util/utf8.h"

namespace quor::model_files {

namespace {

constexpr std::size_t kCopyBuffer = 65536;
constexpr auto kSidecarInterval = std::chrono::milliseconds(220);
constexpr auto kReportInterval = std::chrono::milliseconds(220);
constexpr std::uint64_t kRetryAfterCapMs = 30'000;
constexpr std::size_t kBodyReadLimit = 4096;
constexpr std::size_t kBodyTextCap = 200;

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses "[+]digits" as u64; nullopt for anything else or on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a further 5 gives
    // the largest 64-bit value and a further 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

http::Request make_get(const std::string& url, std::optional<std::uint64_t> range_from, const CancelToken& cancel) {
  http::Request r;
  r.url = url;
  r.timeout = request_timeout();
  // An offset of 1000 becomes "bytes=1000-", everything from that byte to the end.
  if (range_from) r.headers.emplace_back("Range", fmt::format("bytes={}-", *range_from));
  // Holds a copy of the token, but the generation it points to must outlive the request.
  r.interrupted = [cancel] { return cancel.cancelled(); };
  return r;
}

// Goes on after short writes and EINTR. err_out is set only when the result is false.
bool write_all(int fd, const char* data, std::size_t n, int& err_out) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_out = errno;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Hashes the first `length` bytes of the partial file (the part kept from an
// earlier transfer), so the digest of a resumed download is still complete.
bool hash_prefix(const std::filesystem::path& path, std::uint64_t length, Sha256& h) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(kCopyBuffer, '\0');
  std::uint64_t left = length;
  while (left > 0) {
    // Never reads past length, so bytes beyond the resume offset stay out of the digest.
    ssize_t r = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (r < 0 && errno == EINTR) continue;
    // End of file here means the file is shorter than length. h may already hold some bytes, so
    // the caller must not use it after false.
    if (r <= 0) {
      ::close(fd);
      return false;
    }
    h.update(buf.data(), static_cast<std::size_t>(r));
    left -= static_cast<std::uint64_t>(r);
  }
  ::close(fd);
  return true;
}

// speed is a smoothed average in bytes per second, and 0 means no sample yet. The references must
// outlive the tracker, which therefore stays local to one attempt.
struct ProgressTracker {
  Clock& clock;
  const DownloadSpec& spec;
  const ProgressFn& progress;
  double speed = 0;
  Clock::TimePoint started;
  Clock::TimePoint last_report;

  std::optional<std::uint64_t> rounded_speed() const {
    if (speed <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(speed));
  }

  void emit(std::uint64_t c, Clock::TimePoint now) {
    double elapsed = std::chrono::duration<double>(now - started).count();
    if (elapsed > 0) {
      double sample = static_cast<double>(c) / elapsed;
      // The first sample is taken as it is; later ones count for 30 percent, so 100 followed by
      // 200 gives 130.
      if (sample > 0) speed = speed == 0 ? sample : 0.7 * speed + 0.3 * sample;
    }
    LoadProgress p;
    p.kind = LoadProgress::Kind::Downloading;
    p.model_id = spec.model_id;
    p.downloaded = c;
    p.total = spec.expected_size;
    if (auto bps = rounded_speed()) {
      p.bytes_per_sec = *bps;
      // Rounds up: 600 bytes left at 250 per second give (600 + 249) / 250 = 3 seconds. The test
      // for 0 prevents a division by zero when a speed below 0.5 rounds to 0.
      p.eta_seconds = (c >= spec.expected_size || *bps == 0) ? 0 : (spec.expected_size - c + *bps - 1) / *bps;
    }
    if (progress) progress(p);
    last_report = now;
  }

  void final_emit(std::uint64_t c) {
    LoadProgress p;
    p.kind = LoadProgress::Kind::Downloading;
    p.model_id = spec.model_id;
    p.downloaded = c;
    p.total = spec.expected_size;
    p.bytes_per_sec = rounded_speed();
    if (p.bytes_per_sec && *p.bytes_per_sec == 0) p.bytes_per_sec.reset();
    p.eta_seconds = 0;
    if (progress) progress(p);
  }
};

// Begins again from byte 0: no partial bytes, a fresh sidecar on disk.
std::optional<AttemptError> restart_from_zero(const DownloadSpec& spec, DownloadSidecar& sidecar,
                                              bool keep_range_answer) {
  // Saved first, because the fresh sidecar sets it back to false.
  bool supports = sidecar.supports_range;
  cleanup_partial(spec.destination);
  sidecar = fresh_sidecar(spec);
  if (keep_range_answer) sidecar.supports_range = supports;
  auto fd = open_tmp_for_download(tmp_path(spec.destination), false);
  if (!fd) return AttemptError::fatal(fd.error());
  ::close(*fd);
  if (auto w = write_sidecar_atomic(spec.destination, sidecar); !w) return AttemptError::fatal(w.error());
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> content_range_start(const std::string& value) {
  auto t = trim(value);
  if (t.rfind("bytes", 0) != 0) return std::nullopt;
  auto rest = t.substr(5);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('-'));
  return parse_unsigned(trim(rest));
}

// "5" gives 5000 ms and "120" is capped to 30000. The date form of the header is not a number and
// gives nullopt, so no delay is passed on.
std::optional<std::uint64_t> parse_retry_after(const std::string& value) {
  auto secs = parse_unsigned(trim(value));
  if (!secs) return std::nullopt;
  // Clamps before multiplying, so a huge value ends at the cap and does not wrap to a short delay.
  std::uint64_t ms = *secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : *secs * 1000;
  return std::min(ms, kRetryAfterCapMs);
}

std::string sanitize_body(const std::string& body) {
  // Invalid bytes become U+FFFD and controls a space: a peer's body reaches
  // status texts and logs as well-formed text.
  std::string out;
  std::size_t i = 0;
  bool cut = false;
  auto push = [&](std::string_view ch) {
    // Checked for a whole character, so the cut never splits a UTF-8 sequence. The "..." comes on
    // top of the 200 bytes.
    if (out.size() + ch.size() > kBodyTextCap) {
      cut = true;
      return false;
    }
    out.append(ch);
    return true;
  };
  while (i < body.size()) {
    const std::size_t start = i;
    const char32_t c = utf8::next(body, i);
    std::string_view ch;
    if (c == utf8::kReplacement) {
      ch = "\xEF\xBF\xBD";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      ch = " ";  // C0 and C1 controls
    } else {
      ch = std::string_view(body).substr(start, i - start);
    }
    if (!push(ch)) break;
  }
  out = trim(out);
  if (cut) out += "...";
  return out;
}

AttemptError classify_io_error(const std::string& context, int os_errno, const std::string& error_text) {
  auto message = fmt::format("{}: {}", context, error_text);
  // The text is searched as well because callers may pass 0 for os_errno, as the read path does. A
  // full disk or quota is fatal since a retry would meet it again.
  bool disk_full = os_errno == ENOSPC || os_errno == EDQUOT ||
                   ascii_lower(error_text).find("no space left") != std::string::npos;
  return disk_full ? AttemptError::fatal(message) : AttemptError::retryable(message);
}

AttemptError classify_transport_error(const http::TransportError& e) {
  if (e.interrupted) return AttemptError::cancelled();
  return AttemptError::retryable(e.message);
}

// Refused or missing files are fatal at once, while timeouts, rate limits and passing server
// errors may be retried. Other statuses are fatal and carry a piece of the body, which is read
// from response here.
AttemptError classify_status(http::Response& response) {
  long st = response.status();
  switch (st) {
    case 401:
    case 403:
    case 404:
      return AttemptError::fatal(fmt::format("HTTP {}", st));
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: {
      std::optional<std::uint64_t> delay;
      if (auto ra = response.header("Retry-After")) delay = parse_retry_after(*ra);
      return AttemptError::retryable(fmt::format("HTTP {}", st), delay);
    }
    default: {
      // Only the first bytes can show in the message: the rest of an error
      // body (however long, or slow) is never waited for.
      std::string body;
      char buf[kBodyReadLimit];
      while (body.size() < kBodyReadLimit) {
        auto r = response.read(buf, kBodyReadLimit - body.size());
        if (r.error) {
          body.clear();
          break;
        }
        if (r.bytes == 0) break;
        body.append(buf, r.bytes);
      }
      return AttemptError::fatal(fmt::format("HTTP {}: {}", st, sanitize_body(body)));
    }
  }
}

// Tells from the status alone whether the server honours ranges: 206 means yes, and 200 means it
// ignored the header and sends the whole file. 416 returns its own fixed text, so the caller can
// tell it from other failures.
Result<bool> probe_range_support(const std::string& url, std::uint64_t offset, const CancelToken& cancel) {
  auto sent = http::download_agent().send(make_get(url, offset, cancel));  // the probe always asks for a range
  if (!sent.ok()) {
    if (sent.error.interrupted) return err(kCancelledText);
    return err(classify_transport_error(sent.error).message);
  }
  long st = sent.response->status();
  if (st == 200) return false;
  if (st == 206) return true;
  if (st == 416) return err(kRangeNotSatisfiable);
  if (st >= 400) return err(classify_status(*sent.response).message);
  return errf("Unexpected HTTP status {} during Range probe", st);
}

std::optional<AttemptError> run_download_attempt(const DownloadSpec& spec, DownloadSidecar& sidecar,
                                                 const ProgressFn& progress, const CancelToken& cancel,
                                                 AttemptDigest& digest) {
  Clock& clock = default_clock();
  const auto& dest = spec.destination;
  const auto tmp = tmp_path(dest);
  // Cleared so that a digest from an earlier attempt cannot be taken for this one.
  digest.sha256.reset();

  // A restart sets downloaded_bytes to 0, and every continue below needs resuming, so the loop
  // sends at most two requests.
  for (;;) {  // restarts from byte 0 stay within the same attempt
    std::uint64_t n = sidecar.downloaded_bytes;
    if (n > 0 && !sidecar.supports_range) {
      if (auto e = restart_from_zero(spec, sidecar, false)) return e;
      n = 0;
    }
    const bool resuming = n > 0;
    auto sent = http::download_agent().send(
        make_get(sidecar.url, resuming ? std::optional<std::uint64_t>(n) : std::nullopt, cancel));
    if (!sent.ok()) {
      if (sent.error.interrupted) {
        (void)persist_progress(dest, sidecar, n);
        return AttemptError::cancelled();
      }
      return classify_transport_error(sent.error);
    }
    auto& resp = *sent.response;
    long st = resp.status();
    // The body begins at byte 0, so appending it at n would corrupt the file.
    if (resuming && st == 200) {
      if (auto e = restart_from_zero(spec, sidecar, false)) return e;
      sidecar.supports_range = false;
      continue;
    }
    if (resuming && st == 416) {
      spdlog::warn("[model_download] Range not satisfiable for {}; restarting from byte 0", spec.model_id);
      if (auto e = restart_from_zero(spec, sidecar, false)) return e;
      continue;
    }
    if (st == 206) {
      sidecar.supports_range = true;
      std::optional<std::uint64_t> start;
      if (auto cr = resp.header("Content-Range")) start = content_range_start(*cr);
      if (start && *start != n) {
        if (!resuming) {
          // A fresh request answered from the wrong place: counting it as a
          // failure keeps a misbehaving server from looping us forever.
          return AttemptError::retryable(
              fmt::format("Content-Range start {} != requested offset {}", *start, n));
        }
        spdlog::warn("[model_download] Content-Range start {} != requested offset {} for {}; restarting from byte 0",
                     *start, n, spec.model_id);
        // The server does answer ranges, so that knowledge is kept.
        if (auto e = restart_from_zero(spec, sidecar, true)) return e;
        continue;
      }
    } else if (st != 200) {
      return classify_status(resp);
    }

    // Open the partial file so the body's first byte lands at offset n.
    int fd = -1;
    if (resuming) {
      // The sidecar lags behind the file. With 5,000,000 recorded and 5,300,000 on disk, the last
      // 300,000 bytes are dropped and fetched again, so the appended data joins at n.
      if (auto t = truncate_tmp(tmp, n); !t) return AttemptError::fatal(t.error());
      auto o = open_tmp_for_download(tmp, true);
      if (!o) return AttemptError::fatal(o.error());
      fd = *o;
    } else {
      auto o = open_tmp_for_download(tmp, false);
      if (!o) return AttemptError::fatal(o.error());
      fd = *o;
    }
    // Closes the descriptor on every way out of the attempt below.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    PipelinedSha256 hasher;
    // If the kept bytes cannot be read back, the transfer goes on without hashing and digest stays
    // empty.
    bool hashing = !resuming || hash_prefix(tmp, n, hasher.prefix());

    LoadProgress start_report;
    start_report.kind = LoadProgress::Kind::DownloadStarted;
    start_report.model_id = spec.model_id;
    start_report.total = spec.expected_size;
    if (progress) progress(start_report);
    if (resuming && progress) {
      LoadProgress p;
      p.kind = LoadProgress::Kind::Downloading;
      p.model_id = spec.model_id;
      p.downloaded = n;
      p.total = spec.expected_size;
      progress(p);
    }

    auto now = clock.now();
    ProgressTracker tracker{clock, spec, progress, 0, resuming ? now - std::chrono::seconds(1) : now, now};
    auto sidecar_timer = now;
    std::uint64_t c = n;
    std::string buf(hashing ? 0 : kCopyBuffer, '\0');

    for (;;) {
      if (cancel.cancelled()) {
        (void)persist_progress(dest, sidecar, c);
        return AttemptError::cancelled();
      }
      // When hashing, the bytes are received straight into the hasher's slot and written to disk
      // from there, without a copy. next may wait here for the hashing thread.
      char* chunk = hashing ? hasher.next(kCopyBuffer) : buf.data();
      auto r = resp.read(chunk, kCopyBuffer);
      if (r.error) {
        if (r.error->interrupted) {
          (void)persist_progress(dest, sidecar, c);
          return AttemptError::cancelled();
        }
        auto e = classify_io_error("Read error", 0, r.error->message);
        if (r.error->timed_out && c > n) {
          // The bytes are written and good; record them, so that an attempt
          // spared for its progress always moves the resume point forward
          // (a server that sends a little and then stalls must not make the
          // next attempt fetch the same bytes again, for ever).
          if (auto w = persist_progress(dest, sidecar, c); !w) return AttemptError::fatal(w.error());
          e.timed_out_with_progress = true;
        }
        return e;
      }
      if (r.bytes == 0) break;
      int werr = 0;
      // Written before it is hashed or counted, so c covers only bytes that are in the file.
      if (!write_all(fd, chunk, r.bytes, werr)) return classify_io_error("Write error", werr, std::strerror(werr));
      if (hashing) hasher.commit(r.bytes);
      c += r.bytes;
      now = clock.now();
      if (now - sidecar_timer >= kSidecarInterval) {
        sidecar.downloaded_bytes = c;
        sidecar.updated_at = now_iso8601_utc();
        if (auto w = write_sidecar_atomic(dest, sidecar); !w) return AttemptError::fatal(w.error());
        sidecar_timer = now;
      }
      if (now - tracker.last_report >= kReportInterval) tracker.emit(c, now);
    }

    if (auto w = persist_progress(dest, sidecar, c); !w) return AttemptError::fatal(w.error());
    tracker.final_emit(c);
    if (c == spec.expected_size) {
      if (hashing) digest.sha256 = hasher.finish();
      return std::nullopt;
    }
    // A body that ended short or ran long is deleted together with its sidecar, and the attempt
    // fails for good, so a later download begins at byte 0.
    cleanup_partial(dest);
    return AttemptError::fatal(fmt::format("Downloaded model size mismatch for '{}': expected {} bytes, got {} bytes.",
                                           spec.model_id, spec.expected_size, c));
  }
}

}  // namespace quor::model_files
