/*
 * Keeps one in-memory JSON object per file and shares it through a process-wide registry keyed by
 * normalised path. Opening loads the file once; after that, reads and changes touch only memory
 * until save writes the whole object out. The registry lock is taken before a store's mu_, and
 * save_mu_ before mu_; keep that order. mu_ is not recursive, so a callback run under it must not
 * call back into the same store.
 */
#include "core/store/kv_store.h"

#include <map>

#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/paths.h"

namespace quor::store {

namespace {
std::mutex g_registry_mu;
std::map<std::string, std::shared_ptr<JsonStore>>& registry() {
  static std::map<std::string, std::shared_ptr<JsonStore>> r;
  return r;
}
}  // namespace

Result<std::shared_ptr<JsonStore>> JsonStore::open(std::string_view file_name) {
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name == "." || file_name == "..")
    return errf("invalid store name: {}", file_name);
  auto dir = paths::user_data_dir();
  if (!dir) return err(dir.error());
  return open_at(*dir / std::string(file_name));
}

Result<std::shared_ptr<JsonStore>> JsonStore::open_at(const std::filesystem::path& path) {
  // Held through the load as well, so two callers opening the same file at once still get one
  // instance.
  std::lock_guard<std::mutex> lk(g_registry_mu);
  // Different spellings of a path meet in one key: "/d/x/../a.json" and "/d/a.json" both become
  // "/d/a.json".
  auto key = std::filesystem::absolute(path).lexically_normal().string();
  auto& reg = registry();
  if (auto it = reg.find(key); it != reg.end()) return it->second;
  auto store = std::make_shared<JsonStore>(key);
  // Saves cut short by a crash leave their temporary files behind.
  fs::remove_stale_temporaries(key);
  {
    std::lock_guard<std::mutex> slk(store->mu_);
    // On failure this returns before the store is registered, so the next open tries the file
    // again.
    QUOR_TRY(store->load_locked());
  }
  reg.emplace(key, store);
  return store;
}

void JsonStore::reset_registry() {
  std::lock_guard<std::mutex> lk(g_registry_mu);
  // Callers that still hold a store keep it alive, but the next open of that file builds a
  // separate instance.
  registry().clear();
}

Result<void> JsonStore::load_locked() {
  auto content = fs::read_file(path_);
  if (!content) return err(content.error());
  // Reset only after the read succeeded, so a read error leaves the values in memory as they were.
  data_ = json::OrderedJson::object();
  if (!content->has_value()) return ok();
  auto parsed = json::parse_bounded_ordered(**content);
  // Valid JSON of another kind, such as an array, is set aside too, because the store needs an
  // object to look keys up in.
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Keep what the user had; never write defaults over an unreadable file.
    auto aside = fs::set_aside_corrupt(path_, "store");
    if (!aside) return err(aside.error());
    return ok();
  }
  data_ = std::move(parsed);
  return ok();
}

std::optional<json::Json> JsonStore::get(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return json::Json(*it);
}

bool JsonStore::has(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_.contains(std::string(key));
}

void JsonStore::set(std::string_view key, json::OrderedJson value) {
  std::lock_guard<std::mutex> lk(mu_);
  // An existing key keeps its position; a new one is added at the end.
  data_[std::string(key)] = std::move(value);
}

bool JsonStore::remove(std::string_view key) {
  std::lock_guard<std::mutex> lk(mu_);
  return data_.erase(std::string(key)) > 0;
}

void JsonStore::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  data_ = json::OrderedJson::object();
}

std::vector<std::string> JsonStore::keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

json::OrderedJson JsonStore::entries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_;
}

std::size_t JsonStore::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_.size();
}

Result<void> JsonStore::save() {
  // Taken before the snapshot, so a save that waited writes data at least as new as the one before
  // it.
  std::lock_guard<std::mutex> save_lk(save_mu_);
  std::string bytes;
  {
    // Held only while the text is built, so readers and setters do not wait for the disk.
    std::lock_guard<std::mutex> lk(mu_);
    bytes = data_.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
  }
  return fs::write_atomic(path_, bytes);
}

Result<void> JsonStore::reload() {
  std::lock_guard<std::mutex> lk(mu_);
  return load_locked();
}

}  // namespace quor::store
