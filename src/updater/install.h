#pragma once
// Installing an update over the running installation. The artefact (a
// compressed tar of the installation folder's files) is unpacked into a
// staging folder beside the executable; then each top-level entry is
// exchanged with the installed one by an atomic rename, the executable last.
// A journal written before the first exchange names the staged entries by
// inode, so a process killed mid-way leaves something the next start
// finishes (the executable was exchanged) or undoes (it was not); a failure
// in the running process undoes the exchanges at once.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "core/util/result.h"

namespace quor::updater {

struct InstallLayout {
  std::filesystem::path root;  // the folder holding the executable
  std::string executable;      // its file name
  std::filesystem::path work() const { return root / ".update"; }
  std::filesystem::path staging() const { return work() / "staging"; }
  std::filesystem::path journal() const { return work() / "journal.json"; }
};
InstallLayout layout_of(const std::filesystem::path& executable);

// Holds the installation's update lock (released by the kernel when the
// process dies). Every step below runs under it.
class InstallLock {
 public:
  static Result<InstallLock> acquire(const InstallLayout& layout, bool wait);
  InstallLock(InstallLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock();

 private:
  explicit InstallLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the work folder; an installation this user cannot write to gets
// its reason here, before anything is downloaded.
Result<void> prepare_work_folder(const InstallLayout& layout);

// Unpacks a verified artefact into a fresh staging folder and checks that it
// holds the executable.
Result<void> stage(const InstallLayout& layout, const std::filesystem::path& artefact);

// Test seam: called before exchange number `step` (0-based; the executable's
// is the last; one more call follows it, before the clean-up); an error
// there is treated as a failed exchange, except in that last call.
struct SwapHooks {
  std::function<Result<void>(std::size_t step)> before_step;
};
Result<void> swap_in(const InstallLayout& layout, const SwapHooks& hooks = {});

// Run at start: finishes or undoes an install a killed process left, and
// clears the leftovers of failed ones. Does nothing while another process
// installs.
void recover(const InstallLayout& layout);

}  // namespace quor::updater
