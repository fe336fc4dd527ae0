#pragma once
// The fixed catalogue of the local models and where they are fetched from.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor::model_files {

inline constexpr std::string_view kParakeetId = "parakeet-tdt-v3-int8";
inline constexpr std::uint64_t kParakeetSize = 674'414'592;

struct ModelInfo {
  std::string_view id;
  std::string_view file_name;
  // Repository path below the host; the file is at host + repo_path + "/" + file_name.
  std::string_view repo;  // "whisper" or "distil"
  std::string_view sha256;
  std::uint64_t size;
};

// The seven Whisper rows, in install-state order.
std::span<const ModelInfo> catalogue();
// Adds a Whisper row (it takes the place of a compiled-in row of the same id)
// for a generated model that a test serves from a loopback repository. The
// application never calls it, so the product only ever accepts files that
// match a compiled-in row.
void add_test_row(std::string id, std::string file_name, std::string sha256, std::uint64_t size);

// Row of a Whisper id (byte for byte, case-sensitive), or null.
const ModelInfo* find_model(std::string_view id);
// The seven catalogue ids and the Parakeet id.
bool is_known_model(std::string_view id);

// "https://host" from the build setting, or QUOR_MODEL_HOST from the environment.
std::string model_host();
// Base URL of a row (no trailing slash) and the file's full URL.
std::string base_url(const ModelInfo& info);
std::string model_url(const ModelInfo& info);

}  // namespace quor::model_files
