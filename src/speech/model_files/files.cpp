/*
 * Lists, deletes and obtains the models kept in the cache folder. A catalogue model is a single
 * file with a checksum marker beside it; the Parakeet id is handed to functions that an installer
 * registers, kept in g_hooks under g_hooks_mu and copied out before use. A load goes through
 * ensure_model_files, which accepts a cached file of the exact catalogue size and otherwise runs
 * download_model on the same path. Deletion also clears the marker and whatever an interrupted
 * download left behind.
 */
#include "speech/model_files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "speech/model_files/catalogue.h"

namespace quor::model_files {

namespace fs = std::filesystem;

namespace {

std::mutex g_hooks_mu;
ParakeetHooks g_hooks;

// Returns a copy so that the hooks run with the mutex released; an installer may work for long and
// must not hold up set_parakeet_hooks.
ParakeetHooks hooks() {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  return g_hooks;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// An absent or unreadable marker counts as no match. Trimming removes the newline that
// write_checksum_marker appends, so the rest must equal the digest exactly, letter case included.
bool marker_matches(const fs::path& model, std::string_view digest) {
  std::ifstream in(checksum_marker_path(model), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return trim(ss.str()) == digest;
}

void remove_model_and_marker(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(checksum_marker_path(p), ec);
}

}  // namespace

void set_parakeet_hooks(ParakeetHooks h) {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  g_hooks = std::move(h);
}

fs::path model_cache_dir() {
  // Start-up refuses to run without a home, so the cache root exists here.
  return paths::cache_root() / "quor" / "models";
}

// Catalogue file names must differ before the extension, or two models would share one marker.
fs::path checksum_marker_path(const fs::path& model_path) {
  fs::path p = model_path;
  p.replace_extension("sha256");
  return p;
}

Result<void> write_checksum_marker(const fs::path& model_path, const std::string& digest) {
  auto r = quor::fs::write_atomic(checksum_marker_path(model_path), digest + "\n");
  if (!r) return errf("Failed to persist model checksum marker: {}", r.error());
  return ok();
}

std::vector<InstallState> model_install_state() {
  std::vector<InstallState> out;
  auto dir = model_cache_dir();
  for (const auto& m : catalogue()) {
    std::error_code ec;
    // Installed means only that the file exists; its size and marker are first looked at in
    // ensure_model_files.
    out.push_back({std::string(m.id), fs::exists(dir / m.file_name, ec), m.size});
  }
  auto h = hooks();
  // Without a registered installer, Parakeet is listed as not installed.
  bool parakeet = h.installed_dir && h.installed_dir().has_value();
  out.push_back({std::string(kParakeetId), parakeet, kParakeetSize});
  return out;
}

Result<void> delete_model(std::string_view id) {
  if (id == kParakeetId) {
    auto h = hooks();
    return h.remove ? h.remove() : ok();
  }
  const ModelInfo* m = find_model(id);
  if (!m) return errf("Unknown model: {}", id);
  auto p = model_cache_dir() / m->file_name;
  std::error_code ec;
  // A model that is not on disk is no error: the marker and the partial download are still
  // cleared. If unlink fails, the function returns before touching them.
  if (fs::exists(p, ec)) {
    if (::unlink(p.c_str()) != 0) return errf("Failed to delete model file '{}': {}", p.string(), std::strerror(errno));
  }
  fs::remove(checksum_marker_path(p), ec);
  return remove_download_artifacts(p);
}

Result<ModelFilesLocation> ensure_model_files(std::string_view id, const ProgressFn& progress,
                                              const CancelToken& cancel) {
  ModelFilesLocation location;
  if (id == kParakeetId) {
    auto h = hooks();
    if (!h.ensure_dir) return errf("Unknown model: {}", id);
    auto dir = h.ensure_dir(progress, cancel);
    if (!dir) return err(dir.error());
    location = {ModelFilesLocation::Kind::Parakeet, *dir};
  } else {
    const ModelInfo* m = find_model(id);
    if (!m) return errf("Unknown model: {}", id);
    if (progress) progress(LoadProgress{LoadProgress::Kind::CheckingCache, std::string(id), 0, 0, std::nullopt, std::nullopt});
    auto dir = model_cache_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errf("Cannot create cache dir: {}", ec.message());
    auto p = dir / m->file_name;
    bool ready = false;
    if (fs::exists(p, ec)) {
      struct stat st {};
      bool marker = marker_matches(p, m->sha256);
      if (::stat(p.c_str(), &st) != 0) {
        spdlog::warn("[transcriber] Cannot stat cached model '{}': {}", id, std::strerror(errno));
        remove_model_and_marker(p);
      } else if (static_cast<std::uint64_t>(st.st_size) == m->size) {
        // A trusted marker or the exact size: no hashing of a large file here.
        if (!marker) (void)write_checksum_marker(p, std::string(m->sha256));
        ready = true;
      } else {
        // Also with a matching marker: a file of the wrong size can never
        // load, and while it is selected it could not be deleted either.
        spdlog::warn("[transcriber] Cached model '{}' has wrong size (expected {}, got {}), re-downloading.", id,
                     m->size, static_cast<std::uint64_t>(st.st_size));
        remove_model_and_marker(p);
      }
    }
    if (!ready) {
      DownloadSpec spec{model_url(*m), p, std::string(m->sha256), std::string(id), m->size, true};
      QUOR_TRY(download_model(spec, progress, cancel));
    }
    location = {ModelFilesLocation::Kind::Whisper, p};
  }
  // Checked even when the file was already there, so a load cancelled meanwhile does not go on to
  // report FilesReady. The files stay in the cache for the next load.
  if (cancel.cancelled()) return err(kCancelledText);
  if (progress) progress(LoadProgress{LoadProgress::Kind::FilesReady, std::string(id), 0, 0, std::nullopt, std::nullopt});
  return location;
}

}  // namespace quor::model_files
