#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/store/entries.h"
#include "support/temp_dir.h"

using namespace quor;

namespace {
struct Note {
  std::string id;
};
Note decode_note(const json::Json& v) { return Note{json::field<std::string>(v, "id")}; }
json::OrderedJson encode_note(const Note& n) {
  json::OrderedJson j;
  j["id"] = n.id;
  return j;
}
}  // namespace

// A change reads, extends and writes back the whole list, so two changes
// that overlapped would write over each other's record.
TEST(EntryFile, ChangesAtTheSameTimeKeepEveryRecordOnDisk) {
  test::TempHome home;
  store::EntryFile<Note> file("notes.json", "notes", decode_note, encode_note);
  // A long list widens each change's read-to-write span, where overlapping
  // changes would lose records.
  {
    auto change = file.change();
    ASSERT_TRUE(change.ok());
    for (int i = 0; i < 2000; ++i) change->entries.push_back({"old-" + std::to_string(i)});
    ASSERT_TRUE(change->save().ok());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto change = file.change();
        ASSERT_TRUE(change.ok()) << change.error();
        change->entries.push_back({std::to_string(t) + "-" + std::to_string(i)});
        ASSERT_TRUE(change->save().ok());
      }
    });
  for (auto& t : threads) t.join();
  auto removed = file.remove("2-7");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*file.remove("2-7"));

  std::ifstream in(home.data_dir() / "notes.json");
  auto saved = json::Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_EQ(saved["entries"].size(), 2099u);
  std::set<std::string> ids;
  for (const auto& e : saved["entries"]) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 2099u);
  EXPECT_FALSE(ids.contains("2-7"));
  EXPECT_TRUE(ids.contains("3-24"));
}
