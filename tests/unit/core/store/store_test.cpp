/*
 * Exercises JsonStore against real files in a temporary home: a file is opened, changed in memory
 * through set, written by save, and then read back from disk with a separate parse. Opening the
 * same name again yields the same object, so handles share their values before anything is saved.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/store/kv_store.h"
#include "support/temp_dir.h"

using namespace quor;
using json::Json;

namespace {
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
}  // namespace

TEST(JsonStore, OneInstancePerFileAndSaveKeepsUnknownKeys) {
  test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  { std::ofstream(home.data_dir() / "settings.json") << R"({"future.key":{"a":[1,2]},"language":"en"})"; }
  auto a = store::JsonStore::open("settings.json");
  auto b = store::JsonStore::open("settings.json");
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares addresses, not contents: two separate instances would each save their own copy and
  // undo the other's changes.
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("language", Json("cs"));
  EXPECT_EQ((*b)->get("language"), Json("cs"));  // seen before any save
  ASSERT_TRUE((*b)->save().ok());
  auto saved = Json::parse(read(home.data_dir() / "settings.json"));
  EXPECT_EQ(saved["future.key"], Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(saved["language"], Json("cs"));
  // A name that climbs out of the data directory must be refused.
  EXPECT_FALSE(store::JsonStore::open("../escape.json").ok());
}

TEST(JsonStore, UnparsableOrNonObjectFileIsSetAsideNotOverwritten) {
  // A file nested past the depth limit counts as unreadable too: copying or
  // saving it would recurse until the stack runs out.
  const std::string deep = R"({"language":"cs","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  // The first text is cut short, while the next two are valid JSON but not objects, so parsing
  // successfully is not enough for a file to be accepted.
  for (const std::string& content : {std::string("{\"language\": \"cs\""), std::string("[1,2,3]"),
                                     std::string("\"text\""), deep}) {
    test::TempHome home;
    std::filesystem::create_directories(home.data_dir());
    { std::ofstream(home.data_dir() / "settings.json") << content; }
    auto s = store::JsonStore::open("settings.json");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->size(), 0u);
    std::size_t aside = 0;
    for (auto& e : std::filesystem::directory_iterator(home.data_dir())) {
      auto name = e.path().filename().string();
      if (name.rfind("settings.json.corrupt-", 0) == 0) {
        ++aside;
        // The copy set aside must match the original text exactly, so the user's data can still be
        // recovered by hand.
        EXPECT_EQ(read(e.path()), content);
      }
    }
    EXPECT_EQ(aside, 1u) << content.substr(0, 40);
    (*s)->set("language", Json("en"));
    EXPECT_TRUE((*s)->save().ok());
  }
}

TEST(JsonStore, ConcurrentSetAndSaveEndWithLatestOnDisk) {
  test::TempHome home;
  auto s = *store::JsonStore::open("history.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread writes its own key, so the last value must be 49 for all four however the
        // threads interleave; an older snapshot written late would show a smaller number.
        s->set("k" + std::to_string(t), Json(i));
        ASSERT_TRUE(s->save().ok());
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->save().ok());
  auto saved = Json::parse(read(s->path()));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["k" + std::to_string(t)], Json(49));
}
