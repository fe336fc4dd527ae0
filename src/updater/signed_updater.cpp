/*
 * Fetches the update feed, downloads a newer release's artefact into the work folder, checks its
 * signature and installs it. check() records the release in pending_, download_locked() fetches
 * and verifies it and then sets verified_, and install_locked() needs both, so the calls have to
 * come in that order. mu_ guards this state between threads, while InstallLock excludes other
 * processes that take the same lock. The free functions at the end give the shell its factory and
 * run the recovery at start.
 */
#include "updater/signed_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "updater/signing.h"

namespace quor::updater {

namespace fs = std::filesystem;
using shell::DownloadEvent;

namespace {

constexpr std::chrono::milliseconds kFeedTimeout{30'000};
constexpr std::size_t kFeedLimit = 1 << 20;
// Chunks are gathered into events no more often than this: a page follows a
// percentage, not every read.
constexpr std::chrono::milliseconds kProgressEvery{100};

fs::path artefact_path(const InstallLayout& l) { return l.work() / "artefact"; }

// The time-out is told apart first, so a server that accepted the connection but was too slow is
// not reported as unreachable. `what` names the request in both messages.
Error transport_error(const http::TransportError& e, std::string_view what) {
  if (e.timed_out) return errf("the {} timed out: {}", what, e.message);
  return errf("could not connect to the update server ({}): {}", what, e.message);
}

}  // namespace

SignedUpdater::SignedUpdater(shell::UpdaterConfig config, shell::SemVer current, fs::path executable,
                             http::Agent& agent)
    : config_(std::move(config)), current_(std::move(current)), layout_(layout_of(executable)), agent_(agent) {}

Result<std::optional<shell::UpdateInfo>> SignedUpdater::check() {
  // A missing or malformed key ends the check before any request is made, since no download could
  // be verified without it.
  QUOR_TRY(parse_public_key(config_.pubkey));
  if (config_.endpoints.empty()) return err("could not fetch a valid release: no update feed is configured");
  // Endpoints are tried in order, and the first one that yields a parsed release decides the
  // result, even when that release is not newer. If all of them fail, the caller gets the error of
  // the last one.
  Error last = err("could not fetch a valid release");
  for (const auto& url : config_.endpoints) {
    http::Request req;
    req.url = url;
    req.timeout = kFeedTimeout;
    req.headers = {{"Accept", "application/json"}};
    auto got = agent_.fetch(req, kFeedLimit);
    if (!got.ok()) {
      last = transport_error(got.error, "update feed request");
      continue;
    }
    if (got.reply->status >= 400) {
      last = errf("could not fetch a valid release: the update feed answered status {}", got.reply->status);
      continue;
    }
    auto release = parse_feed(got.reply->body, platform_key());
    if (!release) {
      last = std::move(release).take_error();
      continue;
    }
    // Taken only once the reply is parsed, so a slow feed does not hold up the other methods. A
    // running download or install keeps mu_ for its whole length, and this line waits for it.
    std::lock_guard lk(mu_);
    // An equal or older version is a success with an empty optional: if 1.2.0 runs and the feed
    // offers 1.2.0, pending_ is dropped. The dereference relies on parse_feed returning only
    // versions that parse_version accepts.
    if (compare_versions(*parse_version(release->version), current_) <= 0) {
      pending_.reset();
      verified_ = false;
      return std::optional<shell::UpdateInfo>();
    }
    // A repeated check that finds the same release keeps verified_, so an artefact already
    // downloaded can still be installed. If the version, address or signature differs, the file on
    // disk belongs to another release.
    if (!pending_ || pending_->version != release->version || pending_->url != release->url ||
        pending_->signature != release->signature)
      verified_ = false;
    pending_ = *release;
    return std::optional<shell::UpdateInfo>(shell::UpdateInfo{release->version, release->notes, release->pub_date});
  }
  return last;
}

// The caller holds mu_ and the InstallLock and has created the work folder. verified_ ends up true
// only when the whole transfer and the signature check succeeded.
Result<void> SignedUpdater::download_locked(const shell::DownloadEvents& events) {
  if (!pending_) return err("there is no update to download: check for updates first");
  // Cleared before the open below truncates the old artefact, so a failure part-way cannot leave
  // install_locked() accepting a partial file.
  verified_ = false;
  const Release release = *pending_;
  auto key = parse_public_key(config_.pubkey);
  if (!key) return std::move(key).take_error();

  const fs::path out_path = artefact_path(layout_);
  // O_TRUNC discards what an earlier attempt left, and O_NOFOLLOW makes the open fail if the name
  // is a symbolic link, so the data cannot land in the link's target.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errf("Cannot download the update: cannot create '{}': {}", out_path.string(), std::strerror(errno));
  // Removes the partial file on failure. Callers build the error before the call, so errno is read
  // before close and unlink can change it.
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(out_path.c_str());
    return e;
  };

  http::Request req;
  req.url = release.url;
  auto sent = agent_.send(req);
  if (!sent.ok()) return fail(transport_error(sent.error, "update download"));
  auto& resp = *sent.response;
  if (resp.failed()) return fail(errf("Cannot download the update: the server answered status {}", resp.status()));

  DownloadEvent started;
  if (auto len = resp.header("content-length")) {
    // A length that does not parse is no reason to stop: content_length keeps its default and the
    // download goes on.
    try {
      started.content_length = std::stoull(*len);
    } catch (...) {
    }
  }
  if (events) events(started);
  std::vector<char> buf(1 << 16);
  // Bytes written since the last Progress event. Events carry this increment, not a running total.
  std::uint64_t unsent = 0;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    auto r = resp.read(buf.data(), buf.size());
    if (r.error) return fail(transport_error(*r.error, "update download"));
    if (r.bytes == 0) break;
    // write() may take less than it was given: if 40,000 of 65,536 bytes are written, the next
    // pass sends the other 25,536. After EINTR the same range is tried again.
    for (std::size_t off = 0; off < r.bytes;) {
      ssize_t n = ::write(fd, buf.data() + off, r.bytes - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errf("Cannot download the update: cannot write it: {}", std::strerror(errno)));
      }
      off += static_cast<std::size_t>(n);
    }
    unsent += r.bytes;
    if (auto now = std::chrono::steady_clock::now(); now - last >= kProgressEvery) {
      if (events) events(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, unsent});
      unsent = 0;
      last = now;
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return fail(errf("Cannot download the update: cannot write it: {}", std::strerror(errno)));
  }
  fd = -1;
  // Reports the bytes of the last, unfinished interval, so the increments add up to everything
  // received. Finished follows before the signature is checked, so a listener can see it and the
  // call can still fail.
  if (unsent && events) events(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, unsent});
  if (events) events(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Nothing of the file is read as an archive before this.
  if (auto v = verify_file(out_path, release.signature, *key); !v) {
    ::unlink(out_path.c_str());
    return errf("signature verification failed: {}", v.error());
  }
  verified_ = true;
  return ok();
}

Result<void> SignedUpdater::install_locked() {
  if (!pending_ || !verified_) return err("there is no verified update to install: download it first");
  // Cleared up front because the artefact is deleted below whether or not staging works. After a
  // failure pending_ remains, so download() can be called again without a new check.
  verified_ = false;
  // The result is held back until the artefact is unlinked, so a failed staging does not leave it
  // behind.
  auto staged = stage(layout_, artefact_path(layout_));
  ::unlink(artefact_path(layout_).c_str());
  QUOR_TRY(staged);
  QUOR_TRY(swap_in(layout_));
  spdlog::info("[updater] installed version {}", pending_->version);
  pending_.reset();
  return ok();
}

Result<void> SignedUpdater::download(const shell::DownloadEvents& events) {
  std::lock_guard lk(mu_);
  QUOR_TRY(prepare_work_folder(layout_));
  auto lock = InstallLock::acquire(layout_, true);
  if (!lock) return std::move(lock).take_error();
  return download_locked(events);
}

Result<void> SignedUpdater::install() {
  std::lock_guard lk(mu_);
  QUOR_TRY(prepare_work_folder(layout_));
  auto lock = InstallLock::acquire(layout_, true);
  if (!lock) return std::move(lock).take_error();
  return install_locked();
}

// Uses the _locked methods because mu_ is not recursive; calling download() from here would
// deadlock. One InstallLock covers both steps.
Result<void> SignedUpdater::download_and_install(const shell::DownloadEvents& events) {
  std::lock_guard lk(mu_);
  QUOR_TRY(prepare_work_folder(layout_));
  auto lock = InstallLock::acquire(layout_, true);
  if (!lock) return std::move(lock).take_error();
  QUOR_TRY(download_locked(events));
  return install_locked();
}

// Read once and cached, because after a swap the link would name the file where it was moved to,
// not the installed path. The first call therefore has to come before any swap. An unreadable link
// gives an empty path.
const fs::path& running_executable() {
  static const fs::path exe = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

shell::UpdaterFactory make_updater_factory() {
  return [](const shell::UpdaterConfig& config, const shell::SemVer& current) -> std::unique_ptr<shell::Updater> {
    return std::make_unique<SignedUpdater>(config, current, running_executable(), http::download_agent());
  };
}

void recover_interrupted_update() {
  const auto& exe = running_executable();
  if (!exe.empty()) recover(layout_of(exe));
}

}  // namespace quor::updater
