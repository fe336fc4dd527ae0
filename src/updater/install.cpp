/*
 * Replaces an installation in place so that an interrupted update can be finished or undone. The
 * work folder must be prepared before the lock is taken, because the lock file lives in it; stage
 * then unpacks the archive, and swap_in trades each top-level entry with the installed one. A
 * journal written before the first trade records the device and inode of each new entry. Renames
 * keep those numbers, so undo and recover can tell by them which entries have already moved.
 */
#include "updater/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/json.h"
#include "speech/archive/unpack.h"

namespace quor::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWorkName = ".update";

struct Entry {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Compares identity and not content. lstat looks at a symbolic link itself, so a link pointing at
// the right file does not match.
bool same_node(const fs::path& p, const Entry& e) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) {
  // The error code overload keeps a failed removal from throwing; a path that does not exist is no
  // error.
  std::error_code ec;
  fs::remove_all(p, ec);
}

Error unwritable(const InstallLayout& layout) {
  return errf(
      "Cannot install the update: this user cannot write to the installation folder '{}'. Install it as the user "
      "who owns that folder, or reinstall the application in a folder you own.",
      layout.root.string());
}

// A read-only file system counts too, so it gives the same advice as a folder owned by someone
// else.
bool permission_error(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Exchanges the staged entry with the installed one, or moves it in when
// nothing is installed under that name.
int exchange_entry(const InstallLayout& layout, const std::string& name) {
  const fs::path from = layout.staging() / name, to = layout.root / name;
  // The exchange is atomic, so the name exists at the root throughout, and the old entry ends up
  // in staging under the same name, where undo looks for it. Both paths must be on one file
  // system.
  if (exists_no_follow(to)) return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// Flushes the renames in this folder to disk, as far as possible: a failure is ignored.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Puts back every entry that was exchanged: where the old one waits in the
// staging folder they trade places again, a new-only entry goes back there.
void undo(const InstallLayout& layout, const std::vector<Entry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const fs::path installed = layout.root / it->name, staged = layout.staging() / it->name;
    // An entry that was not exchanged still has the old node at the root and is skipped. If "lib"
    // was traded and the executable was not, only "lib" goes back, so the whole list can be passed
    // after a failure at any step.
    if (!same_node(installed, *it)) continue;
    int r = exists_no_follow(staged)
                ? ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE)
                : ::renameat2(AT_FDCWD, installed.c_str(), AT_FDCWD, staged.c_str(), RENAME_NOREPLACE);
    if (r != 0) spdlog::error("[updater] could not put back '{}': {}", it->name, std::strerror(errno));
  }
  sync_folder(layout.root);
}

Result<std::vector<Entry>> read_journal(const InstallLayout& layout) {
  auto text = ::quor::fs::read_file(layout.journal());
  if (!text) return std::move(text).take_error();
  // No journal means that no exchange was pending, which differs from a damaged one: recover then
  // simply clears the leftovers.
  if (!text.value()) return std::vector<Entry>{};
  auto doc = json::Json::parse(**text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array())
    return err("the update journal is damaged");
  std::vector<Entry> out;
  for (const auto& e : doc["entries"]) {
    if (!e.is_object() || !e.value("name", json::Json()).is_string()) return err("the update journal is damaged");
    out.push_back(Entry{e["name"].get<std::string>(), e.value<dev_t>("dev", 0), e.value<ino_t>("ino", 0)});
  }
  return out;
}

}  // namespace

InstallLayout layout_of(const fs::path& executable) {
  return InstallLayout{executable.parent_path(), executable.filename().string()};
}

Result<InstallLock> InstallLock::acquire(const InstallLayout& layout, bool wait) {
  // O_CREAT makes the file but not its folder, so the work folder must exist already. O_CLOEXEC
  // keeps a program started meanwhile from inheriting the descriptor and holding the lock.
  int fd = ::open((layout.work() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (permission_error(errno)) return unwritable(layout);
    return errf("Cannot install the update: cannot open its lock: {}", std::strerror(errno));
  }
  int r;
  // A signal can interrupt the wait, so the call is repeated. Without wait, LOCK_NB makes a held
  // lock fail at once.
  while ((r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    ::close(fd);
    return err("Cannot install the update: another update of this installation is running");
  }
  return InstallLock(fd);
}

InstallLock::~InstallLock() {
  // Closing the descriptor releases the lock. The lock file stays, since deleting it could let two
  // processes lock different files under one name.
  if (fd_ >= 0) ::close(fd_);
}

Result<void> prepare_work_folder(const InstallLayout& layout) {
  const fs::path work = layout.work();
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the work folder is refused even
  // when it points to a folder.
  if (::lstat(work.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errf("Cannot install the update: '{}' is not a folder", work.string());
  } else if (::mkdir(work.c_str(), 0755) != 0) {
    if (permission_error(errno)) return unwritable(layout);
    return errf("Cannot install the update: cannot create '{}': {}", work.string(), std::strerror(errno));
  }
  // Root passes every permission check, a read-only file system does not:
  // the question is answered by trying.
  const fs::path probe = work / ".probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (permission_error(errno)) return unwritable(layout);
    return errf("Cannot install the update: cannot write to '{}': {}", work.string(), std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  // The probe only tested the work folder; the exchanges also rename entries directly in the root.
  if (::access(layout.root.c_str(), W_OK) != 0) return unwritable(layout);
  return ok();
}

Result<void> stage(const InstallLayout& layout, const fs::path& artefact) {
  // Leftovers of an earlier attempt would otherwise be listed by swap_in and installed with the
  // new files.
  remove_quietly(layout.staging());
  if (::mkdir(layout.staging().c_str(), 0755) != 0)
    return errf("Cannot install the update: cannot create the staging folder: {}", std::strerror(errno));
  auto unpacked = archive::unpack(artefact, layout.staging());
  if (!unpacked) {
    remove_quietly(layout.staging());
    return errf("Cannot install the update: the archive is refused: {}", unpacked.error());
  }
  struct stat st {};
  const fs::path exe = layout.staging() / layout.executable;
  // The executable must be a regular file that its owner may run; a symbolic link of that name
  // fails the test.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    remove_quietly(layout.staging());
    return errf("Cannot install the update: the archive holds no executable '{}'", layout.executable);
  }
  // swap_in moves each top-level entry to the root under its own name, so the updater's own folder
  // name is kept out of the archive.
  if (exists_no_follow(layout.staging() / kWorkName)) {
    remove_quietly(layout.staging());
    return errf("Cannot install the update: the archive holds an entry named '{}'", kWorkName);
  }
  return ok();
}

Result<void> swap_in(const InstallLayout& layout, const SwapHooks& hooks) {
  std::vector<Entry> entries;
  std::error_code ec;
  // Only the top level is listed, since a folder moves with everything in it. If the listing
  // cannot be opened, the loop is skipped and the check below reports it.
  for (const auto& d : fs::directory_iterator(layout.staging(), ec)) {
    struct stat st {};
    if (::lstat(d.path().c_str(), &st) != 0) return errf("Cannot install the update: {}", std::strerror(errno));
    entries.push_back(Entry{d.path().filename().string(), st.st_dev, st.st_ino});
  }
  if (ec) return errf("Cannot install the update: cannot list the staging folder: {}", ec.message());
  // The executable goes last: its exchange is the moment the new version is in.
  std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) { return e.name != layout.executable; });
  // A folder moved to another parent needs write access to itself too.
  for (const auto& e : entries) {
    // Done for every entry before the journal is written, so a refusal here leaves the
    // installation untouched.
    const fs::path installed = layout.root / e.name;
    struct stat st {};
    if (::lstat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(installed.c_str(), W_OK) != 0)
      return unwritable(layout);
  }

  json::Json doc{{"entries", json::Json::array()}};
  for (const auto& e : entries) doc["entries"].push_back({{"name", e.name}, {"dev", e.dev}, {"ino", e.ino}});
  // Must be on disk before the first exchange: without it, a process that ended midway would leave
  // mixed versions and no record of what to put back.
  if (auto w = ::quor::fs::write_atomic(layout.journal(), doc.dump()); !w)
    return errf("Cannot install the update: cannot write its journal: {}", w.error());

  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The hook gets the index of the coming step, and its error takes the same way back as a
    // failed exchange. With three entries it sees 0, 1 and 2, then 3 after the last exchange,
    // where its result is ignored.
    Result<void> step = hooks.before_step ? hooks.before_step(i) : ok();
    if (step && exchange_entry(layout, entries[i].name) != 0) {
      // Saved at once, because building the error may call functions that change errno.
      int e = errno;
      step = permission_error(e) ? Result<void>(unwritable(layout))
                                 : errf("Cannot install the update: cannot replace '{}': {}", entries[i].name,
                                        std::strerror(e));
    }
    if (!step) {
      // Runs before staging is removed, since the old entries wait there.
      undo(layout, entries);
      ::unlink(layout.journal().c_str());
      remove_quietly(layout.staging());
      return step;
    }
  }
  sync_folder(layout.root);
  // From here the new version is installed; what is left is the old files.
  if (hooks.before_step) (void)hooks.before_step(entries.size());
  ::unlink(layout.journal().c_str());
  remove_quietly(layout.staging());
  return ok();
}

void recover(const InstallLayout& layout) {
  if (!exists_no_follow(layout.work())) return;
  // Does not wait: a held lock means a live update that still needs its journal and staged files.
  // Once taken, the lock is held until this function returns.
  auto lock = InstallLock::acquire(layout, false);
  if (!lock) return;
  auto entries = read_journal(layout);
  if (!entries) {
    spdlog::error("[updater] {}; the staged files are left in '{}'", entries.error(), layout.work().string());
    // Staging may hold the only copy of the old files, so nothing is deleted when the journal
    // cannot be read.
    return;
  }
  if (!entries->empty()) {
    const auto exe = std::find_if(entries->begin(), entries->end(),
                                  [&](const Entry& e) { return e.name == layout.executable; });
    // The executable is exchanged last, so finding its journalled node at the root proves that the
    // other entries are in too. If the journal names inode 72 and the root still has 60, the
    // update stopped earlier and is undone.
    if (exe != entries->end() && same_node(layout.root / layout.executable, *exe)) {
      spdlog::info("[updater] finishing the update an ended process installed");
    } else {
      spdlog::warn("[updater] undoing an update that an ended process left half installed");
      undo(layout, *entries);
    }
    ::unlink(layout.journal().c_str());
  }
  remove_quietly(layout.staging());
  remove_quietly(layout.work() / "artefact");
}

}  // namespace quor::updater
