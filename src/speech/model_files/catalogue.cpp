/*
 * Maps model ids to fixed file names, checksums and sizes, and builds the download URL for a row.
 * Lookups go through rows added at run time before the compiled-in table, under a mutex that
 * guards only the added rows.
 */
#include "speech/model_files/catalogue.h"

#include <array>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace quor::model_files {

namespace {

constexpr std::array<ModelInfo, 7> kCatalogue = {{
    {"tiny", "ggml-tiny.bin", "whisper", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
     77'691'713},
    {"base", "ggml-base.bin", "whisper", "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
     147'951'465},
    {"small", "ggml-small.bin", "whisper", "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
     487'601'967},
    {"medium", "ggml-medium.bin", "whisper", "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208",
     1'533'763'059},
    {"large-v3", "ggml-large-v3.bin", "whisper", "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2",
     3'095'033'483},
    {"large-v3-turbo", "ggml-large-v3-turbo.bin", "whisper",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69", 1'624'555'275},
    {"distil-large-v3", "ggml-distil-large-v3.bin", "distil",
     "2883a11b90fb10ed592d826edeaee7d2929bf1ab985109fe9e1e7b4d2b69a298", 1'519'521'155},
}};

// Owns the text that info's string views point to, so a row must stay in place once info is
// filled.
struct TestRow {
  std::string id, file_name, sha256;
  ModelInfo info;
};
std::mutex g_test_rows_mu;
std::deque<TestRow> g_test_rows;  // elements never move, so their views stay valid

}  // namespace

// Covers the compiled-in rows only; added ones are reached through find_model().
std::span<const ModelInfo> catalogue() { return kCatalogue; }

void add_test_row(std::string id, std::string file_name, std::string sha256, std::uint64_t size) {
  std::lock_guard<std::mutex> lk(g_test_rows_mu);
  auto& r = g_test_rows.emplace_back(TestRow{std::move(id), std::move(file_name), std::move(sha256), {}});
  // Filled after the row is in the deque, because moving a short string can move its characters
  // and leave earlier views dangling.
  r.info = ModelInfo{r.id, r.file_name, "whisper", r.sha256, size};
}

const ModelInfo* find_model(std::string_view id) {
  {
    std::lock_guard<std::mutex> lk(g_test_rows_mu);
    // Newest first, so adding an id again overrides the earlier row. The returned pointer outlives
    // the lock because rows are never removed.
    for (auto it = g_test_rows.rbegin(); it != g_test_rows.rend(); ++it)
      if (it->info.id == id) return &it->info;
  }
  for (const auto& m : kCatalogue)
    if (m.id == id) return &m;
  return nullptr;
}

bool is_known_model(std::string_view id) { return id == kParakeetId || find_model(id) != nullptr; }

std::string model_host() {
  const char* env = std::getenv("QUOR_MODEL_HOST");
  // An empty variable counts as unset. Trailing slashes are then stripped, since base_url() adds
  // its own.
  std::string host = env && *env ? env : QUOR_MODEL_HOST_DEFAULT;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string base_url(const ModelInfo& info) {
  if (info.repo == "distil") return model_host() + "/distil-whisper/distil-large-v3-ggml/resolve/main";
  return model_host() + "/" + QUOR_WHISPER_MODELS_ACCOUNT + "/whisper.cpp/resolve/main";
}

std::string model_url(const ModelInfo& info) { return base_url(info) + "/" + std::string(info.file_name); }

}  // namespace quor::model_files
