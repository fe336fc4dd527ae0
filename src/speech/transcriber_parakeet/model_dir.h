#pragma once
// The Parakeet model directory in the model cache: installed from one bzip2
// tar archive (reused when verified, otherwise downloaded with the resumable
// verified download), unpacked into a scratch folder and moved into place by
// one rename, so an installation is never visible half done.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "speech/model_files/download.h"

namespace quor::parakeet {

inline constexpr std::string_view kArchiveName = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2";
inline constexpr std::string_view kArchiveDir = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr const char* kRequiredFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                                 "tokens.txt"};

// The archive's digest and size; a test may serve a generated archive under
// its own (the application never calls this).
struct ArchiveRow {
  std::string sha256;
  std::uint64_t size = 0;
};
ArchiveRow archive_row();
void set_test_archive_row(ArchiveRow row);
// Host (from the model files' host setting) + the release path.
std::string archive_url();

bool has_required_files(const std::filesystem::path& dir);
std::filesystem::path parakeet_model_dir();
std::optional<std::filesystem::path> installed_model_dir();
Result<std::string> required_model_file(const std::filesystem::path& dir, const char* name);

Result<std::filesystem::path> ensure_model_dir(std::string_view id, const model_files::ProgressFn& progress,
                                               const model_files::CancelToken& cancel);
Result<void> delete_model();

// Hands the functions above to the model files code.
void install_model_files_hooks();

}  // namespace quor::parakeet
