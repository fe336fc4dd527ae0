#pragma once
// The model cache folder and the files of each model in it: checksum
// markers, install state, deletion, and ensure_model_files, by which the
// model loader obtains a usable model on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "speech/model_files/download.h"

namespace quor::model_files {

// Where ensure_model_files found or put a model.
struct ModelFilesLocation {
  enum class Kind { Whisper, Parakeet };
  Kind kind = Kind::Whisper;
  std::filesystem::path path;  // the model file, or the Parakeet model directory
  bool operator==(const ModelFilesLocation&) const = default;
};

struct InstallState {
  std::string id;
  bool installed = false;
  std::uint64_t size = 0;
  bool operator==(const InstallState&) const = default;
};

// The user cache folder joined with "quor/models"; computed on every call, not created.
std::filesystem::path model_cache_dir();
// The checksum marker beside a model file ("ggml-small.bin" -> "ggml-small.sha256").
std::filesystem::path checksum_marker_path(const std::filesystem::path& model_path);
Result<void> write_checksum_marker(const std::filesystem::path& model_path, const std::string& digest);

std::vector<InstallState> model_install_state();
Result<void> delete_model(std::string_view id);
Result<ModelFilesLocation> ensure_model_files(std::string_view id, const ProgressFn& progress,
                                              const CancelToken& cancel);

// The Parakeet model lives in a directory unpacked from an archive; its
// installer registers these so the calls above can delegate to it without
// this folder depending on it.
struct ParakeetHooks {
  std::function<Result<std::filesystem::path>(const ProgressFn&, const CancelToken&)> ensure_dir;
  std::function<std::optional<std::filesystem::path>()> installed_dir;
  std::function<Result<void>()> remove;
};
void set_parakeet_hooks(ParakeetHooks hooks);

}  // namespace quor::model_files
