#pragma once
// Record lists kept under a store's "entries" key (dictionary, snippets,
// history): reading that sets unreadable records aside instead of locking the
// user out, and replacing that never leaves a failed save in memory.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/kv_store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::store {

// Writes the value stored under `key` beside the store's file as
// "<name>.corrupt-<unix-ms>"; answers the copy's path.
Result<std::filesystem::path> keep_value_aside(JsonStore& store, std::string_view key);

// Decodes "entries" element by element (decode throws json::DecodeError).
// No value is an empty list. When the value is not an array or an element
// does not decode, the value is kept aside with one warning under `area`,
// the readable elements are written back in its place and answered. Only
// when the copy cannot be written is the reader's message the error, and
// nothing is changed.
template <typename T>
Result<std::vector<T>> read_entries(JsonStore& store, std::string_view area,
                                    const std::function<T(const json::Json&)>& decode);

// Sets "entries" to the list and saves; when the save fails the previous
// value is put back, so memory and file agree with the error. The error is
// the store's text.
Result<void> replace_entries(JsonStore& store, json::OrderedJson entries);

namespace detail {
// Keeps the unreadable value aside and puts the readable elements in its place.
Result<void> salvage_entries(JsonStore& store, std::string_view area, const std::string& why, json::OrderedJson kept,
                             std::size_t kept_count);
// The store of an EntryFile, "Failed to open <noun> store: {}" when it fails.
Result<std::shared_ptr<JsonStore>> open_entry_file(const char* file, const char* noun);
}  // namespace detail

// A record list that is a data-folder file of its own ("entries" of
// dictionary.json, snippets.json). Nothing is cached: every call reads the
// list from the store, and a change reads, changes and writes back the whole
// list, one change at a time. `noun` names the list in the warnings and in
// the errors: "Failed to open <noun> store: {}", "Failed to decode <noun>: {}",
// "Failed to encode <noun>: {}", "Failed to save <noun>: {}".
template <typename T>
class EntryFile {
 public:
  using Decode = T (*)(const json::Json&);
  using Encode = json::OrderedJson (*)(const T&);

  EntryFile(const char* file, const char* noun, Decode decode, Encode encode)
      : file_(file), noun_(noun), decode_(decode), encode_(encode) {}

  // The list as read for one change; no other change starts while it lives.
  class Change {
   public:
    std::vector<T> entries;

    // Writes `entries` as the whole list; after a failed save the store
    // holds the list as it was, in memory and in the file.
    Result<void> save() {
      json::OrderedJson arr = json::OrderedJson::array();
      try {
        for (const auto& e : entries) arr.push_back(owner_->encode_(e));
      } catch (const std::exception& e) {
        return errf("Failed to encode {}: {}", owner_->noun_, e.what());
      }
      auto r = replace_entries(*store_, std::move(arr));
      if (!r) return errf("Failed to save {}: {}", owner_->noun_, r.error());
      return ok();
    }

   private:
    friend class EntryFile;
    Change(const EntryFile& owner, std::unique_lock<std::mutex> lock, std::shared_ptr<JsonStore> store,
           std::vector<T> list)
        : entries(std::move(list)), owner_(&owner), lock_(std::move(lock)), store_(std::move(store)) {}

    const EntryFile* owner_;
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<JsonStore> store_;
  };

  // The stored list; a record that does not decode is set aside (read_entries).
  Result<std::vector<T>> read() const {
    auto s = detail::open_entry_file(file_, noun_);
    if (!s) return err(s.error());
    return read_from(**s);
  }

  Result<Change> change() {
    std::unique_lock lock(mu_);
    auto s = detail::open_entry_file(file_, noun_);
    if (!s) return err(s.error());
    auto list = read_from(**s);
    if (!list) return err(list.error());
    return Change(*this, std::move(lock), std::move(*s), std::move(*list));
  }

  // Removes the record whose `id` is the one given; answers whether there
  // was one (only then is the list written).
  Result<bool> remove(const std::string& id) {
    auto c = change();
    if (!c) return err(c.error());
    const auto before = c->entries.size();
    std::erase_if(c->entries, [&](const T& e) { return e.id == id; });
    if (c->entries.size() == before) return false;
    QUOR_TRY(c->save());
    return true;
  }

  // The value of "entries" (or nothing) as a list, every record or none;
  // throws json::DecodeError.
  std::vector<T> decode(const json::Json* entries) const {
    std::vector<T> out;
    if (!entries) return out;
    if (!entries->is_array()) json::invalid_type(*entries, "a sequence");
    for (const auto& e : *entries) out.push_back(decode_(e));
    return out;
  }

 private:
  Result<std::vector<T>> read_from(JsonStore& s) const {
    auto list = read_entries<T>(s, noun_, decode_);
    if (!list) return errf("Failed to decode {}: {}", noun_, list.error());
    return list;
  }

  const char* file_;
  const char* noun_;
  Decode decode_;
  Encode encode_;
  std::mutex mu_;
};

template <typename T>
Result<std::vector<T>> read_entries(JsonStore& store, std::string_view area,
                                    const std::function<T(const json::Json&)>& decode) {
  std::vector<T> out;
  std::string first_error;
  // The readable elements are copied, as stored, only once one has failed.
  json::OrderedJson readable = json::OrderedJson::array();
  store.visit("entries", [&](const json::OrderedJson* v) {
    if (!v) return;
    if (!v->is_array()) {
      try {
        json::invalid_type(json::Json(*v), "a sequence");
      } catch (const json::DecodeError& e) {
        first_error = e.what();
      }
      return;
    }
    out.reserve(v->size());
    for (const auto& element : *v) {
      try {
        out.push_back(decode(json::Json(element)));
        if (!first_error.empty()) readable.push_back(element);
      } catch (const json::DecodeError& e) {
        if (first_error.empty()) {
          first_error = e.what();
          for (std::size_t i = 0; i < out.size(); ++i) readable.push_back((*v)[i]);
        }
      }
    }
  });
  if (first_error.empty()) return out;
  auto salvaged = detail::salvage_entries(store, area, first_error, std::move(readable), out.size());
  if (!salvaged) return err(first_error);
  return out;
}

}  // namespace quor::store
