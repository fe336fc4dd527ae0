// Files of every older schema migrate and load to the expected file contents
// and runtime copies.
#include "support/build_paths.h"
#include <filesystem>
#include <functional>
#include <set>

#include "settings/preferences/migrations.h"
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;

// Reads the fixture in binary mode, so its bytes reach the test unchanged; the corrupt-file test
// compares them byte for byte. A fixture that cannot be opened gives an empty string here, and the
// failure shows only later in the checks.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/unit/settings/preferences/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a migration from nothing writes.
Json fresh_file() {
  // Whole files are compared with this object, so a key or default changed in a migration step has
  // to change here too. The dotted names are flat keys, not paths into nested objects. A null
  // value means the key is present and holds null, which is not the same as a missing key.
  // One-element braces such as {"en"} build an array, not a string.
  return Json{{"language", "en"},
              {"audio_feedback.preset", "soft"},
              {"app_formatting.enabled", true},
              {"app_formatting.global_profile", nullptr},
              {"app_formatting.custom_mappings", Json::object()},
              {"overlay.bar_color", "gray"},
              {"transcript_post_process.enabled", false},
              {"transcript_post_process.mode", "off"},
              {"agent_companion.enabled", true},
              {"agent_companion.sound_enabled", true},
              {"agent_companion.show_prompt_tail", true},
              {"agent_companion.claude_code.installed", false},
              {"agent_companion.claude_code.installed_version", nullptr},
              {"agent_companion.opencode.installed", false},
              {"agent_companion.opencode.installed_version", nullptr},
              {"agent_companion.codex.installed", false},
              {"agent_companion.codex.installed_version", nullptr},
              {"recording_mode.enabled", true},
              {"recording_mode.gesture", "double_tap"},
              {"recording_mode.keys", {"AltRight"}},
              {"overlay.style", "classic"},
              {"language.favorites", {"en"}},
              {"transcript_post_process.cloud_consent", false},
              {"transcript_post_process.cloud_role", "refine"},
              {"transcription.source", "local_model"},
              {"transcription.cloud_audio_consent", false},
              {"stt.engine", "whisper"},
              {"crash_reports.enabled", true},
              {"insertionMode", "batch"},
              {"schema_version", 20}};
}

// Replaces or adds whole top-level keys and never merges nested objects. The base is taken by
// value, so the caller's object stays as it was.
Json with(Json base, const Json& overrides) {
  for (auto it = overrides.begin(); it != overrides.end(); ++it) base[it.key()] = it.value();
  return base;
}

// One fixture and what start-up must make of it, both on disk and in memory.
struct Case {
  std::string fixture;
  // Exactly the file after start-up, when given; else the members below.
  std::optional<Json> whole_file;
  // Looked at only when whole_file is empty. The file may then hold further keys that nobody
  // checks, so anything that must not appear belongs in absent.
  Json members = Json::object();
  std::vector<std::string> absent;
  // Runs for every case, after the file checks. It must always be set, because calling an empty
  // std::function throws.
  std::function<void(AppState&)> runtime;
};

class SettingsMigrations : public SettingsTest {};

// File and runtime are checked separately because they may differ on purpose: a value the loader
// cannot use can stay in the file while the running program gets a fallback. The fixtures also
// include a schema newer than the current one, whose version 25 must not be lowered to 20.
TEST_F(SettingsMigrations, EveryOlderSchemaMigratesAndLoads) {
  std::vector<Case> cases = {
      {"v0.json",
       with(fresh_file(), {{"model", "small"},
                           {"language", "de"},
                           {"language.favorites", {"de"}},
                           {"insertionMode", "live"},
                           {"hand.edited", {{"keep", {1, 2}}}}}),
       {},
       {},
       [](AppState& s) {
         EXPECT_EQ(s.model.selected_model.get(), "small");
         EXPECT_EQ(s.dictation.language.get(), "de");
         // The favourites follow the stored language, so the list is "de" here and not the "en" of
         // a fresh file.
         EXPECT_EQ(s.dictation.favorite_languages.get(), std::vector<std::string>{"de"});
         EXPECT_EQ(s.overlay.audio_feedback_preset.get(), "soft");
         EXPECT_EQ(s.dictation.insertion_mode.get(), InsertionMode::Live);
       }},
      // From 5 on, the earlier steps' keys are not invented.
      {"v5.json",
       std::nullopt,
       {{"transcript_post_process.mode", "local_standard"},
        {"transcript_post_process.enabled", true},
        {"language.favorites", {"cs"}},
        {"stt.engine", "parakeet"},
        {"schema_version", 20}},
       {"overlay.bar_color", "app_formatting.enabled"},
       [](AppState& s) {
         EXPECT_TRUE(s.post_process.enabled.get());
         EXPECT_EQ(s.post_process.mode.get(), PostProcessMode::LocalStandard);
         EXPECT_EQ(s.model.stt_engine.get(), "parakeet");
         // The file has no overlay.bar_color, as the absent list demands, so this gray exists only
         // in memory.
         EXPECT_EQ(s.overlay.bar_color.get(), "gray");
       }},
      {"v10.json",
       std::nullopt,
       {{"transcript_post_process.mode", "secure_cloud"}, {"transcript_post_process.enabled", true},
        {"overlay.style", nullptr}},
       {},
       [](AppState& s) {
         EXPECT_EQ(s.post_process.mode.get(), PostProcessMode::SecureCloud);
         EXPECT_TRUE(s.post_process.enabled.get());
         // The expected file value is null, not "classic", so the default style is supplied to the
         // runtime without being stored.
         EXPECT_EQ(s.overlay.style.get(), "classic");
       }},
      {"v10_unknown_mode.json",
       std::nullopt,
       {{"transcript_post_process.mode", "off"}, {"transcript_post_process.enabled", false}},
       {},
       [](AppState& s) { EXPECT_FALSE(s.post_process.enabled.get()); }},
      {"v12.json",
       std::nullopt,
       {{"language.favorites", Json::array()}, {"language", "xx"}},
       {},
       [](AppState& s) {
         // The file keeps the unknown code "xx" and the empty list. Only the runtime copies are
         // repaired: the language becomes "en", and the empty favourites are then filled with that
         // language.
         EXPECT_EQ(s.dictation.language.get(), "en");
         EXPECT_EQ(s.dictation.favorite_languages.get(), std::vector<std::string>{"en"});
       }},
      {"v14.json",
       std::nullopt,
       {{"transcript_post_process.mode", "secure_cloud"}, {"transcript_post_process.cloud_role", "autofix"}},
       {"language.favorites", "overlay.style"},
       [](AppState& s) {
         EXPECT_EQ(s.post_process.cloud_role.get(), PlatformCloudRefineRole::Autofix);
         EXPECT_EQ(s.post_process.mode.get(), PostProcessMode::SecureCloud);
       }},
      {"v16.json",
       std::nullopt,
       {{"model", "huge"}, {"stt.engine", "whisper"}},
       {},
       [](AppState& s) {
         // "huge" is not a known model. It stays in the file, and the runtime falls back to
         // "small".
         EXPECT_EQ(s.model.selected_model.get(), "small");
         EXPECT_EQ(s.model.stt_engine.get(), "whisper");
       }},
      {"v17.json",
       std::nullopt,
       {{"transform_builtin_roles.enabled", {{"sales_email_same", true}}}, {"crash_reports.enabled", true}},
       {},
       [](AppState& s) {
         // The role in use matches the one built-in role that is switched on in the stored map.
         EXPECT_EQ(s.post_process.cloud_role.get(), PlatformCloudRefineRole::SalesEmailSame);
         EXPECT_EQ(s.transform.builtin_enabled.get(), (std::map<std::string, bool>{{"sales_email_same", true}}));
       }},
      {"v19.json",
       Json{{"schema_version", 20}, {"insertionMode", "batch"}, {"foo", "bar"}, {"language", "de"}},
       {},
       {},
       [](AppState& s) {
         EXPECT_EQ(s.dictation.insertion_mode.get(), InsertionMode::Batch);
         // No favourites are stored, and starting from version 19 the step that writes them is
         // already past. The loader therefore takes the list from the language, again without
         // writing it to the file.
         EXPECT_EQ(s.dictation.favorite_languages.get(), std::vector<std::string>{"de"});
       }},
      // Current: the migrations leave it alone; the loader repairs the mode.
      {"v20.json",
       Json{{"schema_version", 20},
            {"insertionMode", "batch"},
            {"language", "fr"},
            {"language.favorites", {"fr", 3, "FR", "de"}}},
       {},
       {},
       [](AppState& s) {
         // From "fr", 3, "FR", "de" the number is dropped, "FR" folds to "fr" and goes as a
         // duplicate, and the order of the rest is kept. The file still holds all four entries.
         EXPECT_EQ(s.dictation.favorite_languages.get(), (std::vector<std::string>{"fr", "de"}));
         EXPECT_EQ(s.dictation.insertion_mode.get(), InsertionMode::Batch);
       }},
      {"v25.json",
       Json{{"schema_version", 25}, {"insertionMode", "live"}, {"future.key", 1}},
       {},
       {},
       [](AppState& s) { EXPECT_EQ(s.dictation.insertion_mode.get(), InsertionMode::Live); }},
      {"version_string.json",
       with(fresh_file(), {{"overlay.bar_color", "#ABCDEF"}}),
       {},
       {},
       [](AppState& s) {
         // A version stored as a string gives the full set of fresh keys, just as a store at
         // version 0 would.
         EXPECT_EQ(s.dictation.language.get(), "en");
         // The migration keeps the stored capitals; the colour is lower-cased only in the runtime
         // copy.
         EXPECT_EQ(s.overlay.bar_color.get(), "#abcdef");
       }},
      {"version_fraction.json",
       with(fresh_file(), {{"model", "small"}, {"language", "uk"}, {"language.favorites", {"uk"}}}),
       {},
       {},
       [](AppState& s) { EXPECT_EQ(s.dictation.language.get(), "uk"); }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A new state for each case, set before load() reads the member. Otherwise a value loaded from
    // an earlier fixture could satisfy a later check.
    state = std::make_shared<AppState>();
    write_file(fixture(c.fixture));
    load();
    // Has to come after load(), which runs the migrations and saves their result.
    auto got = read_file();
    if (c.whole_file) {
      EXPECT_EQ(got, *c.whole_file);
    } else {
      for (auto it = c.members.begin(); it != c.members.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << it.key();
      for (const auto& k : c.absent) EXPECT_FALSE(got.contains(k)) << k;
    }
    c.runtime(*state);
  }
}

// A store that holds only its version gains exactly the keys of the steps
// from that version on: a step run too early or skipped shows here.
TEST_F(SettingsMigrations, EachVersionRunsExactlyItsSteps) {
  // The index is the schema version a step starts from, and the row lists the keys that step
  // writes. Steps that add nothing to a bare store still need their empty row, or all later rows
  // would shift. A new schema version needs a new row here and a higher bound in the loops below.
  const std::vector<std::vector<std::string>> written_by_step = {
      {"language", "audio_feedback.preset"},
      {"app_formatting.enabled", "app_formatting.global_profile", "app_formatting.custom_mappings"},
      {"overlay.bar_color"},  // versions 2 and 3 share one step
      {"overlay.bar_color"},
      {"transcript_post_process.enabled"},
      {"transcript_post_process.mode"},
      {"agent_companion.enabled", "agent_companion.sound_enabled", "agent_companion.show_prompt_tail"},
      {"agent_companion.claude_code.installed", "agent_companion.claude_code.installed_version",
       "agent_companion.opencode.installed", "agent_companion.opencode.installed_version"},
      {"agent_companion.codex.installed", "agent_companion.codex.installed_version"},
      {"recording_mode.enabled", "recording_mode.gesture", "recording_mode.keys"},
      {"transcript_post_process.enabled", "transcript_post_process.mode"},
      {"overlay.style"},
      {"language.favorites"},
      {"transcript_post_process.cloud_consent", "transcript_post_process.cloud_role"},
      {},  // only rewrites an "auto" mode
      {"transcription.source", "transcription.cloud_audio_consent"},
      {"stt.engine"},
      {},  // only for a sticky optional role
      {"crash_reports.enabled"},
      {"insertionMode"},
  };
  for (int v = 0; v < 20; ++v) {
    SCOPED_TRACE(v);
    write_file(Json{{"schema_version", v}}.dump());
    auto s = store::JsonStore::open("settings.json");
    ASSERT_TRUE(s);
    // Calls the migrations directly, without the loader, so that only keys written by the steps
    // can turn up in the file.
    ASSERT_TRUE(settings::migrate_settings_store(**s));
    std::set<std::string> want{"schema_version"};
    // For v = 17 the rows 17, 18 and 19 apply, which gives crash_reports.enabled and insertionMode
    // besides schema_version. A key listed in two rows counts once, since this is a set.
    for (int step = v; step < 20; ++step) want.insert(written_by_step[step].begin(), written_by_step[step].end());
    auto f = read_file();
    std::set<std::string> got;
    for (auto it = f.begin(); it != f.end(); ++it) got.insert(it.key());
    EXPECT_EQ(got, want);
    EXPECT_EQ(f["schema_version"], 20);
    // Step 12 writes the favourites, so from version 13 on the key is not there to compare. For
    // versions 1 to 12 the store has no language either, and the list still starts as "en".
    if (v <= 12) EXPECT_EQ(f["language.favorites"], Json::array({"en"}));
    if (v <= 5) EXPECT_EQ(f["transcript_post_process.mode"], "off");
  }

  // Values a step must leave alone.
  struct Kept {
    // The complete file before migration; the value under key must be the same afterwards. The
    // cases are a model of the wrong type, a mode that merely begins with "auto", and an engine
    // other than the default.
    Json stored;
    const char* key;
  };
  for (const auto& c : std::vector<Kept>{{{{"schema_version", 0}, {"model", 5}}, "model"},
                                         {{{"schema_version", 14}, {"transcript_post_process.mode", "autofix"}},
                                          "transcript_post_process.mode"},
                                         {{{"schema_version", 16}, {"stt.engine", "parakeet"}}, "stt.engine"}}) {
    SCOPED_TRACE(c.stored.dump());
    write_file(c.stored.dump());
    auto s = store::JsonStore::open("settings.json");
    ASSERT_TRUE(settings::migrate_settings_store(**s));
    EXPECT_EQ(read_file()[c.key], c.stored[c.key]);
  }
}

// The fixture class creates the data folder but no settings file, so everything found afterwards
// was written by load().
TEST_F(SettingsMigrations, FirstStartWritesTheDefaults) {
  load();
  EXPECT_EQ(read_file(), fresh_file());
}

TEST_F(SettingsMigrations, CurrentFileIsNotRewritten) {
  // Neither the migrations nor the loader save a file that is already current.
  write_file(R"({"schema_version":20,"insertionMode":"batch","x":1})");
  // Taken after write_file() and before load(). The text alone would not reveal a save that wrote
  // the same bytes again; the time stamp can.
  auto before = std::filesystem::last_write_time(file());
  auto text = read_text();
  load();
  EXPECT_EQ(read_text(), text);
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
}

TEST_F(SettingsMigrations, CorruptFileIsKeptAsideBeforeDefaultsAreWritten) {
  auto original = fixture("corrupt.json");
  write_file(original);
  LogCapture log;
  load();
  EXPECT_EQ(read_file(), fresh_file());
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) aside.push_back(e.path());
  // Must stop the test when it fails, because aside[0] is read next.
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), original);
  EXPECT_EQ(log.count("could not be parsed"), 1u);
}

TEST_F(SettingsMigrations, FailedMigrationSaveLoadsNothing) {
  write_file(R"({"schema_version": 3, "language": "de"})");
  auto s = store::JsonStore::open("settings.json");
  ASSERT_TRUE(s);
  // The order matters. The store is opened while the file is still readable and stays registered,
  // so load() works on this same store and meets the failure only when it saves. Calling
  // write_file() after the open would clear the registry and break that link.
  break_saves();
  LogCapture log;
  load();
  EXPECT_TRUE(log.contains("[settings] Failed to migrate settings store: Failed to save migrated settings: "));
  // The file said "de". The state still has its default, so loading stopped before any value was
  // copied.
  EXPECT_EQ(state->dictation.language.get(), "en");
  // The migrated values stay in memory for the next successful save.
  EXPECT_EQ((*s)->get("schema_version"), Json(20));
}

TEST_F(SettingsMigrations, InvalidInsertionModeWarnsOnceAtMigration) {
  LogCapture log;
  write_file(R"({"schema_version": 18, "insertionMode": 5})");
  load();
  EXPECT_EQ(read_file()["insertionMode"], "batch");
  // The migration replaces the 5 with "batch" before the loader reads the mode. The loader then
  // sees a valid value and has no reason to warn a second time.
  EXPECT_EQ(log.count("[settings] Invalid insertion mode; using batch"), 1u);
}

}  // namespace
}  // namespace quor::test
