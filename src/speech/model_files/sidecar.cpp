// Files of a download in progress: the partial file and its sidecar.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/util/clock.h"
#include "core/util/log.h"
#include "speech/model_files/download.h"
#include "speech/model_files/sha256.h"

namespace quor::model_files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

fs::path tmp_path(const fs::path& dest) { return fs::path(dest.string() + ".tmp"); }
fs::path sidecar_path(const fs::path& dest) { return fs::path(dest.string() + ".download.json"); }
// Lies in the same folder as the sidecar, so the rename in write_sidecar_atomic stays within one
// file system.
fs::path sidecar_partial_path(const fs::path& dest) { return fs::path(dest.string() + ".download.json.partial"); }

// Works with years that begin on 1 March, so the leap day falls at the end of a year and month
// lengths follow one formula. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day
// 1 of month 1; the year 1969 then becomes 1970.
std::string iso8601_utc(std::int64_t secs) {
  if (secs < 0) secs = 0;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // An era is 400 Gregorian years, always 146097 days; z is not negative because earlier times
  // were clamped to 0.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // count into the next year.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, (rem % 3600) / 60, rem % 60);
}

std::string now_iso8601_utc() { return iso8601_utc(default_clock().unix_nanos() / 1'000'000'000); }

// downloaded_bytes stays 0 and supports_range false, so a sidecar made here does not ask for a
// resume. A destination without a file name, such as one ending in a slash, is recorded as
// "model".
DownloadSidecar fresh_sidecar(const DownloadSpec& spec) {
  DownloadSidecar s;
  s.url = spec.url;
  auto name = spec.destination.filename().string();
  s.dest_filename = name.empty() ? "model" : name;
  s.model_id = spec.model_id;
  s.expected_size = spec.expected_size;
  s.expected_sha256 = spec.expected_sha256;
  s.updated_at = now_iso8601_utc();
  s.started_at = s.updated_at;
  return s;
}

std::string serialize_sidecar(const DownloadSidecar& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["url"] = s.url;
  j["dest_filename"] = s.dest_filename;
  j["model_id"] = s.model_id;
  j["expected_size"] = s.expected_size;
  j["expected_sha256"] = s.expected_sha256;
  j["downloaded_bytes"] = s.downloaded_bytes;
  j["supports_range"] = s.supports_range;
  j["updated_at"] = s.updated_at;
  // Absent values leave out their keys, which parse_sidecar reads back as absent.
  if (s.started_at) j["started_at"] = *s.started_at;
  if (s.last_error) j["last_error"] = *s.last_error;
  // The sidecar may carry a server's message: never let bad UTF-8 stop the write.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Checks the known fields strictly but ignores unknown keys. Syntax errors, repeated keys, missing
// fields and wrong types all come back as error text; the version only has to fit 32 bits.
Result<DownloadSidecar> parse_sidecar(const std::string& text) {
  std::set<std::string> seen;
  std::string duplicate;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    // Depth 1 holds the keys of the outermost object. The parser itself accepts a repeated key, so
    // repeats are noted here and the first one is reported after parsing.
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key) {
      auto k = v.get<std::string>();
      if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, cb);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!duplicate.empty()) return errf("duplicate field `{}`", duplicate);
  if (!j.is_object()) return err("invalid type: expected struct DownloadSidecar");
  DownloadSidecar s;
  auto need = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto get_string = [&](const char* key, std::string& out) -> std::optional<std::string> {
    auto* v = need(key);
    if (!v) return fmt::format("missing field `{}`", key);
    if (!v->is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
    out = v->get<std::string>();
    return std::nullopt;
  };
  auto get_u64 = [&](const char* key, std::uint64_t max, std::uint64_t& out) -> std::optional<std::string> {
    auto* v = need(key);
    if (!v) return fmt::format("missing field `{}`", key);
    // 5 passes, while -5, 5.0 and "5" are refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
      return fmt::format("invalid type for `{}`, expected an unsigned integer", key);
    auto n = v->get<std::uint64_t>();
    if (n > max) return fmt::format("invalid value for `{}`", key);
    out = n;
    return std::nullopt;
  };
  auto get_opt = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto* v = need(key);
    // An explicit null is treated like a missing key.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
    out = v->get<std::string>();
    return std::nullopt;
  };
  std::uint64_t version = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // All readers run first, in the order written, since a braced list is evaluated from left to
  // right; the loop then returns the first problem. With url and model_id both missing, the error
  // names url.
  for (auto problem : {get_u64("version", std::numeric_limits<std::uint32_t>::max(), version),
                       get_string("url", s.url), get_string("dest_filename", s.dest_filename),
                       get_string("model_id", s.model_id), get_u64("expected_size", kMax, s.expected_size),
                       get_string("expected_sha256", s.expected_sha256),
                       get_u64("downloaded_bytes", kMax, s.downloaded_bytes), get_string("updated_at", s.updated_at),
                       get_opt("started_at", s.started_at), get_opt("last_error", s.last_error)}) {
    if (problem) return err(*problem);
  }
  auto* range = need("supports_range");
  if (!range) return err("missing field `supports_range`");
  if (!range->is_boolean()) return err("invalid type for `supports_range`, expected a boolean");
  s.supports_range = range->get<bool>();
  // The limit given to get_u64 above makes this narrowing lossless.
  s.version = static_cast<std::uint32_t>(version);
  return s;
}

// Writes the whole text to the .partial file and renames it over the sidecar, so a reader finds
// either the old or the new sidecar, never half of one. After a failed write the old sidecar is
// still in place, and the next call truncates the leftover.
Result<void> write_sidecar_atomic(const fs::path& dest, const DownloadSidecar& s) {
  std::string text;
  try {
    text = serialize_sidecar(s);
  } catch (const std::exception& e) {
    return errf("Failed to serialize download sidecar: {}", e.what());
  }
  auto partial = sidecar_partial_path(dest);
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errf("Failed to write download sidecar temp file: {}", errno_text(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return errf("Failed to write download sidecar temp file: {}", errno_text(e));
    }
    // write may take only part of the text; the loop goes on from there.
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  if (::rename(partial.c_str(), sidecar_path(dest).c_str()) != 0)
    return errf("Failed to atomically persist download sidecar: {}", errno_text(errno));
  return ok();
}

// s is updated in memory even when the write fails.
Result<void> persist_progress(const fs::path& dest, DownloadSidecar& s, std::uint64_t downloaded) {
  s.downloaded_bytes = downloaded;
  s.updated_at = now_iso8601_utc();
  return write_sidecar_atomic(dest, s);
}

// A file that is already gone counts as removed. The partial file goes first; if that fails, the
// sidecar is kept.
Result<void> remove_download_artifacts(const fs::path& dest) {
  auto tmp = tmp_path(dest);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return errf("Failed to remove partial download {}: {}", path_text(tmp), errno_text(errno));
  auto side = sidecar_path(dest);
  if (::unlink(side.c_str()) != 0 && errno != ENOENT)
    return errf("Failed to remove download sidecar {}: {}", path_text(side), errno_text(errno));
  return ok();
}

void cleanup_partial(const fs::path& dest) {
  auto r = remove_download_artifacts(dest);
  if (!r) spdlog::warn("[model_download] Failed to clean partial artifacts for {}: {}", path_text(dest), r.error());
}

// The caller owns the returned descriptor and must close it. With append, O_APPEND puts each write
// at the end of the file, so truncate_tmp has to cut it to the resume offset beforehand.
Result<int> open_tmp_for_download(const fs::path& path, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (append) return errf("Cannot open partial file for append: {}", errno_text(errno));
    return errf("Cannot create partial file: {}", errno_text(errno));
  }
  if (!append) {
    // Truncate only a file that has bytes: truncating (even an empty file)
    // makes ext4 flush the whole file when it is closed, which costs a
    // multi-hundred-megabyte download a pause at its end.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
      int e = errno;
      ::close(fd);
      return errf("Cannot create partial file: {}", errno_text(e));
    }
  }
  return fd;
}

// Opens without O_CREAT, so a missing partial file is an error and not an empty new one.
Result<void> truncate_tmp(const fs::path& path, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errf("cannot open partial file for trim: {}", errno_text(errno));
  int rc = ::ftruncate(fd, static_cast<off_t>(length));
  int e = errno;
  ::close(fd);
  if (rc != 0) return errf("cannot trim partial file: {}", errno_text(e));
  return ok();
}

Result<void> verify_tmp_integrity(const fs::path& path, const DownloadSpec& spec) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("cannot stat partial file: {}", errno_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Compared first, as a wrong size settles the matter without reading a large file.
  if (size != spec.expected_size) return errf("expected {} bytes, got {}", spec.expected_size, size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("cannot open partial file: {}", errno_text(errno));
  Sha256 h;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errf("read error: {}", errno_text(e));
    }
    if (r == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(r));
  }
  ::close(fd);
  // hex_digest gives lowercase digits, so expected_sha256 has to be lowercase too.
  if (h.hex_digest() != spec.expected_sha256) return err("checksum mismatch");
  return ok();
}

}  // namespace quor::model_files
