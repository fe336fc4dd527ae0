#pragma once
// The user dictionary: dictionary.json in the data folder, one object whose
// "entries" lists DictionaryWord records newest first, at most 500, no two
// equal after full Unicode lower-casing. Nothing is cached: every operation
// reads the list from the store and a change writes the whole list back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor {
struct AppState;
}

namespace quor::dictionary {

inline constexpr const char* kStoreName = "dictionary.json";
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::size_t kMaxWordUnits = 120;  // UTF-16 code units

struct DictionaryWord {
  std::string id;          // "dw-<unix nanos>-<counter>"
  std::string word;
  std::int64_t created_at = 0;  // Unix milliseconds
  bool operator==(const DictionaryWord&) const = default;
};

json::OrderedJson to_json(const DictionaryWord& w);

// NUL characters removed, Unicode white space trimmed from both ends.
std::string sanitize_word(std::string_view text);
// UTF-16 code units of a UTF-8 text (a character past the BMP counts 2).
std::size_t utf16_units(std::string_view text);

// The value of "entries" (or nothing) as a list; throws json::DecodeError.
std::vector<DictionaryWord> decode_words(const json::Json* entries);

// The stored list, newest first. An entry that does not decode is set aside
// beside the file with one warning and the readable ones are answered.
Result<std::vector<DictionaryWord>> list_words();
// The words alone, newest first (recogniser prompt, pipeline corrector).
Result<std::vector<std::string>> list_word_texts();

// The dictionary commands' operations; each holds the dictionary's
// read-modify-write lock.
Result<DictionaryWord> add_word(std::string_view word);
// Whether an entry was removed.
Result<bool> delete_word(const std::string& id);
// Answers the number of imported words still in the dictionary after the cap.
Result<std::uint64_t> import_words_from_file(const std::filesystem::path& path);
Result<std::uint64_t> export_words_to_file(const std::filesystem::path& path);

enum class HintEngine { Whisper, Parakeet, Cloud };
struct HintStatus {
  HintEngine engine = HintEngine::Whisper;
  bool applied = true;
};
HintStatus hint_status(AppState& state);

// The dictionary bundle: six commands and "dictionary-updated".
ipc::FeatureIpc ipc();

}  // namespace quor::dictionary
