#pragma once
// Resumable, verified download of one large file into the model cache.
//
// Bytes received so far live in "<dest>.tmp", the bookkeeping in the JSON
// sidecar "<dest>.download.json"; the destination itself appears only by
// renaming a partial file whose size and SHA-256 were verified, so a crash or
// kill at any moment never leaves an unverified file under the final name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace quor::model_files {

// The load's cancellation token: the generation the load reserved; the load
// is cancelled once the shared generation no longer equals it.
struct CancelToken {
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::uint64_t reserved = 0;
  bool cancelled() const { return generation && generation->load(std::memory_order_seq_cst) != reserved; }
};

struct LoadProgress {
  enum class Kind { CheckingCache, DownloadStarted, Downloading, FilesReady };
  Kind kind = Kind::CheckingCache;
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> bytes_per_sec;
  std::optional<std::uint64_t> eta_seconds;
};
using ProgressFn = std::function<void(const LoadProgress&)>;

struct DownloadSpec {
  std::string url;
  std::filesystem::path destination;
  std::string expected_sha256;
  std::string model_id;
  std::uint64_t expected_size = 0;
  bool write_checksum_marker = false;
};

struct DownloadSidecar {
  std::uint32_t version = 1;
  std::string url;
  std::string dest_filename;
  std::string model_id;
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  std::uint64_t downloaded_bytes = 0;
  bool supports_range = false;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> last_error;
};

inline constexpr const char* kCancelledText = "Model load cancelled";
inline std::string cooperative_cancel_error() { return kCancelledText; }

std::filesystem::path tmp_path(const std::filesystem::path& dest);
std::filesystem::path sidecar_path(const std::filesystem::path& dest);
std::filesystem::path sidecar_partial_path(const std::filesystem::path& dest);

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the Unix epoch (0 before it).
std::string iso8601_utc(std::int64_t unix_seconds);
std::string now_iso8601_utc();

DownloadSidecar fresh_sidecar(const DownloadSpec& spec);
std::string serialize_sidecar(const DownloadSidecar& s);
// Parses a sidecar; the error text says why it is corrupt.
Result<DownloadSidecar> parse_sidecar(const std::string& text);
Result<void> write_sidecar_atomic(const std::filesystem::path& dest, const DownloadSidecar& s);
Result<void> persist_progress(const std::filesystem::path& dest, DownloadSidecar& s, std::uint64_t downloaded);

Result<void> remove_download_artifacts(const std::filesystem::path& dest);
void cleanup_partial(const std::filesystem::path& dest);

// Descriptor of the partial file, opened for appending or created/truncated.
Result<int> open_tmp_for_download(const std::filesystem::path& path, bool append);
Result<void> truncate_tmp(const std::filesystem::path& path, std::uint64_t length);
// Size and SHA-256 of the partial file against the catalogue entry.
Result<void> verify_tmp_integrity(const std::filesystem::path& path, const DownloadSpec& spec);

// Fetches spec.url into spec.destination. Blocks; runs on the load thread.
Result<void> download_model(const DownloadSpec& spec, const ProgressFn& progress, const CancelToken& cancel);

// Overall time-out of the probe and of each transfer attempt (1,200 s);
// replaceable so a stalled transfer can be exercised quickly.
std::chrono::milliseconds request_timeout();
void set_request_timeout(std::chrono::milliseconds timeout);

}  // namespace quor::model_files
