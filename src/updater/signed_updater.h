#pragma once
// The shell's updater on Linux: the feed at the configured address, the
// artefact downloaded beside the installation and verified against the
// configured signer key before it is unpacked, then installed over the
// running version (see install.h). The restart is the shell's.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/http/http.h"
#include "shell/updater.h"
#include "updater/feed.h"
#include "updater/install.h"

namespace quor::updater {

class SignedUpdater : public shell::Updater {
 public:
  SignedUpdater(shell::UpdaterConfig config, shell::SemVer current, std::filesystem::path executable,
                http::Agent& agent);

  Result<std::optional<shell::UpdateInfo>> check() override;
  Result<void> download(const shell::DownloadEvents& events) override;
  Result<void> install() override;
  Result<void> download_and_install(const shell::DownloadEvents& events) override;

 private:
  Result<void> download_locked(const shell::DownloadEvents& events);
  Result<void> install_locked();

  shell::UpdaterConfig config_;
  shell::SemVer current_;
  InstallLayout layout_;
  http::Agent& agent_;
  std::mutex mu_;
  std::optional<Release> pending_;
  bool verified_ = false;  // the artefact in the work folder is pending_'s, checked
};

// The running executable as it was started (before an update replaced it).
const std::filesystem::path& running_executable();

// What start-up installs into the shell.
shell::UpdaterFactory make_updater_factory();

// Finishes or undoes an install an ended process left; run early at start.
void recover_interrupted_update();

}  // namespace quor::updater
