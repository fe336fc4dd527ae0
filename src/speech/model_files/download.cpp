/*
 * Downloads a model file into a partial file next to a small sidecar record, and resumes from that
 * record on a later call. The state on disk decides whether to start over, resume or only finish;
 * then the server is probed for range support and attempts run until the expected size is reached.
 * Failed attempts are retried with growing pauses, within limits on their number and total wait.
 * The partial file takes the final name only after its size and checksum have been checked.
 */
#include "speech/model_files/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/timing/poll_until.h"
#include "core/util/clock.h"
#include "core/util/log.h"
#include "speech/model_files/files.h"
#include "speech/model_files/transfer.h"

namespace quor::model_files {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAttempts = 5;
// Indexed by failures - 1. Four entries are enough for five attempts, because the fifth failure
// gives up without waiting.
constexpr std::uint64_t kBackoffMs[] = {1'000, 2'000, 4'000, 8'000};
constexpr std::uint64_t kRetryAfterCapMs = 30'000;
constexpr std::uint64_t kBackoffBudgetMs = 120'000;
constexpr auto kBackoffWake = std::chrono::milliseconds(100);

std::atomic<std::int64_t> g_request_timeout_ms{1'200'000};

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Gives no value when the file cannot be examined, which keeps a missing file apart from an empty
// one.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Begins (again) from byte 0 with a fresh sidecar and an empty partial file.
Result<void> start_fresh(const DownloadSpec& spec, DownloadSidecar& sidecar) {
  sidecar = fresh_sidecar(spec);
  auto fd = open_tmp_for_download(tmp_path(spec.destination), false);
  if (!fd) return err(fd.error());
  ::close(*fd);
  return write_sidecar_atomic(spec.destination, sidecar);
}

Result<void> restart(const DownloadSpec& spec, DownloadSidecar& sidecar) {
  cleanup_partial(spec.destination);
  return start_fresh(spec, sidecar);
}

// True when the wait was cut short by a cancellation.
bool sleep_with_cancel(std::uint64_t ms, const CancelToken& cancel) {
  auto r = timing::poll_until(default_clock(), std::chrono::milliseconds(ms), kBackoffWake,
                              [&]() -> std::optional<bool> {
                                if (cancel.cancelled()) return true;
                                return std::nullopt;
                              });
  return r.has_value();
}

// Verifies, renames, removes the sidecar and then writes the optional marker. The rename comes
// after the check so that an unverified file never appears under the final name.
Result<void> finalize_download(const DownloadSpec& spec, const AttemptDigest& digest) {
  const auto& dest = spec.destination;
  auto tmp = tmp_path(dest);
  Result<void> verified = ok();
  // The digest is present only if the attempts in this call produced one. When an earlier call had
  // already fetched everything it is empty, and the file is read back instead.
  if (digest.sha256 && size_of(tmp) == spec.expected_size) {
    // Hashed while it was written: no second pass over a multi-gigabyte file.
    if (*digest.sha256 != spec.expected_sha256) verified = err("checksum mismatch");
  } else {
    verified = verify_tmp_integrity(tmp, spec);
  }
  if (!verified) {
    spdlog::warn("[model_download] Final verification failed for {}: {}", dest.string(), verified.error());
    // Measured before the cleanup, which removes the file the message describes.
    auto measured = size_of(tmp).value_or(0);
    cleanup_partial(dest);
    // The kind of failure is recognised by the word "checksum" in the error text, so the wording
    // used by the verification matters here.
    if (verified.error().find("checksum") != std::string::npos)
      return errf("Downloaded model checksum mismatch for '{}'.", spec.model_id);
    return errf("Downloaded model size mismatch for '{}': expected {} bytes, got {} bytes.", spec.model_id,
                spec.expected_size, measured);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return errf("Rename error: {}", std::strerror(errno));
  auto side = sidecar_path(dest);
  if (::unlink(side.c_str()) != 0 && errno != ENOENT)
    return errf("Failed to remove download sidecar: {}", std::strerror(errno));
  if (spec.write_checksum_marker) QUOR_TRY(write_checksum_marker(dest, spec.expected_sha256));
  return ok();
}

enum class Start { Fresh, Resume, Done, Finalize };

// Reads what an earlier call left on disk and decides how to go on.
Start load_sidecar(const DownloadSpec& spec, DownloadSidecar& sidecar) {
  const auto& dest = spec.destination;
  auto side = sidecar_path(dest);
  auto tmp = tmp_path(dest);
  std::string text;
  {
    FILE* f = std::fopen(side.c_str(), "rb");
    if (!f) {
      if (path_exists(tmp)) cleanup_partial(dest);
      return Start::Fresh;
    }
    char buf[4096];
    size_t r;
    while ((r = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, r);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
      if (path_exists(tmp)) cleanup_partial(dest);
      return Start::Fresh;
    }
  }
  auto parsed = parse_sidecar(text);
  if (!parsed) {
    spdlog::warn("[model_download] Ignoring corrupt sidecar {}: {}", side.string(), parsed.error());
    cleanup_partial(dest);
    return Start::Fresh;
  }
  auto& s = *parsed;
  // A changed URL, checksum or size means the partial bytes may belong to another file, so they
  // are not reused.
  if (s.version != 1 || s.url != spec.url || s.expected_sha256 != spec.expected_sha256 ||
      s.expected_size != spec.expected_size) {
    cleanup_partial(dest);
    return Start::Fresh;
  }
  const auto n = s.downloaded_bytes;
  const auto size = spec.expected_size;
  if (n >= size && path_exists(dest)) {
    cleanup_partial(dest);
    return Start::Done;
  }
  auto have = size_of(tmp);
  if (!have) {
    ::unlink(side.c_str());
    return Start::Fresh;
  }
  // The sidecar's count is what may be kept. With 1000 recorded bytes, a partial file of 800 is
  // discarded, while one of 1500 is cut back to 1000, as the extra bytes were never recorded.
  if (*have < n) {
    cleanup_partial(dest);
    return Start::Fresh;
  }
  if (*have > n) {
    if (auto t = truncate_tmp(tmp, n); !t) {
      spdlog::warn("[model_download] Failed to trim partial {} to {} bytes: {}", tmp.string(), n, t.error());
      cleanup_partial(dest);
      return Start::Fresh;
    }
  }
  sidecar = s;
  if (n < size) return Start::Resume;
  // All bytes are there, but this call did not hash them, so the file is checked before it is
  // passed on for the rename.
  if (auto v = verify_tmp_integrity(tmp, spec); !v) {
    spdlog::warn("[model_download] Incomplete download failed verification for {}: {}", dest.string(), v.error());
    cleanup_partial(dest);
    return Start::Fresh;
  }
  return Start::Finalize;
}

}  // namespace

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(g_request_timeout_ms.load()); }
void set_request_timeout(std::chrono::milliseconds t) { g_request_timeout_ms.store(t.count()); }

Result<void> download_model(const DownloadSpec& spec, const ProgressFn& progress, const CancelToken& cancel) {
  if (cancel.cancelled()) return err(kCancelledText);
  const auto& dest = spec.destination;
  {
    std::error_code ec;
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
    if (ec) return errf("Cannot create cache dir: {}", ec.message());
  }

  DownloadSidecar sidecar;
  AttemptDigest digest;
  switch (load_sidecar(spec, sidecar)) {
    case Start::Done:
      return ok();
    case Start::Finalize:
      return finalize_download(spec, digest);
    case Start::Fresh:
      QUOR_TRY(start_fresh(spec, sidecar));
      break;
    case Start::Resume:
      break;
  }

  if (sidecar.downloaded_bytes >= spec.expected_size && path_exists(dest)) {
    cleanup_partial(dest);
    return ok();
  }
  if (cancel.cancelled()) return err(kCancelledText);

  // Range decision.
  if (sidecar.downloaded_bytes > 0 && !sidecar.supports_range) {
    QUOR_TRY(restart(spec, sidecar));
  } else {
    // Asked even at offset 0, because the answer is stored and decides whether an interrupted
    // transfer can be resumed later.
    auto probe = probe_range_support(spec.url, sidecar.downloaded_bytes, cancel);
    if (probe.ok()) {
      sidecar.supports_range = *probe;
      QUOR_TRY(write_sidecar_atomic(dest, sidecar));
      if (sidecar.downloaded_bytes > 0 && !*probe) QUOR_TRY(restart(spec, sidecar));
    } else if (probe.error() == kRangeNotSatisfiable) {
      QUOR_TRY(restart(spec, sidecar));
    } else {
      return err(probe.error());
    }
  }

  int failures = 0;
  std::uint64_t backoff_total = 0;
  while (sidecar.downloaded_bytes < spec.expected_size) {
    if (cancel.cancelled()) return err(kCancelledText);
    auto failure = run_download_attempt(spec, sidecar, progress, cancel, digest);
    if (!failure) break;
    if (failure->kind == AttemptError::Kind::Cancelled) return err(kCancelledText);
    if (failure->kind == AttemptError::Kind::Fatal) return err(failure->message);

    sidecar.last_error = failure->message;
    sidecar.updated_at = now_iso8601_utc();
    (void)write_sidecar_atomic(dest, sidecar);
    // A slow line that keeps delivering until the per-request limit is not a
    // failing server: resume at once without spending one of the attempts,
    // as long as the bytes are kept (ranges honoured), so this still ends.
    if (failure->timed_out_with_progress && sidecar.supports_range) {
      spdlog::warn("[model_download] Transfer of {} timed out at {} bytes; resuming", spec.model_id,
                   sidecar.downloaded_bytes);
      continue;
    }
    ++failures;
    auto give_up = [&] {
      return errf("Download failed after {} attempts: {}. Check your network connection and try again.", failures,
                  failure->message);
    };
    if (failures > kMaxAttempts - 1 || backoff_total >= kBackoffBudgetMs) return give_up();
    // A wait requested by the server replaces the table but is capped at 30 seconds. Without one,
    // the pauses are 1, 2, 4 and 8 seconds, 15 in total, before the fifth failure gives up.
    std::uint64_t delay = failure->retry_after_ms ? std::min(*failure->retry_after_ms, kRetryAfterCapMs)
                                                  : kBackoffMs[failures - 1];
    // Tested before sleeping, so the total never exceeds the budget. Four capped waits of 30
    // seconds add up to exactly 120 and are still allowed.
    if (backoff_total + delay > kBackoffBudgetMs) return give_up();
    spdlog::warn("[model_download] Retry {}/{} for {} after {}ms: {}", failures, kMaxAttempts, spec.model_id, delay,
                 failure->message);
    if (sleep_with_cancel(delay, cancel)) return err(kCancelledText);
    backoff_total += delay;
  }
  return finalize_download(spec, digest);
}

}  // namespace quor::model_files
