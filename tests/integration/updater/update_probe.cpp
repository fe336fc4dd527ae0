// An installed program of one version, driven by the updater test:
//   probe --version                        prints its version
//   probe <log> <feed url> <pubkey>        logs its start; when the feed offers
//                                          a newer version, installs it and
//                                          re-executes the installed file, as
//                                          the application's restart does
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/http/http.h"
#include "updater/signed_updater.h"

using namespace quor;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("%s\n", PROBE_VERSION);
    return 0;
  }
  if (argc != 4) return 2;
  const auto exe = updater::running_executable();
  updater::recover_interrupted_update();
  std::ofstream log(argv[1], std::ios::app);
  log << "started " << PROBE_VERSION << "\n" << std::flush;

  shell::UpdaterConfig config{{argv[2]}, argv[3]};
  updater::SignedUpdater u(config, shell::SemVer::parse(PROBE_VERSION), exe, http::download_agent());
  auto found = u.check();
  if (!found) {
    log << "check failed: " << found.error() << "\n";
    return 1;
  }
  if (!*found) {
    log << "up to date\n";
    return 0;
  }
  log << "found " << (*found)->version << " notes " << (*found)->notes << "\n" << std::flush;
  std::uint64_t received = 0;
  std::string seen;
  auto r = u.download_and_install([&](const shell::DownloadEvent& e) {
    if (e.kind == shell::DownloadEvent::Kind::Started) seen += "started(" + std::to_string(e.content_length.value_or(0)) + ") ";
    if (e.kind == shell::DownloadEvent::Kind::Progress) received += e.chunk_length;
    if (e.kind == shell::DownloadEvent::Kind::Finished) seen += "finished(" + std::to_string(received) + ")";
  });
  log << "events " << seen << "\n";
  if (!r) {
    log << "install failed: " << r.error() << "\n";
    return 1;
  }
  log << "installed\n" << std::flush;
  log.close();
  ::execv(exe.c_str(), argv);
  return 3;
}
