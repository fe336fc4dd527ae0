/*
 * Keeps the history as one JSON list that is decoded, changed and saved as a whole. The store
 * operations open the store first, and read_entries decodes the list through decode_any, where a
 * single bad entry fails the entire read. Listing, deleting and exporting pass that failure on,
 * while append_entry salvages what still decodes so that the new entry gets stored. Nothing here
 * takes a lock, so callers must keep changes from overlapping: a list read before another change
 * would otherwise be saved over it.
 */
#include "settings/history/history.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "core/store/entries.h"
#include "core/store/kv_store.h"
#include "core/util/atomic_file.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

namespace quor::history {

using json::Json;

namespace {

// Fields are scalars, so decoding through a plain Json copy of each field is
// cheap, and works for entries held in the store's ordered form.
template <typename T, typename J>
T req(const J& obj, const char* key) {
  auto it = obj.find(key);
  // missing_field must not return, because the next line dereferences the iterator.
  if (it == obj.end()) json::missing_field(key);
  return json::decode<T>(Json(*it));
}

template <typename T, typename J>
std::optional<T> opt(const J& obj, const char* key) {
  auto it = obj.find(key);
  // Only a missing key gives an empty value here; a present one still goes through decode and can
  // fail there.
  if (it == obj.end()) return std::nullopt;
  return json::decode<std::optional<T>>(Json(*it));
}

template <typename T, typename J>
std::optional<T> opt_at(const J& arr, std::size_t i) {
  if (i >= arr.size()) return std::nullopt;
  return json::decode<std::optional<T>>(Json(arr[i]));
}

// One decoder serves both the plain Json of decode_entry and the ordered form that the store hands
// to read_entries and salvage. The array branch reads fields by position, so reordering them would
// misread existing arrays.
template <typename J>
HistoryEntry decode_any(const J& v) {
  HistoryEntry e;
  if (v.is_object()) {
    e.id = req<std::string>(v, "id");
    e.timestamp = req<std::int64_t>(v, "timestamp");
    e.text = req<std::string>(v, "text");
    e.target_app_name = req<std::string>(v, "targetAppName");
    e.model = req<std::string>(v, "model");
    e.language = req<std::string>(v, "language");
    e.word_count = opt<std::uint32_t>(v, "wordCount");
    e.recording_duration_ms = opt<std::uint64_t>(v, "recordingDurationMs");
    e.fix_count = opt<std::uint32_t>(v, "fixCount");
    e.processing_path = opt<std::string>(v, "processingPath");
    return e;
  }
  if (v.is_array()) {
    // The first six fields are required and the last four optional. With 8 elements, word_count
    // and recording_duration_ms are read and opt_at leaves fix_count and processing_path empty; 5
    // or 11 elements throw.
    if (v.size() < 6 || v.size() > 10)
      throw json::DecodeError(
          fmt::format("invalid length {}, expected struct HistoryEntry with 10 elements", v.size()));
    e.id = json::decode<std::string>(Json(v[0]));
    e.timestamp = json::decode<std::int64_t>(Json(v[1]));
    e.text = json::decode<std::string>(Json(v[2]));
    e.target_app_name = json::decode<std::string>(Json(v[3]));
    e.model = json::decode<std::string>(Json(v[4]));
    e.language = json::decode<std::string>(Json(v[5]));
    e.word_count = opt_at<std::uint32_t>(v, 6);
    e.recording_duration_ms = opt_at<std::uint64_t>(v, 7);
    e.fix_count = opt_at<std::uint32_t>(v, 8);
    e.processing_path = opt_at<std::string>(v, 9);
    return e;
  }
  json::invalid_type(Json(v), "struct HistoryEntry");
}

std::int64_t now_ms() {
  auto ns = default_clock().unix_nanos();
  // A clock before the epoch gives 0. The division drops the remainder, so 1,999,999 ns becomes 1
  // ms.
  return ns < 0 ? 0 : ns / 1'000'000;
}


Result<std::shared_ptr<store::JsonStore>> open_store() {
  auto s = store::JsonStore::open(kStoreName);
  if (!s) return errf("Failed to open history store: {}", s.error());
  return *s;
}

// The DecodeError is caught inside the visitor and turned into an error result, so callers of
// read_entries check a result and need no try block of their own.
Result<std::vector<HistoryEntry>> read_entries(store::JsonStore& s) {
  return s.visit("entries", [](const json::OrderedJson* v) -> Result<std::vector<HistoryEntry>> {
    std::vector<HistoryEntry> out;
    // A store without the value is an empty history, not a failure.
    if (!v) return out;
    try {
      // A value that is not a list throws into the same catch as a bad entry, so both get the same
      // message prefix.
      if (!v->is_array()) json::invalid_type(Json(*v), "a sequence");
      out.reserve(v->size());
      for (const auto& e : *v) out.push_back(decode_any(e));
    } catch (const json::DecodeError& e) {
      return errf("Failed to decode history entries: {}", e.what());
    }
    return out;
  });
}

// Replaces the whole stored list with the entries in the order given. It neither sorts nor trims,
// so the caller has to keep newest first and stay within kMaxEntries.
Result<void> save_entries(store::JsonStore& s, const std::vector<HistoryEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(to_file_json(e));
  s.set("entries", std::move(arr));
  auto r = s.save();
  if (!r) return errf("Failed to save history: {}", r.error());
  return ok();
}

// A dictation must not be lost to an old entry that no longer decodes: keep
// the unreadable list beside the file and go on with what still decodes.
std::vector<HistoryEntry> salvage(store::JsonStore& s, const std::string& why) {
  std::vector<HistoryEntry> kept;
  s.visit("entries", [&](const json::OrderedJson* v) {
    // With no list to walk, nothing is kept, but the stored value is still put aside below.
    if (!v || !v->is_array()) return;
    for (const auto& e : *v) {
      try {
        kept.push_back(decode_any(e));
      } catch (const json::DecodeError&) {
      }
    }
  });
  // This has to come before append_entry saves the shortened list over the stored one. A failure
  // here is only logged, and the append goes on.
  auto aside = store::keep_value_aside(s, "entries");
  if (!aside) {
    spdlog::warn("[history] {}; could not keep the unreadable entries aside: {}", why, aside.error());
  } else {
    spdlog::warn("[history] {}; kept the unreadable entries in {} and went on with {} readable ones", why,
                 aside->filename().string(), kept.size());
  }
  return kept;
}

}  // namespace

HistoryEntry decode_entry(const Json& v) { return decode_any(v); }

json::OrderedJson to_page_json(const HistoryEntry& e) {
  json::OrderedJson j;
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["text"] = e.text;
  j["targetAppName"] = e.target_app_name;
  j["model"] = e.model;
  j["language"] = e.language;
  // The test is for presence, not for the value: a word count of 0 is still written.
  if (e.word_count) j["wordCount"] = *e.word_count;
  if (e.recording_duration_ms) j["recordingDurationMs"] = *e.recording_duration_ms;
  if (e.fix_count) j["fixCount"] = *e.fix_count;
  if (e.processing_path) j["processingPath"] = *e.processing_path;
  return j;
}

// The conversion is what changes the key order: plain Json sorts an object's members by key, while
// the ordered form keeps them as inserted.
json::Json to_file_json(const HistoryEntry& e) { return Json(to_page_json(e)); }

Result<HistoryEntry> append_entry(NewHistoryEntry n) {
  auto s = open_store();
  if (!s) return err(s.error());
  auto& store = **s;
  // Reading validates every stored entry; the list itself is not needed
  // unless something has to be salvaged.
  auto entries = read_entries(store);
  // Filled only when the read failed; it decides which of the two ways of saving below is taken.
  std::optional<std::vector<HistoryEntry>> salvaged;
  if (!entries) salvaged = salvage(store, entries.error());

  // The id is built from nanoseconds, held at 0 for a clock before the epoch, while the timestamp
  // is in milliseconds.
  auto ns = std::max<std::int64_t>(0, default_clock().unix_nanos());
  HistoryEntry e;
  e.id = ids::history_id(ns);
  e.timestamp = now_ms();
  e.text = std::move(n.text);
  e.target_app_name = std::move(n.target_app_name);
  e.model = std::move(n.model);
  e.language = std::move(n.language);
  e.word_count = n.word_count;
  e.recording_duration_ms = n.recording_duration_ms;
  e.fix_count = n.fix_count;
  e.processing_path = std::move(n.processing_path);

  if (salvaged) {
    salvaged->insert(salvaged->begin(), e);
    // With 5000 entries kept, the insert makes 5001 and the cut drops the last one, which is the
    // oldest.
    if (salvaged->size() > kMaxEntries) salvaged->resize(kMaxEntries);
    QUOR_TRY(save_entries(store, *salvaged));
    return e;
  }
  // The stored entries are known good: put the new one in front in place
  // instead of re-encoding thousands of unchanged entries.
  json::OrderedJson fresh(to_file_json(e));
  store.update("entries", [&](json::OrderedJson& arr) {
    // read_entries also accepts a store without the list, so the first entry ever added may find
    // no array here.
    if (!arr.is_array()) arr = json::OrderedJson::array();
    arr.insert(arr.begin(), std::move(fresh));
    if (arr.size() > kMaxEntries) arr.erase(arr.begin() + kMaxEntries, arr.end());
  });
  // The update above changes the value held by the store; this call is what reports whether it was
  // saved.
  auto r = store.save();
  if (!r) return errf("Failed to save history: {}", r.error());
  return e;
}

Result<std::vector<HistoryEntry>> list_entries() {
  auto s = open_store();
  if (!s) return err(s.error());
  return read_entries(**s);
}

// Has three outcomes: an error if the list cannot be read, an empty optional if no entry matches,
// or the first match. The list belongs to this call, so the match is moved out instead of copied.
Result<std::optional<HistoryEntry>> get_entry(const std::string& id) {
  auto list = list_entries();
  if (!list) return err(list.error());
  for (auto& e : *list)
    if (e.id == id) return std::optional<HistoryEntry>(std::move(e));
  return std::optional<HistoryEntry>{};
}

Result<bool> delete_entry(const std::string& id) {
  auto s = open_store();
  if (!s) return err(s.error());
  auto list = read_entries(**s);
  if (!list) return err(list.error());
  auto before = list->size();
  std::erase_if(*list, [&](const HistoryEntry& e) { return e.id == id; });
  // Nothing matched, so the file is not written again and false tells the caller that the id was
  // unknown.
  if (list->size() == before) return false;
  QUOR_TRY(save_entries(**s, *list));
  return true;
}

Result<std::uint64_t> delete_entries_before(std::int64_t cutoff_ms) {
  auto s = open_store();
  if (!s) return err(s.error());
  auto list = read_entries(**s);
  if (!list) return err(list.error());
  auto before = list->size();
  // Strictly older entries go: with a cutoff of 1000, an entry at 999 is removed and one at 1000
  // stays. The save follows even when the count is 0.
  std::erase_if(*list, [&](const HistoryEntry& e) { return e.timestamp < cutoff_ms; });
  QUOR_TRY(save_entries(**s, *list));
  return static_cast<std::uint64_t>(before - list->size());
}

Result<void> clear_entries() {
  auto s = open_store();
  if (!s) return err(s.error());
  // The old list is not read first, so clearing also works when its entries no longer decode.
  return save_entries(**s, {});
}

Result<std::uint64_t> export_entries_to_file(const std::filesystem::path& path, const std::vector<std::string>& ids) {
  auto list = list_entries();
  if (!list) return err(list.error());
  // The set counts a repeated id once. Entries are written in history order, not in the order of
  // ids, and unknown ids are skipped; the export fails only if none matches.
  std::set<std::string> wanted(ids.begin(), ids.end());
  Json kept = Json::array();
  for (const auto& e : *list)
    if (wanted.count(e.id)) kept.push_back(to_file_json(e));
  if (kept.empty()) return err("No matching history entries to export.");
  Json doc;  // sorted keys: count, entries, exportedAt
  // The size must be taken before the move on the next line. The return value reads it back from
  // doc for the same reason.
  doc["count"] = kept.size();
  doc["entries"] = std::move(kept);
  doc["exportedAt"] = now_ms();
  std::string bytes;
  try {
    // A strict dump throws on text that is not valid UTF-8. Encoding is finished before the file
    // is touched, so such a failure writes nothing.
    bytes = doc.dump(2);
  } catch (const std::exception& e) {
    return errf("Failed to encode history export: {}", e.what());
  }
  auto w = fs::write_atomic(path, bytes);
  if (!w) return errf("Failed to write file: {}", w.error());
  return static_cast<std::uint64_t>(doc["count"].get<std::size_t>());
}

}  // namespace quor::history
