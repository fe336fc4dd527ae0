#pragma once
// The seam of the shell's signed updater. The shell hands it the configured
// feed addresses and signer key and routes the main page's updater calls to
// it; checking the feed and installing a verified artefact belong to the
// implementation that is plugged in here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.h"
#include "util/json.h"
#include "util/result.h"

namespace quor::shell {

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string date;
  json::Json to_json() const { return json::Json{{"version", version}, {"notes", notes}, {"date", date}}; }
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the running version is the newest.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  virtual Result<void> download() = 0;
  virtual Result<void> install() = 0;
  virtual Result<void> download_and_install() = 0;
};

// Builds the updater from the configuration; installed by the start-up.
using UpdaterFactory = std::function<std::unique_ptr<Updater>(const UpdaterConfig& config, const SemVer& current)>;

}  // namespace quor::shell
