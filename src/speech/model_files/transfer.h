#pragma once
// The network side of a download: the range probe, one transfer attempt and
// the classification of failures into retryable, cancelled and fatal.
#include <cstdint>
#include <optional>
#include <string>

#include "core/http/http.h"
#include "core/util/result.h"
#include "speech/model_files/download.h"
#include "speech/model_files/sha256.h"

namespace quor::model_files {

struct AttemptError {
  enum class Kind { Retryable, Cancelled, Fatal };
  Kind kind = Kind::Fatal;
  std::optional<std::uint64_t> retry_after_ms;
  std::string message;
  // A transfer that hit its overall time-out after it had written new bytes.
  bool timed_out_with_progress = false;

  static AttemptError retryable(std::string m, std::optional<std::uint64_t> delay = std::nullopt) {
    return {Kind::Retryable, delay, std::move(m), false};
  }
  static AttemptError fatal(std::string m) { return {Kind::Fatal, std::nullopt, std::move(m), false}; }
  static AttemptError cancelled() { return {Kind::Cancelled, std::nullopt, {}, false}; }
};

inline constexpr const char* kRangeNotSatisfiable = "range_not_satisfiable";

// Whether the server honours byte ranges for the URL (one GET, body unread).
// Errors: "range_not_satisfiable", the classified request error, or
// "Unexpected HTTP status {} during Range probe".
Result<bool> probe_range_support(const std::string& url, std::uint64_t offset, const CancelToken& cancel);

// What a transfer attempt leaves behind for the final verification: the
// SHA-256 of the partial file when it was hashed completely while written.
struct AttemptDigest {
  std::optional<std::string> sha256;
};

std::optional<AttemptError> run_download_attempt(const DownloadSpec& spec, DownloadSidecar& sidecar,
                                                 const ProgressFn& progress, const CancelToken& cancel,
                                                 AttemptDigest& digest);

// Disk-full errors (ENOSPC, EDQUOT, or a text saying "no space left") are
// fatal, every other file error retryable; message "{context}: {error}".
AttemptError classify_io_error(const std::string& context, int os_errno, const std::string& error_text);
AttemptError classify_transport_error(const http::TransportError& e);
// A response that is not a success (400 and above, or a status the transfer
// cannot use); reads (part of) the body for the
// statuses whose message carries it.
AttemptError classify_status(http::Response& response);

// The first byte a "Content-Range: bytes <start>-<end>/<total>" answers.
std::optional<std::uint64_t> content_range_start(const std::string& value);
// "Retry-After" in whole seconds ("+" allowed), as milliseconds capped at 30 s.
std::optional<std::uint64_t> parse_retry_after(const std::string& value);
// A response body fit for a status text: valid UTF-8, no control characters,
// at most 200 bytes (cut on a character boundary, "..." appended when cut).
std::string sanitize_body(const std::string& body);

}  // namespace quor::model_files
