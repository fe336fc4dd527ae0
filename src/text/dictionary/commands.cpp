/*
 * Puts the user dictionary behind typed IPC commands and one event. Handlers run the dictionary
 * operations, hand their errors back to the caller and answer JSON in the shape named by the
 * command's type string. After a change has been stored, the event goes out without the new list.
 * Import and export first ask for a path in a file dialog, answer null when there is none, and are
 * registered as asynchronous.
 */
#include "core/app_state.h"
#include "text/dictionary/dictionary.h"
#include "ui/file_dialog/file_dialog.h"

namespace quor::dictionary {

using ipc::Call;
using json::Json;

namespace {
// The result of emit is dropped, so a failed notification does not turn a change that is already
// stored into a command error.
void announce(Call& c) { (void)c.app().emit("dictionary-updated", Json()); }

// An error means the dialog failed; a value holding no path means nothing was selected. Callers
// have to test for both, in that order.
Result<std::optional<std::string>> ask(Call& c, bool save) {
  shell::FileDialogRequest req;
  req.parent_label = c.window();
  if (save) {
    req.filters = {{"Text files", {"txt"}}};
    req.file_name = "dictionary.txt";
  } else {
    req.filters = {{"Text files", {"txt"}}, {"All files", {"*"}}};
  }
  auto answer = save ? c.app().save_file_dialog(req) : c.app().open_file_dialog(req);
  if (!answer) return err(answer.error());
  return file_dialog::dialog_selection_path(*answer);
}

std::string_view engine_name(HintEngine e) {
  // These spellings must match the union in the DictionaryHintStatus type string below.
  switch (e) {
    case HintEngine::Parakeet: return "parakeet";
    case HintEngine::Cloud: return "cloud";
    case HintEngine::Whisper: break;
  }
  return "whisper";
}
}  // namespace

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("DictionaryWord", "{ id: string; word: string; createdAt: number }");
  b.type("DictionaryHintStatus", "{ engine: \"whisper\" | \"parakeet\" | \"cloud\"; applied: boolean }");
  b.command<>("get_dictionary", {}, "DictionaryWord[]", [](Call&) -> Result<json::OrderedJson> {
    auto list = list_words();
    if (!list) return err(list.error());
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& w : *list) arr.push_back(to_json(w));
    return arr;
  });
  b.command<>("get_dictionary_hint_status", {}, "DictionaryHintStatus", [](Call& c) -> Result<json::OrderedJson> {
    const HintStatus s = hint_status(*c.state());
    json::OrderedJson j;
    j["engine"] = engine_name(s.engine);
    j["applied"] = s.applied;
    return j;
  });
  b.command<std::string>("add_dictionary_word", {"word"}, "DictionaryWord",
                         [](Call& c, std::string word) -> Result<json::OrderedJson> {
                           auto added = add_word(word);
                           if (!added) return err(added.error());
                           announce(c);
                           return to_json(*added);
                         });
  b.command<std::string>("delete_dictionary_word", {"id"}, "null", [](Call& c, std::string id) -> Result<Json> {
    auto removed = delete_word(id);
    if (!removed) return err(removed.error());
    announce(c);
    return ipc::null();
  });
  b.command<>(
      "import_dictionary", {}, "number | null",
      [](Call& c) -> Result<Json> {
        auto path = ask(c, false);
        if (!path) return err(path.error());
        if (!*path) return ipc::null();
        auto n = import_words_from_file(**path);
        if (!n) return err(n.error());
        // An import that finds nothing new returns 0 without saving, so there is no change to
        // announce.
        if (*n > 0) announce(c);
        return Json(*n);
      },
      ipc::Mode::Async);
  b.command<>(
      "export_dictionary", {}, "number | null",
      [](Call& c) -> Result<Json> {
        auto path = ask(c, true);
        if (!path) return err(path.error());
        if (!*path) return ipc::null();
        auto n = export_words_to_file(**path);
        if (!n) return err(n.error());
        return Json(*n);
      },
      ipc::Mode::Async);
  b.type("DictionaryUpdated", "/** The dictionary changed; listeners re-read `get_dictionary`. */ null");
  b.event("dictionary-updated", "DictionaryUpdated");
  return b.build();
}

}  // namespace quor::dictionary
