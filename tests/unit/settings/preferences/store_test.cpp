// Single-key writes: the schema stamp, unknown keys, and a failed save that
// a later save makes good.
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;

class SettingsStore : public SettingsTest {};

TEST_F(SettingsStore, PersistStampsTheSchemaVersionWithoutLoweringIt) {
  struct Case {
    const char* stored;  // the member text, or nullptr for absent
    Json after;
  };
  std::vector<Case> cases = {
      {nullptr, 20}, {"\"7\"", 20}, {"7.5", 20}, {"-1", 20}, {"19", 20}, {"20.0", 20}, {"20", 20}, {"25", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    std::string text = c.stored ? fmt::format(R"({{"schema_version": {}, "foo": {{"hand": "edited"}}}})", c.stored)
                                : R"({"foo": {"hand": "edited"}})";
    write_file(text);
    persist_setting_plain("language", "de");
    auto f = read_file();
    EXPECT_EQ(f["schema_version"], c.after);
    EXPECT_EQ(f["language"], "de");
    EXPECT_EQ(f["foo"], (Json{{"hand", "edited"}}));
  }
}

TEST_F(SettingsStore, FailedSaveIsWrittenByTheNextSuccessfulOne) {
  write_file(R"({"schema_version": 20})");
  auto opened = store::JsonStore::open("settings.json");
  ASSERT_TRUE(opened);
  break_saves();
  auto r = settings::persist_setting(app, "language", "de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to save settings: ", 0), 0u) << r.error();
  std::filesystem::remove_all(file());
  persist_setting_plain("overlay.style", "minimal");
  auto f = read_file();
  EXPECT_EQ(f["language"], "de");
  EXPECT_EQ(f["overlay.style"], "minimal");
}

TEST_F(SettingsStore, OpenFailureAtStartUpLoadsNothing) {
  // A data folder that is a file: the store cannot be opened.
  std::filesystem::remove_all(home.data_dir());
  std::ofstream(home.data_dir()) << "x";
  store::JsonStore::reset_registry();
  LogCapture log;
  load();
  EXPECT_TRUE(log.contains("[settings] Failed to open settings store at settings.json: "));
  auto r = settings::persist_setting(app, "language", "de");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to open settings store: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace quor::test
