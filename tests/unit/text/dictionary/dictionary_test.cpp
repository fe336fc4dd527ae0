/*
 * Drives the dictionary commands by name and compares their answers, the bytes of the store file
 * and the number of dictionary-updated events. A test seeds the store by writing its JSON file
 * before the first command, because an opened store goes on answering from memory even when its
 * file is gone. To swap the file later, a test calls reset_registry first, so that the next
 * command opens the store anew. Lists run newest first, and import and export get their paths from
 * a scripted dialog answer that stays in force until it is replaced.
 */
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "text/dictionary/dictionary.h"

using namespace quor;
using namespace std::string_literals;
using json::Json;

namespace {

class Dictionary : public test::StoreCommands {
 protected:
  Dictionary() : StoreCommands(&dictionary::ipc) {}
  std::filesystem::path file() const { return home_.data_dir() / dictionary::kStoreName; }
  Json stored() { return Json::parse(test::slurp(file())); }
  // Reads through list_words and not from the file, so it shows what the open store holds even
  // while its file is blocked or missing.
  std::vector<std::string> words() {
    std::vector<std::string> out;
    auto list = dictionary::list_words();
    EXPECT_TRUE(list.ok());
    for (const auto& w : *list) out.push_back(w.word);
    return out;
  }
  // Writes the file directly, so it must run before the store is opened or after a registry reset.
  // Position decides age, not createdAt: entry 0 stands first and counts as the newest although
  // its createdAt is the lowest.
  void fill(std::size_t n, const std::string& prefix = "word") {
    Json arr = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      arr.push_back({{"id", "dw-" + std::to_string(i)}, {"word", prefix + std::to_string(i)}, {"createdAt", i}});
    test::write_file(file(), Json{{"entries", arr}}.dump());
  }
  // Points the scripted dialog at a path.
  void choose(const std::filesystem::path& p) { app_->dialog_answer = std::optional(shell::DialogSelection{p.string(), {}}); }
  // Fills the URL half of the selection and leaves the path empty, the reverse of choose().
  void choose_url(const std::string& url) { app_->dialog_answer = std::optional(shell::DialogSelection{{}, url}); }
};

TEST_F(Dictionary, AddWritesTheExactFileAndAnnouncesIt) {
  EXPECT_EQ(call("get_dictionary")->value(), Json::array());
  // Reading a store that was never written must not create its file.
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto r = call("add_dictionary_word", {{"word", "  GitHub\t"}});
  ASSERT_TRUE(r->resolved()) << r->value();
  const std::string id = r->value()["id"];
  // The id starts with the full nanosecond reading of the fake clock. createdAt is the same
  // reading in whole milliseconds: 1700000000123456789 / 1000000 gives 1700000000123.
  EXPECT_EQ(id.rfind("dw-1700000000123456789-", 0), 0u);
  EXPECT_EQ(r->text(), "{\"id\":\"" + id + "\",\"word\":\"GitHub\",\"createdAt\":1700000000123}");
  // Compared byte for byte, so key order, the two-space indent and the missing newline at the end
  // are all part of the file format.
  EXPECT_EQ(test::slurp(file()), "{\n  \"entries\": [\n    {\n      \"id\": \"" + id +
                                     "\",\n      \"word\": \"GitHub\",\n      \"createdAt\": 1700000000123\n    }\n  ]\n}");
  EXPECT_EQ(events("dictionary-updated"), 1);

  // Same millisecond: another counter value, same createdAt, newest first.
  auto second = call("add_dictionary_word", {{"word", "Git Hub"}});
  ASSERT_TRUE(second->resolved());
  EXPECT_NE(second->value()["id"], id);
  EXPECT_EQ(second->value()["createdAt"], 1700000000123);
  auto list = call("get_dictionary");
  EXPECT_EQ(list->value().size(), 2u);
  EXPECT_EQ(list->value()[0]["word"], "Git Hub");
}

TEST_F(Dictionary, AddRefusals) {
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "GitHub"}})->resolved());
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string sixty_one;
  // 61 emoji are 61 code points but 122 UTF-16 units. The refusal below therefore shows that the
  // limit of 120 is not counted in code points.
  for (int i = 0; i < 61; ++i) sixty_one += astral;
  struct Case {
    std::string word;
    std::optional<std::string> error;
  };
  // The cases run in order against one store that already holds GitHub, and accepted words stay in
  // it. Strings with a NUL inside need an explicit length, or they would end at the NUL. NULs are
  // dropped before the checks, so the first case is left with nothing but blanks and counts as
  // empty. The duplicate message quotes the word as typed, not as stored.
  const std::vector<Case> cases = {
      {std::string(" \0\0 \t", 5), "Word must not be empty."},
      {std::string(120, 'a'), std::nullopt},
      {std::string(121, 'b'), "Word must be 120 characters or fewer."},
      {sixty_one, "Word must be 120 characters or fewer."},
      {"github", "'github' is already in the dictionary."},
      {"GİTHUB", std::nullopt},  // full lower-casing: İ is not I
      {std::string("Kube\0rnetes", 11), std::nullopt},
  };
  for (const auto& c : cases) {
    const int before = events("dictionary-updated");
    // A refusal must leave both the file and the event count untouched, so both are noted before
    // the call.
    const std::string file_before = test::slurp(file());
    auto r = call("add_dictionary_word", {{"word", c.word}});
    EXPECT_EQ(r->resolved(), !c.error) << c.word;
    if (c.error) {
      EXPECT_EQ(r->value(), Json(*c.error));
      EXPECT_EQ(events("dictionary-updated"), before);
      EXPECT_EQ(test::slurp(file()), file_before);
    }
  }
  // The last accepted case is at the front, stored without its NUL.
  EXPECT_EQ(words().front(), "Kubernetes");
  // The UTF-8 check at the door refuses a non-string word with the argument error.
  auto bad = call("add_dictionary_word", {{"word", 5}});
  EXPECT_FALSE(bad->resolved());
}

// 500 entries plus one make 501, so the one at the far end, word499, falls out and word498 becomes
// the last.
TEST_F(Dictionary, CapKeepsTheNewest500) {
  fill(500);
  auto r = call("add_dictionary_word", {{"word", "fresh"}});
  ASSERT_TRUE(r->resolved());
  auto list = *dictionary::list_words();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().word, "fresh");
  EXPECT_EQ(list.back().word, "word498");
}

TEST_F(Dictionary, DeleteRemovesByExactIdAndAlwaysAnnounces) {
  fill(3);
  // The modification time shows whether a command saved: a delete that matches nothing must not
  // rewrite the file.
  const auto mtime = std::filesystem::last_write_time(file());
  // Differs from dw-1 only in case, so it matches no entry. The command still resolves with null
  // and still sends the event.
  auto r = call("delete_dictionary_word", {{"id", "DW-1"}});
  EXPECT_TRUE(r->resolved());
  EXPECT_EQ(r->value(), Json());
  EXPECT_EQ(std::filesystem::last_write_time(file()), mtime);
  EXPECT_EQ(events("dictionary-updated"), 1);
  ASSERT_TRUE(call("delete_dictionary_word", {{"id", "dw-1"}})->resolved());
  EXPECT_EQ(words(), (std::vector<std::string>{"word0", "word2"}));
  EXPECT_EQ(events("dictionary-updated"), 2);
}

TEST_F(Dictionary, UnreadableEntryIsSetAsideAndTheRestGoesOn) {
  // The second entry has a number where the word should be. It must not cost the user the first
  // entry.
  test::write_file(file(), R"({"entries":[{"id":"dw-1","word":"OpenAI","createdAt":1},{"id":"dw-2","word":7,"createdAt":2}]})");
  auto r = call("get_dictionary");
  ASSERT_TRUE(r->resolved()) << r->value();
  ASSERT_EQ(r->value().size(), 1u);
  EXPECT_EQ(r->value()[0]["word"], "OpenAI");
  auto aside = set_aside(dictionary::kStoreName);
  ASSERT_EQ(aside.size(), 1u);
  // The copy put aside must contain the entry that was dropped from the list, so that its data can
  // still be recovered by hand.
  EXPECT_NE(test::slurp(aside[0]).find("\"dw-2\""), std::string::npos);
  // The store now holds the readable list; later commands set nothing else aside.
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "macOS"}})->resolved());
  EXPECT_EQ(words(), (std::vector<std::string>{"macOS", "OpenAI"}));
  EXPECT_EQ(set_aside(dictionary::kStoreName).size(), 1u);

  // "entries" that is no list at all: kept aside, the dictionary reads empty.
  store::JsonStore::reset_registry();
  // The count of 2 at the end needs the second copy to have a name of its own, so the two are not
  // made at the same instant.
  clock_->advance(std::chrono::milliseconds(5));
  test::write_file(file(), R"({"entries":{"word":"x"}})");
  auto e = call("get_dictionary");
  ASSERT_TRUE(e->resolved());
  EXPECT_EQ(e->value(), Json::array());
  EXPECT_EQ(set_aside(dictionary::kStoreName).size(), 2u);
}

TEST_F(Dictionary, FileThatDoesNotParseIsSetAsideBeforeTheFirstWrite) {
  test::write_file(file(), "{\"entries\": [ {\"id\"");
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "Zed"}})->resolved());
  auto aside = set_aside(dictionary::kStoreName);
  ASSERT_EQ(aside.size(), 1u);
  // The copy holds the broken text unchanged, while the add starts from an empty list and saves
  // only its own word.
  EXPECT_EQ(test::slurp(aside[0]), "{\"entries\": [ {\"id\"");
  EXPECT_EQ(words(), std::vector<std::string>{"Zed"});
}

// An add that cannot be saved must be undone in memory as well. If OpenAI stayed in the open
// store, the list would show a word that is not on disk, and the retry would be refused as a
// duplicate.
TEST_F(Dictionary, FailedSaveLeavesTheOpenStoreAsBefore) {
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "GitHub"}})->resolved());
  block_saves(file());
  auto r = call("add_dictionary_word", {{"word", "OpenAI"}});
  ASSERT_FALSE(r->resolved());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r->value().get<std::string>().rfind("Failed to save dictionary: ", 0), 0u) << r->value();
  EXPECT_EQ(events("dictionary-updated"), 1);
  EXPECT_EQ(words(), std::vector<std::string>{"GitHub"});
  // Once saving works again the retry adds the word once.
  std::filesystem::remove_all(file());
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "OpenAI"}})->resolved());
  EXPECT_EQ(words(), (std::vector<std::string>{"OpenAI", "GitHub"}));
}

TEST_F(Dictionary, HintStatus) {
  struct Case {
    TranscriptionSource source;
    bool consent;
    std::string model;
    std::string answer;
  };
  // Without consent a cloud choice falls back to the engine of the selected model, as the first
  // case shows. With consent the model no longer matters: small and parakeet both answer cloud. Of
  // these four, the hint is applied just for whisper.
  const std::vector<Case> cases = {
      {TranscriptionSource::Cloud, false, "parakeet-tdt-v3-int8", R"({"engine":"parakeet","applied":false})"},
      {TranscriptionSource::Cloud, true, "small", R"({"engine":"cloud","applied":false})"},
      {TranscriptionSource::Cloud, true, "parakeet-tdt-v3-int8", R"({"engine":"cloud","applied":false})"},
      {TranscriptionSource::LocalModel, true, "small", R"({"engine":"whisper","applied":true})"},
  };
  for (const auto& c : cases) {
    state_->dictation.transcription_source.set(c.source);
    state_->dictation.cloud_audio_consent.set(c.consent);
    state_->model.selected_model.set(c.model);
    EXPECT_EQ(call("get_dictionary_hint_status")->text(), c.answer);
  }
}

TEST_F(Dictionary, ExportThenImportRoundTrip) {
  test::TempDir dir;
  // Cancelled dialogs answer null and change nothing.
  EXPECT_EQ(call("export_dictionary")->value(), Json());
  EXPECT_EQ(call("import_dictionary")->value(), Json());
  ASSERT_EQ(app_->dialog_requests.size(), 2u);
  EXPECT_EQ(app_->dialog_requests[0].file_name, "dictionary.txt");
  EXPECT_EQ(app_->dialog_requests[0].filters.size(), 1u);
  EXPECT_EQ(app_->dialog_requests[1].filters.size(), 2u);
  EXPECT_EQ(app_->dialog_requests[1].filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(app_->dialog_requests[1].parent_label, "main");

  choose(dir / "empty.txt");
  // With nothing stored the export still succeeds and answers 0, which differs from the null of a
  // cancelled dialog.
  EXPECT_EQ(call("export_dictionary")->value(), Json(0));
  EXPECT_EQ(test::slurp(dir / "empty.txt"), "");

  for (auto w : {"one", "two", "three"}) ASSERT_TRUE(call("add_dictionary_word", {{"word", w}})->resolved());
  choose(dir / "out.txt");
  EXPECT_EQ(call("export_dictionary")->value(), Json(3));
  // One word per line in list order, with a newline between words and none after the last.
  EXPECT_EQ(test::slurp(dir / "out.txt"), "three\ntwo\none");
  const int before = events("dictionary-updated");

  // Into an empty dictionary the order reverses: the last line becomes the newest.
  ASSERT_TRUE(call("delete_dictionary_word", {{"id", (*dictionary::list_words())[0].id}})->resolved());
  // Index 0 is looked up afresh for each call, so three deletes of the front entry empty the list
  // of three.
  ASSERT_TRUE(call("delete_dictionary_word", {{"id", (*dictionary::list_words())[0].id}})->resolved());
  ASSERT_TRUE(call("delete_dictionary_word", {{"id", (*dictionary::list_words())[0].id}})->resolved());
  // The dialog still points at out.txt, so this reads back what the export wrote.
  EXPECT_EQ(call("import_dictionary")->value(), Json(3));
  EXPECT_EQ(words(), (std::vector<std::string>{"one", "two", "three"}));
  // Three deletes send one event each and the import sends one for the whole file, not one per
  // line.
  EXPECT_EQ(events("dictionary-updated"), before + 4);

  // Nothing new: 0, nothing saved or announced.
  const auto mtime = std::filesystem::last_write_time(file());
  // Both lines are stored already in another letter case, and the carriage return must not become
  // part of the word.
  test::write_file(dir / "same.txt", "ONE\r\nTwo\n");
  choose(dir / "same.txt");
  EXPECT_EQ(call("import_dictionary")->value(), Json(0));
  EXPECT_EQ(std::filesystem::last_write_time(file()), mtime);
  EXPECT_EQ(events("dictionary-updated"), before + 4);
}

TEST_F(Dictionary, ImportLines) {
  test::TempDir dir;
  // Four lines survive: OpenAI is trimmed, Kubernetes is taken once although it returns in lower
  // case, macOS loses its NUL, and GitHub follows. Blank lines and the line of 121 characters are
  // skipped without failing the import. The s suffix keeps the literal from ending at the NUL.
  test::write_file(dir / "words.txt",
                   "  OpenAI  \r\nKubernetes\n\n\r\nkubernetes\nmac\0OS\r\n"s + std::string(121, 'x') + "\nGitHub\n");
  choose(dir / "words.txt");
  auto r = call("import_dictionary");
  ASSERT_TRUE(r->resolved()) << r->value();
  EXPECT_EQ(r->value(), Json(4));
  EXPECT_EQ(words(), (std::vector<std::string>{"GitHub", "macOS", "Kubernetes", "OpenAI"}));

  // 600 new lines into a dictionary of 10: 500 kept, and 500 of them are the
  // imported ones (the last 500 lines, newest first).
  store::JsonStore::reset_registry();
  fill(10, "old");
  std::string many;
  // Line ends alternate between LF and CRLF, so both kinds must work within one file.
  for (int i = 0; i < 600; ++i) many += "new" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  test::write_file(dir / "many.txt", many);
  choose(dir / "many.txt");
  // Every line added counts, the 100 that the cap dropped again included.
  EXPECT_EQ(call("import_dictionary")->value(), Json(600));
  auto list = words();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), "new599");
  // new599 down to new100 make 500, so none of the ten old entries is left.
  EXPECT_EQ(list.back(), "new100");
}

TEST_F(Dictionary, ALongImportKeepsTheNewestLinesAndCountsEveryOne) {
  // The speed of a long import is the benchmark's (bench/dictionary); this
  // pins what such a file leaves: the newest 500 lines, the old entries cut,
  // the lines already stored not counted again.
  test::TempDir dir;
  fill(20, "old");
  std::string big;
  constexpr int kLines = 20'000;
  for (int i = 0; i < kLines; ++i) big += "term" + std::to_string(i) + "\n";
  // OLD3 matches old3 regardless of case, and term7 came earlier in this same file. Both lie far
  // outside the newest 500, yet they still count as known, so the answer is 20000 and not 20002.
  big += "OLD3\nterm7\n";  // already there: not counted again
  test::write_file(dir / "big.txt", big);
  choose(dir / "big.txt");
  auto r = call("import_dictionary");
  ASSERT_TRUE(r->resolved()) << r->value();
  EXPECT_EQ(r->value(), Json(kLines));
  auto list = words();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), "term" + std::to_string(kLines - 1));
  // 20000 - 500 = 19500, the oldest line that still fits.
  EXPECT_EQ(list.back(), "term" + std::to_string(kLines - 500));
}

TEST_F(Dictionary, ImportAndExportRefusals) {
  test::TempDir dir;
  ASSERT_TRUE(call("add_dictionary_word", {{"word", "Zed"}})->resolved());
  const std::string before = test::slurp(file());

  // The byte E9 followed by a newline is not valid UTF-8, so the import refuses the whole file and
  // does not skip just the line.
  test::write_file(dir / "latin1.txt", "caf\xE9\n");
  choose(dir / "latin1.txt");
  auto bad = call("import_dictionary");
  ASSERT_FALSE(bad->resolved());
  EXPECT_EQ(bad->value().get<std::string>().rfind("Failed to read file: ", 0), 0u);
  choose(dir / "missing.txt");
  EXPECT_EQ(call("import_dictionary")->value().get<std::string>().rfind("Failed to read file: ", 0), 0u);

  choose(dir.path());  // a folder cannot be written as a file
  auto w = call("export_dictionary");
  ASSERT_FALSE(w->resolved());
  EXPECT_EQ(w->value().get<std::string>().rfind("Failed to write file: ", 0), 0u);

  // A file URL that names another host is refused before the file is read, hence a different
  // message than for the same file above.
  choose_url("file://server.example/" + (dir / "latin1.txt").string());
  EXPECT_EQ(call("import_dictionary")->value(), Json("Unsupported file selection: URL is not a valid path"));
  EXPECT_EQ(test::slurp(file()), before);

  // A local file URL with %20 names the file with the space.
  test::write_file(dir / "my words.txt", "Fleet\n");
  choose_url("file://" + (dir / "my%20words.txt").string());
  EXPECT_EQ(call("import_dictionary")->value(), Json(1));
  // The host localhost is accepted as this machine, and %20 is decoded for a file to be written
  // just as for one to be read.
  choose_url("file://localhost" + (dir / "my%20export.txt").string());
  EXPECT_EQ(call("export_dictionary")->value(), Json(2));
  EXPECT_EQ(test::slurp(dir / "my export.txt"), "Fleet\nZed");
}

}  // namespace
