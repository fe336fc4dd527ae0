#pragma once
// The transcript history: transcript_history.json in the data folder, an
// object whose "entries" member lists HistoryEntry records newest first, at
// most 5000. Every operation opens the store by name, reads, changes and
// saves; callers that modify hold AppState's history lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor {
struct AppState;
}

namespace quor::history {

inline constexpr const char* kStoreName = "transcript_history.json";
inline constexpr std::size_t kMaxEntries = 5000;

struct HistoryEntry {
  std::string id;
  std::int64_t timestamp = 0;
  std::string text;
  std::string target_app_name;
  std::string model;
  std::string language;
  std::optional<std::uint32_t> word_count;
  std::optional<std::uint64_t> recording_duration_ms;
  std::optional<std::uint32_t> fix_count;
  std::optional<std::string> processing_path;
  bool operator==(const HistoryEntry&) const = default;
};

struct NewHistoryEntry {
  std::string text;
  std::string target_app_name;
  std::string model;
  std::string language;
  std::optional<std::uint32_t> word_count;
  std::optional<std::uint64_t> recording_duration_ms;
  std::optional<std::uint32_t> fix_count;
  std::optional<std::string> processing_path;
};

// Decodes one entry from an object (by key) or an array (by position);
// throws json::DecodeError with the reader's message.
HistoryEntry decode_entry(const json::Json& v);
// The entry as the pages receive it: keys in record order, absent optionals left out.
json::OrderedJson to_page_json(const HistoryEntry& e);
// The entry as files store it: keys in alphabetical order, absent optionals left out.
json::Json to_file_json(const HistoryEntry& e);

Result<HistoryEntry> append_entry(NewHistoryEntry entry);
Result<std::vector<HistoryEntry>> list_entries();
Result<std::optional<HistoryEntry>> get_entry(const std::string& id);
Result<bool> delete_entry(const std::string& id);
Result<std::uint64_t> delete_entries_before(std::int64_t cutoff_ms);
Result<void> clear_entries();
Result<std::uint64_t> export_entries_to_file(const std::filesystem::path& path, const std::vector<std::string>& ids);

// The history bundle: six commands and "history-updated".
ipc::FeatureIpc ipc();

}  // namespace quor::history
