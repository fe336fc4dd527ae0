/*
 * Converts Snippet records to and from JSON, edits the stored list and offers those edits as IPC
 * commands. The operations share one EntryFile; add and update open a change, edit its entries in
 * place and then save. The IPC handlers wrap the plain functions, and those that modify the list
 * emit an event once the call has succeeded. Transcript matching reads the same list and passes
 * trigger and body pairs on to the text rules.
 */
#include "text/snippets/snippets.h"

#include "core/store/entries.h"
#include "core/util/clock.h"
#include "core/util/ids.h"

namespace quor::snippets {

using json::Json;

namespace {

Snippet decode_snippet(const Json& v) {
  json::expect_struct(v, "Snippet");
  Snippet s;
  s.id = json::field<std::string>(v, "id");
  s.trigger = json::field<std::string>(v, "trigger");
  s.body = json::field<std::string>(v, "body");
  s.created_at = json::field<std::int64_t>(v, "createdAt");
  return s;
}

// snippets.json; add, update and delete change the list one at a time.
store::EntryFile<Snippet>& snippets_file() {
  // Built on the first call and shared from then on. It takes both conversions, so the keys that
  // to_json writes and decode_snippet reads must stay in step, such as "createdAt" for created_at.
  static store::EntryFile<Snippet> file(kStoreName, "snippets", decode_snippet, to_json);
  return file;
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

std::vector<Snippet> decode_snippets(const Json* entries) { return snippets_file().decode(entries); }

Result<std::vector<Snippet>> list_snippets() { return snippets_file().read(); }

Result<Snippet> add_snippet(std::string trigger, std::string body) {
  auto change = snippets_file().change();
  if (!change) return err(change.error());
  auto& list = change->entries;
  Snippet entry;
  entry.id = ids::record_id("sn", default_clock().unix_nanos());
  const std::int64_t ns = default_clock().unix_nanos();
  // Nanoseconds become milliseconds by integer division: 1'700'000'000'123'456'789 is stored as
  // 1'700'000'000'123. A clock before 1970 is stored as 0.
  entry.created_at = ns < 0 ? 0 : ns / 1'000'000;
  entry.trigger = std::move(trigger);
  entry.body = std::move(body);
  list.insert(list.begin(), entry);
  // The new entry sits at the front, so shrinking cuts the oldest from the tail: with 50 stored,
  // the insert makes 51 and the last one goes.
  if (list.size() > kMaxSnippets) list.resize(kMaxSnippets);
  QUOR_TRY(change->save());
  return entry;
}

Result<std::optional<Snippet>> update_snippet(const std::string& id, std::string trigger, std::string body) {
  auto change = snippets_file().change();
  if (!change) return err(change.error());
  for (auto& e : change->entries) {
    if (e.id != id) continue;
    // The arguments are moved from here, so the loop must not reach a second match; it returns
    // within this iteration.
    e.trigger = std::move(trigger);
    e.body = std::move(body);
    Snippet updated = e;
    QUOR_TRY(change->save());
    return std::optional<Snippet>(std::move(updated));
  }
  // No entry matched, so save() is not called and the empty optional tells the caller so.
  return std::optional<Snippet>{};
}

Result<bool> delete_snippet(const std::string& id) { return snippets_file().remove(id); }

std::optional<std::string> match_transcript(std::string_view transcript, std::int64_t unix_seconds) {
  std::vector<Snippet> list = list_snippets().value_or({});
  std::vector<text::SnippetTrigger> triggers;
  triggers.reserve(list.size());
  // The pairs keep the list's order, which decides between snippets when more than one trigger
  // could match.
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
                                        // The event goes out only after the list was saved, and
                                        // the result of emit is dropped, so a failed notification
                                        // does not fail the command.
                                        if (!added) return err(added.error());
                                        (void)c.app().emit("snippets-updated", Json());
                                        return to_json(*added);
                                      });
  b.command<std::string, std::string, std::string>(
      "update_snippet", {"id", "trigger", "body"}, "null",
      [](ipc::Call& c, std::string id, std::string trigger, std::string body) -> Result<Json> {
        auto updated = update_snippet(id, std::move(trigger), std::move(body));
        // Only an error stops here. An id that matches no record still leads to the event and a
        // null reply.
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
