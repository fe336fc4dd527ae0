#pragma once
// Unpacks a compressed tar (bzip2 or gzip) that came from the network into a
// folder. Only regular files and folders are created, all inside the folder;
// absolute paths, "..", links, devices and FIFOs fail the whole unpack, and no
// link already present is ever followed. A file keeps its executable bit and
// nothing else of the archive's modes.
#include <filesystem>
#include <functional>
#include <string>

#include "core/util/result.h"

namespace quor::archive {

struct UnpackOptions {
  // Polled between entries; when it answers true the unpack ends with
  // `cancelled_text` as its error.
  std::function<bool()> cancelled;
  std::string cancelled_text = "cancelled";
};

Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& dest,
                    const UnpackOptions& options = {});

}  // namespace quor::archive
