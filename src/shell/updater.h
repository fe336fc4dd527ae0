#pragma once
// The seam of the shell's signed updater. The shell hands it the configured
// feed addresses and signer key and routes the main page's updater calls to
// it; checking the feed and installing a verified artefact belong to the
// implementation that is plugged in here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/context.h"

namespace quor::shell {

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string date;
  json::Json to_json() const { return json::Json{{"version", version}, {"notes", notes}, {"date", date}}; }
};

// The download's course as the page follows it: started (with the total
// length when the server gave one), progress with the length of each chunk
// received since the last event, finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
  json::Json to_json() const;
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// The event that carries DownloadEvent to the page that asked for the download.
inline constexpr const char* kDownloadEventName = "updater-download";

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the running version is the newest.
  virtual Result<std::optional<UpdateInfo>> check() = 0;
  // Downloads and verifies the update the last check found.
  virtual Result<void> download(const DownloadEvents& events) = 0;
  // Installs what download() verified.
  virtual Result<void> install() = 0;
  virtual Result<void> download_and_install(const DownloadEvents& events) = 0;
};

// Builds the updater from the configuration; installed by the start-up.
using UpdaterFactory = std::function<std::unique_ptr<Updater>(const UpdaterConfig& config, const SemVer& current)>;

}  // namespace quor::shell
