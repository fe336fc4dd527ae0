/*
 * Replaces files so that a crash leaves either the old or the new content. Both writers go through
 * write_temporary, which puts the synced bytes beside the target, then rename that temporary into
 * place and sync the folder. Temporary names carry the writer's pid, which lets the cleanup
 * functions tell leftovers of dead processes from files still being written. Reading and setting
 * aside unparsable files complete what a store needs to load.
 */
#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/util/clock.h"
#include "core/util/ids.h"

namespace quor::fs {

namespace {
// Reads errno, so it has to run before close, unlink or any other call that may change it.
std::string os_error(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked: if 4 of 10 go out, p moves on by 4 and the loop
    // continues with the remaining 6.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

Result<void> create_private_directories(const std::filesystem::path& dir) {
  // Only the folders made here get the mode; existing ones stay as the user has them.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // Walks down from the root, so for "/a/b" it tries "/", "/a" and "/a/b" in turn; a folder
    // already there answers EEXIST.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errf("create folder {}: {}", built.string(), std::strerror(errno));
  }
  std::error_code ec;
  // EEXIST is also the answer when a plain file has the name, so the final path is checked to be a
  // folder.
  if (!std::filesystem::is_directory(dir, ec)) return errf("create folder {}: not a folder", dir.string());
  return ok();
}

Result<void> make_private_directory(const std::filesystem::path& dir) {
  QUOR_TRY(create_private_directories(dir));
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails the folder test below and its target
  // keeps its mode.
  if (::lstat(dir.c_str(), &st) != 0) return errf("stat folder {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return ok();
  // The mask keeps the owner's bits and drops the rest: 0755 becomes 0700, and 0550 becomes 0500.
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return errf("restrict folder {}: {}", dir.string(), std::strerror(errno));
  return ok();
}

namespace {
// The bytes in a durable temporary beside `path` (in a folder made if
// missing); its path.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& dir, const std::filesystem::path& path,
                                              std::string_view bytes) {
  QUOR_TRY(create_private_directories(dir));
  // In the target's folder because rename cannot cross file systems. Pid and counter keep
  // concurrent writers apart, as in ".a.json.tmp-4321-7"; remove_stale_temporaries relies on this
  // form.
  auto tmp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), ids::next_counter());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error("open temporary file"));
  // A leftover of an earlier writer with the same name may carry a wider mode.
  if (::fchmod(fd, 0600) != 0) {
    auto e = os_error("chmod temporary file");
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(e);
  }
  if (!write_all(fd, bytes)) {
    auto e = os_error("write");
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(e);
  }
  // The bytes must be on disk before the rename; otherwise a crash could leave the target's name
  // on incomplete content.
  if (::fsync(fd) != 0) {
    auto e = os_error("fsync");
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(e);
  }
  ::close(fd);
  return tmp;
}

// Makes the rename itself durable. Failures are ignored, since the new file is already in place by
// then.
void sync_folder(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  // A bare file name has no parent part, so the current folder is meant.
  if (dir.empty()) dir = ".";
  auto tmp = write_temporary(dir, path, bytes);
  if (!tmp) return err(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    auto e = os_error("rename");
    ::unlink(tmp->c_str());
    return err(e);
  }
  sync_folder(dir);
  return ok();
}

Result<std::filesystem::path> write_atomic_new(const std::filesystem::path& dir, const std::string& name,
                                               std::string_view bytes) {
  const std::filesystem::path first(name);
  // Only the last extension is split off: "a.tar.gz" gives "a.tar" and ".gz", so the second try is
  // "a.tar (1).gz".
  const std::string stem = first.stem().string(), ext = first.extension().string();
  auto tmp = write_temporary(dir, first, bytes);
  if (!tmp) return err(tmp.error());
  // The name is taken only by the rename itself, so a file that appears
  // meanwhile under a free-looking name is not replaced either.
  for (int n = 0; n < kMaxNewNames; ++n) {
    auto target = dir / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(dir);
      return target;
    }
    // Only a taken name leads to the next number; any other error would repeat for each name, so
    // it ends the search.
    if (errno != EEXIST) {
      auto e = os_error("rename");
      ::unlink(tmp->c_str());
      return err(e);
    }
  }
  ::unlink(tmp->c_str());
  return errf("rename: every name up to {} ({}){} is taken", stem, kMaxNewNames - 1, ext);
}

std::size_t remove_stale_temporaries_in(const std::filesystem::path& dir, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec), end;
       !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    // "<prefix><pid>-<rest>"
    auto rest = name.substr(prefix.size());
    // With the prefix ".a.json.tmp-", the name ".a.json.tmp-4321-7" leaves "4321-7", and the pid
    // is the text before the dash.
    auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string pid_text = rest.substr(0, dash);
    char* end_ptr = nullptr;
    long pid = std::strtol(pid_text.c_str(), &end_ptr, 10);
    // Anything but a positive whole number is skipped. This also matters for kill, where zero and
    // negative values address process groups.
    if (!end_ptr || *end_ptr != '\0' || pid <= 0) continue;
    if (pid == ::getpid()) continue;
    // Signal 0 sends nothing and only tests whether the process exists. ESRCH alone means it is
    // gone; EPERM means it lives under another user, so its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (std::filesystem::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  return remove_stale_temporaries_in(path.parent_path(), fmt::format(".{}.tmp-", path.filename().string()));
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives an empty optional, while an existing empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>{};
    return err(std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = std::string(std::strerror(errno));
      ::close(fd);
      return err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path, std::string_view area) {
  auto aside = path;
  // Appended to the full name, so the file stays in its folder and the rename needs no copy.
  aside += fmt::format(".corrupt-{}", default_clock().unix_millis());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return errf("set aside {}: {}", path.filename().string(), ec.message());
  spdlog::warn("[{}] {} could not be parsed; kept it as {}", area, path.filename().string(),
               aside.filename().string());
  return aside;
}

}  // namespace quor::fs
