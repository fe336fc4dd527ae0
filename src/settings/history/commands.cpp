/*
 * Exposes the transcript history to the pages as IPC commands over the store functions of
 * history.h. Apart from the export, each handler takes the history lock first, then calls into the
 * store and passes a store error on as the command's error. A change is followed by
 * "history-updated", which carries no data, so a page has to call get_history again to see the new
 * list. The export asks for a path in a dialog instead and takes no history lock.
 */
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "dictation/paste/clipboard.h"
#include "settings/history/history.h"
#include "ui/file_dialog/file_dialog.h"

namespace quor::history {

using ipc::Call;
using json::Json;

namespace {
constexpr const char* kPoisoned = "called `Result::unwrap()` on an `Err` value";

// Starts from an explicit array, so an empty history reaches the page as [] and not as null.
json::OrderedJson page_list(const std::vector<HistoryEntry>& entries) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(to_page_json(e));
  return arr;
}

// The emit result is dropped: the change is already saved by then, and a failed event must not
// turn it into a failed command.
void announce(Call& c) { (void)c.app().emit("history-updated", Json()); }
}  // namespace

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("HistoryEntry",
         "{ id: string; timestamp: number; text: string; targetAppName: string; model: string; language: string; "
         "wordCount?: number; recordingDurationMs?: number; fixCount?: number; processingPath?: string }");
  b.command<>("get_history", {}, "HistoryEntry[]", [](Call& c) -> Result<json::OrderedJson> {
    // The guard holds a lock that lives inside state, so state is declared first and is released
    // last.
    auto state = c.state();
    auto guard = state->history.lock.lock(kPoisoned);
    auto list = list_entries();
    if (!list) return err(list.error());
    return page_list(*list);
  });
  b.command<std::string>("copy_history_entry", {"id"}, "null", [](Call& c, std::string id) -> Result<Json> {
    auto state = c.state();
    auto guard = state->history.lock.lock(kPoisoned);
    auto entry = get_entry(id);
    if (!entry) return err(entry.error());
    // The outer result reports a store that could not be read; the inner optional is empty when no
    // entry has this id.
    if (!*entry) return err("History entry not found.");
    QUOR_TRY(paste::copy_text((*entry)->text));
    return ipc::null();
  });
  b.command<std::string>("delete_history_entry", {"id"}, "null", [](Call& c, std::string id) -> Result<Json> {
    auto state = c.state();
    auto guard = state->history.lock.lock(kPoisoned);
    auto removed = delete_entry(id);
    if (!removed) return err(removed.error());
    // Also reached for an unknown id: delete_entry then gives false without an error, and the
    // command still answers null.
    announce(c);
    return ipc::null();
  });
  b.command<std::int64_t>("delete_history_before", {"cutoffMs"}, "number",
                          [](Call& c, std::int64_t cutoff) -> Result<Json> {
                            auto state = c.state();
                            auto guard = state->history.lock.lock(kPoisoned);
                            auto n = delete_entries_before(cutoff);
                            if (!n) return err(n.error());
                            // A count of 0 is a successful answer too, but then the list is
                            // unchanged and the pages need not reload.
                            if (*n > 0) announce(c);
                            return Json(*n);
                          });
  b.command<>("clear_history", {}, "null", [](Call& c) -> Result<Json> {
    auto state = c.state();
    auto guard = state->history.lock.lock(kPoisoned);
    QUOR_TRY(clear_entries());
    announce(c);
    return ipc::null();
  });
  // `suggestedName` only pre-fills the save dialog; the user picks the path.
  b.command<std::vector<std::string>, std::optional<std::string>>(
      "export_history_entries", {"ids", "suggestedName"}, "number | null",
      [](Call& c, std::vector<std::string> ids, std::optional<std::string> suggested) -> Result<Json> {
        shell::FileDialogRequest req;
        req.parent_label = c.window();
        req.filters = {{"JSON files", {"json"}}};
        req.file_name = file_dialog::suggested_file_name(suggested.value_or(""), "vantor-history.json");
        auto answer = c.app().save_file_dialog(req);
        if (!answer) return err(answer.error());
        auto path = file_dialog::dialog_selection_path(*answer);
        if (!path) return err(path.error());
        // No chosen path is not an error: the page gets null, which it can tell from a number of
        // exported entries.
        if (!*path) return ipc::null();
        auto n = export_entries_to_file(**path, ids);
        if (!n) return err(n.error());
        return Json(*n);
      },
      ipc::Mode::Async);
  b.event("history-updated", "null");
  return b.build();
}

}  // namespace quor::history
