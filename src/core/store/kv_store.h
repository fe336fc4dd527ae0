#pragma once
// The shell's JSON key-value store: one flat JSON object per file, held in
// memory, written back whole and atomically on save. There is one instance per
// file for the whole process, shared by the core and the pages, so a value set
// by one caller is what the next read sees, also before any save.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::store {

class JsonStore {
 public:
  // Opens (or returns the already open) store for a file name in the
  // application data folder. A missing file opens empty; a file that exists
  // but is not a JSON object is set aside as "<name>.corrupt-<unix-ms>" with
  // one warning and the store opens empty.
  static Result<std::shared_ptr<JsonStore>> open(std::string_view file_name);
  // Same, for an explicit path.
  static Result<std::shared_ptr<JsonStore>> open_at(const std::filesystem::path& path);
  // Forgets every open instance (tests switch data folders between cases).
  static void reset_registry();

  std::optional<json::Json> get(std::string_view key) const;
  // Calls fn with the stored value (or nullptr when absent) under the store's
  // lock, without copying it.
  template <typename F>
  auto visit(std::string_view key, F&& fn) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = data_.find(std::string(key));
    const json::OrderedJson* v = it == data_.end() ? nullptr : &*it;
    return fn(v);
  }
  // Calls fn with a mutable reference to the value (null when absent) under
  // the store's lock, for in-place changes of large values.
  template <typename F>
  auto update(std::string_view key, F&& fn) {
    std::lock_guard<std::mutex> lk(mu_);
    return fn(data_[std::string(key)]);
  }
  bool has(std::string_view key) const;
  // The value's members keep the order they were written in, on disk too.
  void set(std::string_view key, json::OrderedJson value);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  // A copy of the whole object, members in their stored order.
  json::OrderedJson entries() const;
  std::size_t size() const;

  // Writes the complete map to the file (atomic replace).
  Result<void> save();
  // Re-reads the file, replacing what is in memory.
  Result<void> reload();

  const std::filesystem::path& path() const { return path_; }

  explicit JsonStore(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  Result<void> load_locked();

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::mutex save_mu_;  // saves are serialised so the last one wins on disk
  json::OrderedJson data_ = json::OrderedJson::object();
};

}  // namespace quor::store
