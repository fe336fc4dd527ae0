/*
 * Protects the list under "entries" while it is read or replaced. The templates in entries.h open
 * a store through open_entry_file and, when a record does not decode, hand the readable ones to
 * salvage_entries, which copies the damaged value to its own file before overwriting it. A change
 * goes through replace_entries, which undoes itself in memory if the save fails.
 */
#include "core/store/entries.h"

#include <spdlog/spdlog.h>

#include "core/util/atomic_file.h"
#include "core/util/clock.h"

namespace quor::store {

Result<std::filesystem::path> keep_value_aside(JsonStore& store, std::string_view key) {
  const std::string raw = store.visit(key, [](const json::OrderedJson* v) -> std::string {
    if (!v) return "null";
    // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw and no
    // copy would be made.
    return v->dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
  });
  const std::int64_t ns = default_clock().unix_nanos();
  auto aside = store.path();
  aside += fmt::format(".corrupt-{}", ns < 0 ? 0 : ns / 1'000'000);
  auto w = fs::write_atomic(aside, raw);
  if (!w) return err(w.error());
  return aside;
}

Result<void> replace_entries(JsonStore& store, json::OrderedJson entries) {
  // Copied before the new list goes in. An empty optional means the key was absent, so the
  // rollback removes it instead of leaving a null.
  auto previous = store.visit("entries", [](const json::OrderedJson* v) -> std::optional<json::OrderedJson> {
    if (!v) return std::nullopt;
    return *v;
  });
  store.set("entries", std::move(entries));
  auto saved = store.save();
  if (!saved) {
    if (previous)
      store.set("entries", std::move(*previous));
    else
      store.remove("entries");
    return err(saved.error());
  }
  return ok();
}

namespace detail {
Result<void> salvage_entries(JsonStore& store, std::string_view area, const std::string& why, json::OrderedJson kept,
                             std::size_t kept_count) {
  // Has to come first: if the copy fails, the stored value has not been touched.
  auto aside = keep_value_aside(store, "entries");
  if (!aside) {
    spdlog::warn("[{}] {}; could not keep the unreadable entries aside: {}", area, why, aside.error());
    return err(aside.error());
  }
  spdlog::warn("[{}] {}; kept the unreadable entries in {} and went on with {} readable ones", area, why,
               aside->filename().string(), kept_count);
  // The copy is safe, so the readable list takes the value's place in
  // memory; a failed save only means the file is repaired by the next change.
  store.set("entries", std::move(kept));
  if (auto r = store.save(); !r) spdlog::warn("[{}] could not write back the readable entries: {}", area, r.error());
  return ok();
}

Result<std::shared_ptr<JsonStore>> open_entry_file(const char* file, const char* noun) {
  auto s = JsonStore::open(file);
  if (!s) return errf("Failed to open {} store: {}", noun, s.error());
  return *s;
}
}  // namespace detail

}  // namespace quor::store
