/*
 * Gets the Parakeet model folder into the cache and removes it again. ensure_model_dir() returns
 * an installed folder if there is one; otherwise it reuses an archive whose size and SHA-256
 * match, or downloads one, unpacks it into a scratch folder and renames the result into place.
 * Because the model folder appears by that rename, after its file list was checked, a partly
 * unpacked one is not taken for installed. install_model_files_hooks() makes these steps reachable
 * from the model_files code.
 */
#include "speech/transcriber_parakeet/model_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/util/fd.h"
#include "core/util/log.h"
#include "core/util/utf8.h"
#include "speech/archive/unpack.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"

namespace quor::parakeet {

namespace fs = std::filesystem;
using model_files::CancelToken;
using model_files::LoadProgress;
using model_files::ProgressFn;

namespace {

constexpr const char* kArchiveSha256 = "5793d0fd397c5778d2cf2126994d58e9d56b1be7c04d13c7a15bb1b4eafb16bf";
constexpr std::uint64_t kArchiveSize = 487'170'055;
constexpr const char* kReleasePath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";

std::mutex g_row_mu;
std::optional<ArchiveRow> g_test_row;

fs::path cache() { return model_files::model_cache_dir(); }
fs::path archive_path() { return cache() / kArchiveName; }
// Lies inside the cache folder so that the final rename stays on one filesystem, where it needs no
// copying.
fs::path extraction_dir() { return cache() / (std::string(kModelId) + ".tmpdir"); }

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Installs of one cache folder take turns: the folder's own lock (released by
// the kernel if the process dies) is held from the first destructive step to
// the last, and each such step first checks that this load is still current.
// An older, cancelled load therefore never removes what a newer one made.
class InstallLock {
 public:
  explicit InstallLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.fd >= 0) {
      while (::flock(fd_.fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  Fd fd_;
};

Result<std::string> hash_file(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errf("Failed to read Parakeet archive '{}': {}", path.string(), std::strerror(errno));
  model_files::Sha256 h;
  // Hashing in 64 KiB pieces keeps memory use constant for an archive of several hundred
  // megabytes.
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errf("Failed to hash Parakeet archive '{}': {}", path.string(), std::strerror(errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return h.hex_digest();
}

}  // namespace

ArchiveRow archive_row() {
  std::lock_guard<std::mutex> lk(g_row_mu);
  return g_test_row.value_or(ArchiveRow{kArchiveSha256, kArchiveSize});
}

void set_test_archive_row(ArchiveRow row) {
  std::lock_guard<std::mutex> lk(g_row_mu);
  g_test_row = std::move(row);
}

std::string archive_url() {
  const char* env = std::getenv("QUOR_MODEL_HOST");
  // A set but empty variable counts as unset. Trailing slashes go because kReleasePath starts with
  // one: "host//" becomes "host".
  std::string host = env && *env ? env : QUOR_PARAKEET_HOST_DEFAULT;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + kReleasePath + std::string(kArchiveName);
}

// Lookup errors count as a missing file, since the error_code overloads return false instead of
// throwing.
bool has_required_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const char* name : kRequiredFiles)
    if (!fs::is_regular_file(dir / name, ec)) return false;
  return true;
}

fs::path parakeet_model_dir() { return cache() / kModelId; }

std::optional<fs::path> installed_model_dir() {
  // The second candidate is a folder under the archive's own directory name, placed directly in
  // the cache; the installed name wins when both are complete.
  for (const fs::path& d : {parakeet_model_dir(), cache() / kArchiveDir})
    if (has_required_files(d)) return d;
  return std::nullopt;
}

Result<std::string> required_model_file(const fs::path& dir, const char* name) {
  fs::path p = dir / name;
  const std::string s = p.string();
  if (!utf8::valid(s)) return errf("Path contains invalid UTF-8: '{}'.", utf8::to_valid(s));
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return errf("Missing Parakeet model file '{}'.", s);
  return s;
}

namespace {

Result<void> extract_parakeet_archive(const fs::path& archive_file, const CancelToken& cancel) {
  InstallLock lock(cache());
  // flock can wait as long as another install runs, and this load may be cancelled meanwhile.
  if (cancel.cancelled()) return err(model_files::kCancelledText);
  const fs::path x = extraction_dir();
  // An interrupted run may have left files here, and they could make has_required_files() accept
  // an incomplete unpack.
  remove_all_quietly(x);
  std::error_code ec;
  fs::create_directories(x, ec);
  if (ec) return errf("Cannot create Parakeet extraction dir: {}", ec.message());
  {
    // Opened only to report a missing or unreadable archive with its errno text, before unpack()
    // starts.
    Fd probe(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (probe.fd < 0)
      return errf("Failed to open Parakeet archive '{}': {}", archive_file.string(), std::strerror(errno));
  }
  archive::UnpackOptions opts;
  opts.cancelled = [&cancel] { return cancel.cancelled(); };
  opts.cancelled_text = model_files::kCancelledText;
  auto unpacked = archive::unpack(archive_file, x, opts);
  if (!unpacked.ok()) {
    remove_all_quietly(x);
    // The cancel text is passed on without a prefix, so callers can still recognise it by
    // comparison.
    if (unpacked.error() == model_files::kCancelledText) return err(model_files::kCancelledText);
    return errf("Failed to extract Parakeet archive: {}", unpacked.error());
  }
  if (cancel.cancelled()) {
    remove_all_quietly(x);
    return err(model_files::kCancelledText);
  }
  const fs::path e = x / kArchiveDir;
  // Checked before the old folder is removed, so a bad archive does not cost an existing one.
  if (!has_required_files(e)) {
    remove_all_quietly(x);
    return err("Parakeet archive did not contain the expected model files.");
  }
  const fs::path f = parakeet_model_dir();
  if (cancel.cancelled()) {
    remove_all_quietly(x);
    return err(model_files::kCancelledText);
  }
  // rename() cannot replace a directory that has content, so the old one goes first.
  remove_all_quietly(f);
  fs::rename(e, f, ec);
  if (ec) return errf("Failed to install Parakeet model: {}", ec.message());
  remove_all_quietly(x);
  return ok();
}

}  // namespace

Result<fs::path> ensure_model_dir(std::string_view id, const ProgressFn& progress, const CancelToken& cancel) {
  if (id != kModelId) return errf("Unknown Parakeet model: {}", id);
  if (progress) progress(LoadProgress{LoadProgress::Kind::CheckingCache, std::string(id), 0, 0, std::nullopt, std::nullopt});
  std::error_code ec;
  fs::create_directories(cache(), ec);
  if (ec) return errf("Cannot create model cache dir: {}", ec.message());
  if (auto dir = installed_model_dir()) return *dir;

  const ArchiveRow row = archive_row();
  const fs::path a = archive_path();
  bool usable = false;
  // The size comparison is cheap and spares hashing a cut-off archive: with the built-in row,
  // 487'170'054 bytes are refused without reading any.
  if (fs::is_regular_file(a, ec) && fs::file_size(a, ec) == row.size && !ec) {
    auto digest = hash_file(a);
    if (!digest.ok()) return std::move(digest).take_error();
    usable = *digest == row.sha256;
  }
  if (!usable) {
    fs::remove(a, ec);
    model_files::DownloadSpec spec{archive_url(), a, row.sha256, std::string(kModelId), row.size, false};
    QUOR_TRY(model_files::download_model(spec, progress, cancel));
  }
  if (cancel.cancelled()) return err(model_files::kCancelledText);
  // Nothing here deletes the archive afterwards, so if the model folder is lost the next call can
  // unpack it again.
  QUOR_TRY(extract_parakeet_archive(a, cancel));
  // Looks the folder up again instead of assuming success, with the same test that later loads
  // use.
  if (auto dir = installed_model_dir()) return *dir;
  return err("Extracted Parakeet model is incomplete.");
}

Result<void> delete_model() {
  QUOR_TRY(model_files::remove_download_artifacts(archive_path()));
  for (const fs::path& p : {parakeet_model_dir(), cache() / kArchiveDir, archive_path(), extraction_dir()}) {
    std::error_code ec;
    // symlink_status() looks at the link itself, so a linked model folder loses only the link and
    // its target stays.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      fs::remove_all(p, ec);
    } else if (fs::exists(fs::symlink_status(p, ec))) {
      fs::remove(p, ec);
    }
    if (ec) return errf("Failed to delete '{}': {}", p.string(), ec.message());
  }
  return ok();
}

void install_model_files_hooks() {
  model_files::ParakeetHooks h;
  h.ensure_dir = [](const ProgressFn& progress, const CancelToken& cancel) {
    // kModelId is fixed here, so the unknown-id error cannot come up through this hook.
    return ensure_model_dir(kModelId, progress, cancel);
  };
  h.installed_dir = [] { return installed_model_dir(); };
  h.remove = [] { return delete_model(); };
  model_files::set_parakeet_hooks(std::move(h));
}

}  // namespace quor::parakeet
