#include "text/dictionary/dictionary.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "core/app_state.h"
#include "core/store/entries.h"
#include "core/util/atomic_file.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/utf8.h"
#include "text/rules/unicode.h"

namespace quor::dictionary {

using json::Json;

namespace {

DictionaryWord decode_word(const Json& v) {
  json::expect_struct(v, "DictionaryWord");
  DictionaryWord w;
  w.id = json::field<std::string>(v, "id");
  w.word = json::field<std::string>(v, "word");
  w.created_at = json::field<std::int64_t>(v, "createdAt");
  return w;
}

// dictionary.json; add, delete and import change the list one at a time.
store::EntryFile<DictionaryWord>& words_file() {
  static store::EntryFile<DictionaryWord> file(kStoreName, "dictionary", decode_word, to_json);
  return file;
}

DictionaryWord new_word(std::string word) {
  DictionaryWord w;
  w.id = ids::record_id("dw", default_clock().unix_nanos());
  const std::int64_t ns = default_clock().unix_nanos();
  w.created_at = ns < 0 ? 0 : ns / 1'000'000;
  w.word = std::move(word);
  return w;
}

std::string folded(std::string_view word) { return text::uni::to_lower(word); }

}  // namespace

json::OrderedJson to_json(const DictionaryWord& w) {
  json::OrderedJson j;
  j["id"] = w.id;
  j["word"] = w.word;
  j["createdAt"] = w.created_at;
  return j;
}

std::string sanitize_word(std::string_view text) {
  std::string no_nul;
  no_nul.reserve(text.size());
  for (char c : text)
    if (c != '\0') no_nul += c;
  return std::string(utf8::trim(no_nul));
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) units += utf8::next(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

std::vector<DictionaryWord> decode_words(const Json* entries) { return words_file().decode(entries); }

Result<std::vector<DictionaryWord>> list_words() { return words_file().read(); }

Result<std::vector<std::string>> list_word_texts() {
  auto list = list_words();
  if (!list) return err(list.error());
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& w : *list) out.push_back(std::move(w.word));
  return out;
}

Result<DictionaryWord> add_word(std::string_view raw) {
  std::string word = sanitize_word(raw);
  if (word.empty()) return err("Word must not be empty.");
  if (utf16_units(word) > kMaxWordUnits) return errf("Word must be {} characters or fewer.", kMaxWordUnits);
  auto change = words_file().change();
  if (!change) return err(change.error());
  auto& list = change->entries;
  const std::string key = folded(word);
  for (const auto& w : list)
    if (folded(w.word) == key) return errf("'{}' is already in the dictionary.", word);
  DictionaryWord entry = new_word(std::move(word));
  list.insert(list.begin(), entry);
  if (list.size() > kMaxEntries) list.resize(kMaxEntries);
  QUOR_TRY(change->save());
  return entry;
}

Result<bool> delete_word(const std::string& id) { return words_file().remove(id); }

namespace {
struct ImportLine {
  std::string_view raw;  // the file's line, cut again only if it is kept
  std::string key;       // its lower-cased form
};

// The usable lines of an import file in file order, each once (by its
// lower-cased form). A file may hold a million lines: the keys seen are
// found through one flat table of line numbers (open addressing, no node
// per key), and a line makes no string beyond its key, which stays in place
// when short.
std::vector<ImportLine> import_lines(const std::string& bytes) {
  const std::size_t estimate = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  std::vector<ImportLine> out;
  out.reserve(estimate);
  std::size_t slots = 16;
  while (slots < estimate * 2) slots *= 2;
  std::vector<std::uint32_t> table(slots, 0);  // 1 + index into out; 0 free
  const std::hash<std::string_view> hash;
  std::string cleaned;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view word;
    if (line.find('\0') == std::string_view::npos) {
      word = utf8::trim(line);
    } else {
      cleaned = sanitize_word(line);
      word = cleaned;
    }
    if (word.empty() || utf16_units(word) > kMaxWordUnits) continue;
    std::string key = folded(word);
    std::size_t at = hash(key) & (slots - 1);
    bool seen = false;
    for (; table[at] != 0; at = (at + 1) & (slots - 1)) {
      if (out[table[at] - 1].key == key) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    table[at] = static_cast<std::uint32_t>(out.size() + 1);
    out.push_back({line, std::move(key)});
  }
  return out;
}
}  // namespace

Result<std::uint64_t> import_words_from_file(const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  if (!content) return errf("Failed to read file: {}", content.error());
  if (!content->has_value()) return errf("Failed to read file: {}: No such file or directory", path.string());
  const std::string& bytes = **content;
  if (!utf8::valid(bytes)) return err("Failed to read file: stream did not contain valid UTF-8");
  // The file is split and folded before the list is locked: a long file
  // never holds up the dictation's reads or another change.
  const auto lines = import_lines(bytes);

  auto change = words_file().change();
  if (!change) return err(change.error());
  auto& list = change->entries;
  std::unordered_set<std::string> stored;
  for (const auto& w : list) stored.insert(folded(w.word));

  // Each new line goes in front of the list, so the last lines of the file
  // come first and only the newest kMaxEntries of them can stay: those are
  // made, the others only counted.
  std::vector<std::size_t> fresh;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!stored.contains(lines[i].key)) fresh.push_back(i);
  const std::uint64_t added = fresh.size();
  if (added == 0) return std::uint64_t{0};
  const std::size_t kept = std::min<std::size_t>(fresh.size(), kMaxEntries);
  std::vector<DictionaryWord> made;
  made.reserve(kept);
  for (std::size_t k = fresh.size() - kept; k < fresh.size(); ++k) made.push_back(new_word(sanitize_word(lines[fresh[k]].raw)));
  std::vector<DictionaryWord> next;
  next.reserve(std::min(kMaxEntries, kept + list.size()));
  for (auto it = made.rbegin(); it != made.rend(); ++it) next.push_back(std::move(*it));
  for (auto& w : list) {
    if (next.size() >= kMaxEntries) break;
    next.push_back(std::move(w));
  }
  list = std::move(next);
  QUOR_TRY(change->save());
  // Every line added counts, those the cap dropped again included.
  return added;
}

Result<std::uint64_t> export_words_to_file(const std::filesystem::path& path) {
  auto list = list_words();
  if (!list) return err(list.error());
  std::string text;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) text += '\n';
    text += (*list)[i].word;
  }
  auto w = fs::write_atomic(path, text);
  if (!w) return errf("Failed to write file: {}", w.error());
  return static_cast<std::uint64_t>(list->size());
}

HintStatus hint_status(AppState& state) {
  {
    auto source = state.dictation.transcription_source.lock();
    auto consent = state.dictation.cloud_audio_consent.lock();
    if (*source == TranscriptionSource::Cloud && *consent) return {HintEngine::Cloud, false};
  }
  if (state.model.selected_model.get() == "parakeet-tdt-v3-int8") return {HintEngine::Parakeet, false};
  return {HintEngine::Whisper, true};
}

}  // namespace quor::dictionary
