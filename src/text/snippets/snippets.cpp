#include "text/snippets/snippets.h"

#include <mutex>

#include "core/store/entries.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

namespace quor::snippets {

using json::Json;

namespace {

// Add, update and delete read, change and write the whole list; one at a time.
std::mutex& change_lock() {
  static std::mutex m;
  return m;
}

Snippet decode_snippet(const Json& v) {
  json::expect_struct(v, "Snippet");
  Snippet s;
  s.id = json::field<std::string>(v, "id");
  s.trigger = json::field<std::string>(v, "trigger");
  s.body = json::field<std::string>(v, "body");
  s.created_at = json::field<std::int64_t>(v, "createdAt");
  return s;
}

Result<std::shared_ptr<store::JsonStore>> open_store() {
  auto s = store::JsonStore::open(kStoreName);
  if (!s) return errf("Failed to open snippets store: {}", s.error());
  return *s;
}

Result<std::vector<Snippet>> read(store::JsonStore& s) {
  auto list = store::read_entries<Snippet>(s, "snippets", decode_snippet);
  if (!list) return errf("Failed to decode snippets: {}", list.error());
  return list;
}

Result<void> save_snippets(store::JsonStore& s, const std::vector<Snippet>& list) {
  json::OrderedJson arr = json::OrderedJson::array();
  try {
    for (const auto& e : list) arr.push_back(to_json(e));
  } catch (const std::exception& e) {
    return errf("Failed to encode snippets: {}", e.what());
  }
  auto r = store::replace_entries(s, std::move(arr));
  if (!r) return errf("Failed to save snippets: {}", r.error());
  return ok();
}

}  // namespace

json::OrderedJson to_json(const Snippet& s) {
  json::OrderedJson j;
  j["id"] = s.id;
  j["trigger"] = s.trigger;
  j["body"] = s.body;
  j["createdAt"] = s.created_at;
  return j;
}

std::vector<Snippet> decode_snippets(const Json* entries) {
  std::vector<Snippet> out;
  if (!entries) return out;
  if (!entries->is_array()) json::invalid_type(*entries, "a sequence");
  for (const auto& e : *entries) out.push_back(decode_snippet(e));
  return out;
}

Result<std::vector<Snippet>> list_snippets() {
  auto s = open_store();
  if (!s) return err(s.error());
  return read(**s);
}

Result<Snippet> add_snippet(std::string trigger, std::string body) {
  std::lock_guard lk(change_lock());
  auto s = open_store();
  if (!s) return err(s.error());
  auto list = read(**s);
  if (!list) return err(list.error());
  Snippet entry;
  entry.id = ids::record_id("sn", default_clock().unix_nanos());
  const std::int64_t ns = default_clock().unix_nanos();
  entry.created_at = ns < 0 ? 0 : ns / 1'000'000;
  entry.trigger = std::move(trigger);
  entry.body = std::move(body);
  list->insert(list->begin(), entry);
  if (list->size() > kMaxSnippets) list->resize(kMaxSnippets);
  QUOR_TRY(save_snippets(**s, *list));
  return entry;
}

Result<std::optional<Snippet>> update_snippet(const std::string& id, std::string trigger, std::string body) {
  std::lock_guard lk(change_lock());
  auto s = open_store();
  if (!s) return err(s.error());
  auto list = read(**s);
  if (!list) return err(list.error());
  for (auto& e : *list) {
    if (e.id != id) continue;
    e.trigger = std::move(trigger);
    e.body = std::move(body);
    Snippet updated = e;
    QUOR_TRY(save_snippets(**s, *list));
    return std::optional<Snippet>(std::move(updated));
  }
  return std::optional<Snippet>{};
}

Result<bool> delete_snippet(const std::string& id) {
  std::lock_guard lk(change_lock());
  auto s = open_store();
  if (!s) return err(s.error());
  auto list = read(**s);
  if (!list) return err(list.error());
  const auto before = list->size();
  std::erase_if(*list, [&](const Snippet& e) { return e.id == id; });
  if (list->size() == before) return false;
  QUOR_TRY(save_snippets(**s, *list));
  return true;
}

std::optional<std::string> match_transcript(std::string_view transcript, std::int64_t unix_seconds) {
  std::vector<Snippet> list = list_snippets().value_or({});
  std::vector<text::SnippetTrigger> triggers;
  triggers.reserve(list.size());
  for (const auto& s : list) triggers.push_back({s.trigger, s.body});
  return text::match_transcript(transcript, triggers, unix_seconds);
}

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("Snippet", "{ id: string; trigger: string; body: string; createdAt: number }");
  b.command<>("get_snippets", {}, "Snippet[]", [](ipc::Call&) -> Result<json::OrderedJson> {
    auto list = list_snippets();
    if (!list) return err(list.error());
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& s : *list) arr.push_back(to_json(s));
    return arr;
  });
  b.command<std::string, std::string>("add_snippet", {"trigger", "body"}, "Snippet",
                                      [](ipc::Call& c, std::string trigger, std::string body) -> Result<json::OrderedJson> {
                                        auto added = add_snippet(std::move(trigger), std::move(body));
                                        if (!added) return err(added.error());
                                        (void)c.app().emit("snippets-updated", Json());
                                        return to_json(*added);
                                      });
  b.command<std::string, std::string, std::string>(
      "update_snippet", {"id", "trigger", "body"}, "null",
      [](ipc::Call& c, std::string id, std::string trigger, std::string body) -> Result<Json> {
        auto updated = update_snippet(id, std::move(trigger), std::move(body));
        if (!updated) return err(updated.error());
        (void)c.app().emit("snippets-updated", Json());
        return ipc::null();
      });
  b.command<std::string>("delete_snippet", {"id"}, "null", [](ipc::Call& c, std::string id) -> Result<Json> {
    auto removed = delete_snippet(id);
    if (!removed) return err(removed.error());
    (void)c.app().emit("snippets-updated", Json());
    return ipc::null();
  });
  b.type("SnippetsUpdated", "/** The snippet list changed; listeners re-read `get_snippets`. */ null");
  b.event("snippets-updated", "SnippetsUpdated");
  return b.build();
}

}  // namespace quor::snippets
