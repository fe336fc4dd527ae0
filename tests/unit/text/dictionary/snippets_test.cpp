/*
 * Runs the snippet commands through the shared fixture and checks answers, file bytes and
 * snippets-updated events, then calls match_transcript directly on the stored snippets. Add,
 * update and delete save first and announce afterwards, so a failed save sends no event and leaves
 * the open store as it was. An update or delete that finds no id skips the save but still
 * announces. Files are seeded before the store is opened or after reset_registry.
 */
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "text/snippets/snippets.h"

using namespace quor;
using json::Json;

namespace {

class Snippets : public test::StoreCommands {
 protected:
  Snippets() : StoreCommands(&snippets::ipc) {}
  std::filesystem::path file() const { return home_.data_dir() / snippets::kStoreName; }
  // Returns the triggers in list order, newest first, as the open store sees them.
  std::vector<std::string> triggers() {
    std::vector<std::string> out;
    auto list = snippets::list_snippets();
    EXPECT_TRUE(list.ok());
    for (const auto& s : *list) out.push_back(s.trigger);
    return out;
  }
  // Puts t0 at the front, so t0 counts as the newest and the highest number is the first to be
  // cut.
  void fill(std::size_t n) {
    Json arr = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      arr.push_back({{"id", "sn-" + std::to_string(i)}, {"trigger", "t" + std::to_string(i)}, {"body", "b"}, {"createdAt", i}});
    test::write_file(file(), Json{{"entries", arr}}.dump());
  }
};

TEST_F(Snippets, AddWritesTheExactFileAndAnnouncesIt) {
  EXPECT_EQ(call("get_snippets")->value(), Json::array());
  auto r = call("add_snippet", {{"trigger", "insert email"}, {"body", "me@example.com"}});
  ASSERT_TRUE(r->resolved()) << r->value();
  const std::string id = r->value()["id"];
  EXPECT_EQ(id.rfind("sn-1700000000123456789-", 0), 0u);
  EXPECT_EQ(r->text(), "{\"id\":\"" + id +
                           "\",\"trigger\":\"insert email\",\"body\":\"me@example.com\",\"createdAt\":1700000000123}");
  // The exact text pins key order, indentation and the missing newline at the end.
  EXPECT_EQ(test::slurp(file()), "{\n  \"entries\": [\n    {\n      \"id\": \"" + id +
                                 "\",\n      \"trigger\": \"insert email\",\n      \"body\": \"me@example.com\",\n"
                                 "      \"createdAt\": 1700000000123\n    }\n  ]\n}");
  EXPECT_EQ(events("snippets-updated"), 1);

  // No checks on the texts: empty and duplicate triggers are stored as given.
  ASSERT_TRUE(call("add_snippet", {{"trigger", ""}, {"body", ""}})->resolved());
  ASSERT_TRUE(call("add_snippet", {{"trigger", "insert email"}, {"body", "other"}})->resolved());
  EXPECT_EQ(triggers(), (std::vector<std::string>{"insert email", "", "insert email"}));
  EXPECT_FALSE(call("add_snippet", {{"trigger", "x"}})->resolved());  // body missing
}

// 60 seeded entries plus the new one make 61. The cut goes straight down to 50 and not just by
// one: new and t0 to t48 stay.
TEST_F(Snippets, CapAt50AlsoCutsAHandExtendedList) {
  fill(60);
  ASSERT_TRUE(call("add_snippet", {{"trigger", "new"}, {"body", "b"}})->resolved());
  auto list = triggers();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front(), "new");
  EXPECT_EQ(list.back(), "t48");
}

TEST_F(Snippets, UpdateAndDeleteByIdAndAlwaysAnnounce) {
  // Two records share the id sn-a on purpose, because update and delete treat such a pair
  // differently.
  test::write_file(file(), R"({"entries":[{"id":"sn-a","trigger":"x","body":"1","createdAt":5},)"
                           R"({"id":"sn-b","trigger":"y","body":"2","createdAt":6},)"
                           R"({"id":"sn-a","trigger":"z","body":"3","createdAt":7}]})");
  const auto mtime = std::filesystem::last_write_time(file());
  EXPECT_EQ(call("update_snippet", {{"id", "sn-none"}, {"trigger", "q"}, {"body", "q"}})->value(), Json());
  EXPECT_EQ(call("delete_snippet", {{"id", "sn-none"}})->value(), Json());
  // Neither command found its id, so nothing was saved, yet each of them sent its event.
  EXPECT_EQ(std::filesystem::last_write_time(file()), mtime);
  EXPECT_EQ(events("snippets-updated"), 2);

  // Update changes the first record with the id, keeping its place and createdAt.
  ASSERT_TRUE(call("update_snippet", {{"id", "sn-a"}, {"trigger", "X"}, {"body", "one"}})->resolved());
  auto list = *snippets::list_snippets();
  // The last value is createdAt, still 5 as in the seeded file; an update must not make the
  // snippet look new.
  EXPECT_EQ(list[0], (snippets::Snippet{"sn-a", "X", "one", 5}));
  EXPECT_EQ(list[2].trigger, "z");
  // Delete removes every record with the id.
  ASSERT_TRUE(call("delete_snippet", {{"id", "sn-a"}})->resolved());
  EXPECT_EQ(triggers(), std::vector<std::string>{"y"});
  EXPECT_EQ(events("snippets-updated"), 4);
}

TEST_F(Snippets, UnreadableRecordIsSetAsideAndAddGoesOn) {
  // The first record has no createdAt, which is enough to make it unreadable. The add must keep
  // the second record and put its own in front.
  test::write_file(file(), R"({"entries":[{"id":"sn-1","trigger":"sig","body":"Best"},)"
                           R"({"id":"sn-2","trigger":"ok","body":"fine","createdAt":2}]})");
  auto r = call("add_snippet", {{"trigger", "new"}, {"body", "b"}});
  ASSERT_TRUE(r->resolved()) << r->value();
  EXPECT_EQ(triggers(), (std::vector<std::string>{"new", "ok"}));
  auto aside = set_aside(snippets::kStoreName);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(test::slurp(aside[0]).find("\"sig\""), std::string::npos);

  // A file that does not parse at all is set aside before the first write.
  store::JsonStore::reset_registry();
  // Moves time on so that the second copy is not made at the same instant as the first; the final
  // count needs two separate files.
  clock_->advance(std::chrono::milliseconds(3));
  test::write_file(file(), "[1, 2");
  ASSERT_TRUE(call("add_snippet", {{"trigger", "a"}, {"body", "b"}})->resolved());
  EXPECT_EQ(triggers(), std::vector<std::string>{"a"});
  EXPECT_EQ(set_aside(snippets::kStoreName).size(), 2u);
}

TEST_F(Snippets, FailedSaveLeavesTheOpenStoreAsBefore) {
  ASSERT_TRUE(call("add_snippet", {{"trigger", "a"}, {"body", "1"}})->resolved());
  block_saves(file());
  // The whole list of calls is built before the first one runs. Both ids are therefore read from
  // the open store, which still answers although its file is blocked, and both belong to the
  // single snippet a.
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"add_snippet", {{"trigger", "b"}, {"body", "2"}}},
           {"update_snippet", {{"id", (*snippets::list_snippets())[0].id}, {"trigger", "c"}, {"body", "3"}}},
           {"delete_snippet", {{"id", (*snippets::list_snippets())[0].id}}}}) {
    auto r = call(cmd, args);
    ASSERT_FALSE(r->resolved()) << cmd;
    EXPECT_EQ(r->value().get<std::string>().rfind("Failed to save snippets: ", 0), 0u) << r->value();
    // Checked after each command, since a change left behind in memory by one would also distort
    // the next.
    EXPECT_EQ(triggers(), std::vector<std::string>{"a"}) << cmd;
  }
  // The one event comes from the first add; the three failed commands sent none.
  EXPECT_EQ(events("snippets-updated"), 1);
}

TEST_F(Snippets, MatchReadsTheStoreAndKeepsSpokenCommandsWithoutIt) {
  ASSERT_TRUE(call("add_snippet", {{"trigger", "insert email"}, {"body", "Sent {{date}}"}})->resolved());
  // This trigger collides with a built-in spoken command. The built-in one wins, so the match
  // below gives a line break and not the stored body.
  ASSERT_TRUE(call("add_snippet", {{"trigger", "New line"}, {"body", "never"}})->resolved());
  const std::int64_t dec_14_2026_2130_utc = 1797283800;
  // Letter case and the closing mark do not matter for a match. Just the five characters before
  // the date are compared, so the test does not depend on how the date is written out.
  EXPECT_EQ(snippets::match_transcript("INSERT EMAIL!", dec_14_2026_2130_utc).value_or("none").substr(0, 5), "Sent ");
  EXPECT_EQ(snippets::match_transcript("New line.", 0), std::optional<std::string>("\n"));
  // A hyphen inside the phrase is not ignored, so this is no match.
  EXPECT_EQ(snippets::match_transcript("insert e-mail", 0), std::nullopt);

  store::JsonStore::reset_registry();
  test::write_file(file(), R"({"entries":{"not":"a list"}})");
  // Spoken commands must go on working when the stored list cannot be read.
  EXPECT_EQ(snippets::match_transcript("question mark", 0), std::optional<std::string>("?"));
}

}  // namespace
