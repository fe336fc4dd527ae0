// The start-up load: what counts as usable for each key, the fallbacks, the
// two repairs in the file and the shortcut collision rules.
#include <functional>

#include "settings/preferences/loader.h"
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;
using V = std::vector<std::string>;

// One row of a table test. The keys in stored go to the file, check gets the state that the load
// filled, and each string in warnings must turn up in that load's log. A row with no warnings
// makes no claim about the log.
struct Case {
  std::string name;
  Json stored;  // merged over {"schema_version": 20, "insertionMode": "batch"}
  std::function<void(AppState&)> check;
  std::vector<std::string> warnings = {};
};

class SettingsLoader : public SettingsTest {
 protected:
  // Runs load() once per row on a fresh AppState and a newly written file, so a value left by one
  // row can't satisfy the next. SCOPED_TRACE puts the row's name into a failure message, since the
  // rows share the same assertion lines.
  void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      state = std::make_shared<AppState>();
      // The base file already holds a canonical insertion mode. Without it the load would repair
      // that key and save the file in each row, as RepairsInTheFile shows for a missing key.
      Json file = {{"schema_version", 20}, {"insertionMode", "batch"}};
      // The merge replaces whole top-level values. A dotted name such as "overlay.offset.x" is one
      // flat key, not a path, and a row could also override schema_version or insertionMode.
      for (auto it = c.stored.begin(); it != c.stored.end(); ++it) file[it.key()] = it.value();
      write_file(file.dump());
      // The capture has to exist before load() runs, because the warnings are logged during the
      // load.
      LogCapture log;
      load();
      c.check(*state);
      for (const auto& w : c.warnings) EXPECT_TRUE(log.contains(w)) << w;
    }
  }
};

// An unusable value costs its own key and nothing else: the key falls back and the rest still
// loads. Maps and lists are filtered entry by entry. In the day buckets "+20001" counts as day
// 20001, while the entries with a count of -1, 2.5 or "7" and the day too large for 64 bits drop
// out.
TEST_F(SettingsLoader, ValuesAndFallbacks) {
  run_cases({
      {"known model", {{"model", "large-v3"}},
       [](AppState& s) {
         EXPECT_EQ(s.model.selected_model.get(), "large-v3");
         // The engine is derived from the model, as this row stores no engine key at all.
         EXPECT_EQ(s.model.stt_engine.get(), "whisper");
       }},
      {"parakeet", {{"model", "parakeet-tdt-v3-int8"}},
       [](AppState& s) { EXPECT_EQ(s.model.stt_engine.get(), "parakeet"); }},
      {"unknown model, engine key ignored", {{"model", "Small"}, {"stt.engine", "parakeet"}},
       [](AppState& s) {
         EXPECT_EQ(s.model.selected_model.get(), "small");
         // A stored engine can't override the model's own. The file says "parakeet", but the model
         // in use is "small", which runs on "whisper".
         EXPECT_EQ(s.model.stt_engine.get(), "whisper");
       }},
      {"language and favourites", {{"language", "DE "}, {"language.favorites", {"fr", 3, "FR", "de"}}},
       [](AppState& s) {
         EXPECT_EQ(s.dictation.language.get(), "de");
         // Favourites are cleaned in order: "fr" stays, 3 is no string, "FR" folds to the "fr"
         // already taken, and "de" stays. Four stored entries become two.
         EXPECT_EQ(s.dictation.favorite_languages.get(), (V{"fr", "de"}));
       }},
      {"bad language kept, favourites from it", {{"language", "xx"}},
       [](AppState& s) {
         EXPECT_EQ(s.dictation.language.get(), "en");
         // With no favourites stored, the list is built from the language in use after the
         // fallback, so it holds "en" and not the rejected "xx".
         EXPECT_EQ(s.dictation.favorite_languages.get(), V{"en"});
       }},
      {"booleans read strictly",
       {{"audio_feedback.enabled", "false"}, {"transcript_cleanup.enabled", false},
        {"transcription.cloud_audio_consent", 1}, {"crash_reports.enabled", 0}},
       [](AppState& s) {
         // Strings and numbers are not converted to booleans. "false" and 0 leave their switches
         // on, and 1 does not grant the cloud audio consent; the one real JSON false in this row,
         // for cleanup, is obeyed.
         EXPECT_TRUE(s.overlay.audio_feedback_enabled.get());
         EXPECT_FALSE(s.dictation.cleanup_enabled.get());
         EXPECT_FALSE(s.dictation.cloud_audio_consent.get());
         EXPECT_TRUE(s.settings.crash_reports_enabled.get());
       }},
      {"overlay look", {{"overlay.style", "Minimal"}, {"overlay.bar_color", "#ABCDEF"}, {"audio_feedback.preset", 3}},
       [](AppState& s) {
         EXPECT_EQ(s.overlay.style.get(), "classic");
         // Normalizing differs by key: the colour is lower-cased and kept, whereas the style
         // "Minimal" is not accepted as written and gives "classic".
         EXPECT_EQ(s.overlay.bar_color.get(), "#abcdef");
         EXPECT_EQ(s.overlay.audio_feedback_preset.get(), "soft");
       }},
      {"post-process off forces the switch off",
       {{"transcript_post_process.enabled", true}, {"transcript_post_process.mode", "off"}},
       [](AppState& s) { EXPECT_FALSE(s.post_process.enabled.get()); }},
      {"post-process auto", {{"transcript_post_process.enabled", true}, {"transcript_post_process.mode", " Auto "}},
       [](AppState& s) {
         EXPECT_TRUE(s.post_process.enabled.get());
         // The mode is trimmed and matched without regard to case, so " Auto " is read as auto,
         // which maps to SecureCloud. The stored enabled flag counts here, unlike in the row
         // above, where the mode "off" overrides it.
         EXPECT_EQ(s.post_process.mode.get(), PostProcessMode::SecureCloud);
       }},
      {"source", {{"transcription.source", " CLOUD\t"}},
       [](AppState& s) { EXPECT_EQ(s.dictation.transcription_source.get(), TranscriptionSource::Cloud); }},
      {"formatting",
       {{"app_formatting.global_profile", {{"code", nullptr}}}, {"app_formatting.custom_mappings", "x"},
        {"app_formatting.enabled", false}},
       [](AppState& s) {
         // A profile may also be stored as an object with the profile's name as its key, so
         // {"code": null} reads as Code. The unusable mappings beside it become an empty map and
         // don't stop the enabled flag from being read.
         EXPECT_EQ(s.formatting.global_profile.get(), FormattingProfile::Code);
         EXPECT_TRUE(s.formatting.custom_mappings.get().empty());
         EXPECT_FALSE(s.formatting.enabled.get());
       }},
      {"formatting profile exact", {{"app_formatting.global_profile", "Formal"},
                                    {"app_formatting.custom_mappings", {{"Slack", "casual"}}}},
       [](AppState& s) {
         // Profile names are matched with their case, unlike languages and modes: "Formal" gives
         // no profile, while "casual" in the mappings is accepted.
         EXPECT_FALSE(s.formatting.global_profile.get().has_value());
         EXPECT_EQ(s.formatting.custom_mappings.get(),
                   (std::map<std::string, FormattingProfile>{{"Slack", FormattingProfile::Casual}}));
       }},
      {"agent companion", {{"agent_companion.sound_enabled", false}, {"agent_companion.enabled", "no"}},
       [](AppState& s) {
         EXPECT_TRUE(s.agent_companion.enabled.get());
         EXPECT_FALSE(s.agent_companion.sound_enabled.get());
       }},
      {"day buckets",
       {{"local_usage.daily_words",
         {{"20000", 15}, {"+20001", 3}, {"abc", 4}, {"20002", -1}, {"20003", 2.5}, {"20004", "7"}, {"+", 1},
          {" 5", 1}, {"99999999999999999999", 1}, {"18446744073709551615", 6}}}},
       [](AppState& s) {
         // Day numbers are unsigned 64-bit, the largest included.
         EXPECT_EQ(s.local_usage.daily_words.get(),
                   (std::map<std::uint64_t, std::uint64_t>{{20000, 15}, {20001, 3}, {18446744073709551615ULL, 6}}));
       }},
  });
}

// A placement comes from overlay.placement, as an object or an array, and otherwise from the two
// legacy offsets, which are needed together. A bad part spoils the whole placement: a monitor
// origin of 1.5 or 5000000000 discards good x and y values too. With no usable source the state
// holds no placement.
TEST_F(SettingsLoader, OverlayPlacement) {
  using window_policy::OverlayMonitor;
  using window_policy::OverlayOffset;
  auto placement = [](AppState& s) { return s.overlay.placement.get(); };
  // The expected monitor for the positional row. Its array holds a name and an origin but no third
  // item, so the uuid stays empty; 1440 and 0 are the origin's x and y.
  const OverlayMonitor dp1{std::string("DP-1"), 1440, 0, std::nullopt};
  run_cases({
      {"legacy only", {{"overlay.offset.x", 10}, {"overlay.offset.y", 20.5}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{10, 20.5, std::nullopt})); }},
      {"placement wins, whole monitor kept",
       {{"overlay.offset.x", 10}, {"overlay.offset.y", 20},
        {"overlay.placement",
         {{"x", 1.5}, {"y", 2}, {"monitor", {{"name", "DP-1"}, {"origin", {1440, 0}}, {"uuid", "u-1"}}}}}},
       [&](AppState& s) {
         // The legacy pair 10, 20 is ignored once the placement is usable, and the uuid must
         // survive next to the name and origin.
         EXPECT_EQ(placement(s), (OverlayOffset{1.5, 2, OverlayMonitor{std::string("DP-1"), 1440, 0, "u-1"}}));
       }},
      {"monitor without name or uuid", {{"overlay.placement", {{"x", 1}, {"y", 2}, {"monitor", {{"origin", {-5, 7}}}}}}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{1, 2, OverlayMonitor{std::nullopt, -5, 7, {}}})); }},
      {"array form", {{"overlay.placement", {120.5, 30, nullptr}}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{120.5, 30, std::nullopt})); }},
      {"positional monitor", {{"overlay.placement", Json::array({3, 4, Json::array({"DP-1", {1440, 0}})})}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{3, 4, dp1})); }},
      {"two-element array", {{"overlay.placement", {1, 2}}},
       [&](AppState& s) { EXPECT_FALSE(placement(s).has_value()); }},
      {"bad placement falls back to legacy",
       {{"overlay.offset.x", 7}, {"overlay.offset.y", 8}, {"overlay.placement", {{"x", "1"}, {"y", 2}}}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{7, 8, std::nullopt})); }},
      {"a string placement falls back to legacy",
       {{"overlay.offset.x", 7}, {"overlay.offset.y", 8}, {"overlay.placement", "bottom"}},
       [&](AppState& s) { EXPECT_EQ(placement(s), (OverlayOffset{7, 8, std::nullopt})); }},
      {"origin out of 32 bits",
       {{"overlay.placement", {{"x", 1}, {"y", 2}, {"monitor", {{"origin", {5000000000LL, 0}}}}}}},
       [&](AppState& s) { EXPECT_FALSE(placement(s).has_value()); }},
      {"fractional origin", {{"overlay.placement", {{"x", 1}, {"y", 2}, {"monitor", {{"origin", {1.5, 0}}}}}}},
       [&](AppState& s) { EXPECT_FALSE(placement(s).has_value()); }},
      {"one legacy key", {{"overlay.offset.x", 7}}, [&](AppState& s) { EXPECT_FALSE(placement(s).has_value()); }},
  });
  // The legacy keys are read, never rewritten.
  EXPECT_FALSE(read_file().contains("overlay.placement"));
}

// Collisions are settled by precedence. A saved Transform hotkey gives way to the dictation hotkey
// and to an active recording mode trigger, and goes back to ControlLeft, ShiftLeft, F12. A saved
// trigger equal to those built-in Transform keys gives way in turn and becomes AltRight.
TEST_F(SettingsLoader, Shortcuts) {
  auto keys = [](const hotkey::HotkeyBinding& b) { return b.keys(); };
  run_cases({
      {"empty list kept silently", {{"hotkey.keys", Json::array()}},
       [&](AppState& s) { EXPECT_EQ(keys(s.hotkey.dictation.get()), V{"AltRight"}); }},
      {"invalid hotkey", {{"hotkey.keys", {"KeyA"}}},
       [&](AppState& s) { EXPECT_EQ(keys(s.hotkey.dictation.get()), V{"AltRight"}); },
       {"[settings] Ignoring invalid saved hotkey: "}},
      {"valid hotkey, non-strings dropped", {{"hotkey.keys", {"F5", 3}}},
       [&](AppState& s) { EXPECT_EQ(keys(s.hotkey.dictation.get()), V{"F5"}); }},
      {"double tap needs one key", {{"recording_mode.keys", {"AltRight", "ShiftLeft"}}},
       [&](AppState& s) {
         auto t = s.hotkey.recording_mode.get();
         ASSERT_TRUE(t);
         // No gesture is stored, so the double-tap rule applies and two keys are one too many. The
         // whole trigger is replaced by the default AltRight; it is not cut down to its first key,
         // though that key happens to be the same.
         EXPECT_EQ(t->binding().keys(), V{"AltRight"});
       },
       {"[settings] Ignoring invalid saved recording mode trigger: Double-tap recording mode trigger must be a single "
        "key."}},
      {"combo accepted", {{"recording_mode.keys", {"AltRight", "ShiftLeft"}}, {"recording_mode.gesture", "combo"}},
       [&](AppState& s) {
         auto t = s.hotkey.recording_mode.get();
         ASSERT_TRUE(t);
         EXPECT_EQ(t->gesture(), hotkey::RecordingModeGesture::Combo);
         // The same two keys as in the row above are kept whole, because the stored gesture is now
         // "combo".
         EXPECT_EQ(t->binding().keys().size(), 2u);
       }},
      {"transform equal to dictation", {{"hotkey.keys", {"F6"}}, {"transform.hotkey.keys", {"F6"}}},
       [&](AppState& s) { EXPECT_EQ(keys(s.hotkey.transform.get()), (V{"ControlLeft", "ShiftLeft", "F12"})); },
       {"[settings] Ignoring saved transform hotkey because it collides with another shortcut"}},
      {"transform equal to trigger while recording mode is off",
       {{"recording_mode.enabled", false}, {"recording_mode.keys", {"ControlRight"}},
        {"transform.hotkey.keys", {"ControlRight"}}},
       [&](AppState& s) {
         // A trigger that is switched off reserves no keys, so the Transform hotkey may hold
         // ControlRight as well.
         EXPECT_EQ(keys(s.hotkey.transform.get()), V{"ControlRight"});
         EXPECT_FALSE(s.hotkey.recording_mode_enabled.load());
       }},
      {"transform equal to trigger while recording mode is on",
       {{"recording_mode.enabled", true}, {"recording_mode.keys", {"ControlRight"}},
        {"transform.hotkey.keys", {"ControlRight"}}},
       [&](AppState& s) {
         // With recording mode on, the same stored keys do collide. The trigger keeps ControlRight
         // and Transform falls back to its built-in keys.
         EXPECT_EQ(keys(s.hotkey.transform.get()), (V{"ControlLeft", "ShiftLeft", "F12"}));
         EXPECT_EQ(s.hotkey.recording_mode.get()->binding().keys(), V{"ControlRight"});
       },
       {"[settings] Ignoring saved transform hotkey because it collides with another shortcut"}},
      {"trigger equal to the built-in Transform",
       {{"recording_mode.keys", {"ControlLeft", "ShiftLeft", "F12"}}, {"recording_mode.gesture", "combo"}},
       [&](AppState& s) { EXPECT_EQ(s.hotkey.recording_mode.get()->binding().keys(), V{"AltRight"}); },
       {"[settings] Ignoring saved recording mode trigger because it collides with Transform"}},
  });
}

// Covers the two cases in which a load writes to the file: an insertion mode that is missing or
// not canonical, and a selected optional role that its visibility map hides. The last part checks
// that a file needing neither repair is left alone.
TEST_F(SettingsLoader, RepairsInTheFile) {
  // Insertion mode: anything but the canonical string is rewritten.
  write_file(R"({"schema_version": 20, "insertionMode": "LIVE"})");
  {
    LogCapture log;
    load();
    EXPECT_TRUE(log.contains("[settings] Invalid insertion mode; using batch"));
  }
  EXPECT_EQ(read_file()["insertionMode"], "batch");
  write_file(R"({"schema_version": 20})");
  load();
  EXPECT_EQ(read_file()["insertionMode"], "batch");

  // A sticky optional role is made visible again, keeping the map's other entries.
  state = std::make_shared<AppState>();
  write_file(R"({"schema_version": 20, "insertionMode": "batch", "transcript_post_process.cloud_role": "sales_email_same",
                 "transform_builtin_roles.enabled": {"sales_email_same": false, "future_role": false}})");
  {
    LogCapture log;
    load();
    EXPECT_TRUE(log.contains("[settings] Sticky optional role was hidden; re-enabled its visibility"));
  }
  // The repair flips the selected role's entry and merges it into the stored map. The other entry
  // stays false; replacing the map would lose it.
  EXPECT_EQ(read_file()["transform_builtin_roles.enabled"], (Json{{"sales_email_same", true}, {"future_role", false}}));
  EXPECT_EQ(state->post_process.cloud_role.get(), PlatformCloudRefineRole::SalesEmailSame);

  // Already visible: nothing written.
  state = std::make_shared<AppState>();
  auto text = R"({"schema_version":20,"insertionMode":"batch","transcript_post_process.cloud_role":"sales_email_same","transform_builtin_roles.enabled":{"sales_email_same":true}})";
  write_file(text);
  LogCapture log;
  load();
  // The text is compared instead of the parsed JSON, so a save that merely changed spacing or key
  // order would show up too.
  EXPECT_EQ(read_text(), text);
  EXPECT_FALSE(log.contains("Sticky optional role"));
}

// Both repairs are due here and neither can be saved. The load must log each failure, go on, and
// still use the repaired values in memory.
TEST_F(SettingsLoader, FailedRepairSavesAreLoggedAndTheRuntimeKeepsTheRepair) {
  write_file(R"({"schema_version": 20, "insertionMode": "LIVE", "transcript_post_process.cloud_role": "sales_email_same"})");
  // The order matters: the file is written and the store opened while saving still works, and
  // saves are broken just before the load. The handle is kept to look at the store afterwards.
  auto opened = store::JsonStore::open("settings.json");
  ASSERT_TRUE(opened);
  break_saves();
  LogCapture log;
  load();
  EXPECT_TRUE(log.contains("[settings] Failed to persist normalized insertion mode: "));
  EXPECT_TRUE(log.contains("[settings] Failed to persist self-healed role visibility: "));
  EXPECT_TRUE(log.contains("[settings] Sticky optional role was hidden; re-enabled its visibility"));
  EXPECT_EQ(state->dictation.insertion_mode.get(), InsertionMode::Batch);
  // The file holds no visibility map at all, which counts as hidden, so the repair creates a map
  // with this single entry.
  EXPECT_EQ(state->transform.builtin_enabled.get(), (std::map<std::string, bool>{{"sales_email_same", true}}));
  // The rest of the load went on.
  EXPECT_TRUE(state->settings.crash_reports_enabled.get());
  // The handle opened earlier sees the repaired map, so the loader's change reached the store in
  // memory even though the save failed.
  EXPECT_EQ((*opened)->get("transform_builtin_roles.enabled"), (Json{{"sales_email_same", true}}));
}

TEST_F(SettingsLoader, CloudRoleAndSubsystemEntries) {
  std::vector<std::string> calls;
  // Replaces the crash reporting hook with a recorder, so the test can see what the load passes on
  // and how many times.
  settings::hooks().crash_reporting_switch = [&](bool on) { calls.push_back(on ? "crash:on" : "crash:off"); };
  const Json record = {{"id", "abc"},         {"name", "Tidy"},       {"instruction", "Tidy it"},
                       {"shortcut", Json::array()}, {"review_before_paste", false}, {"origin", "user"},
                       {"created_at", 1700000000000}, {"updated_at", 1700000000500}};

  // A stored role string with the two values it must turn into: the id of a custom transform, if
  // one is found, and the built-in role.
  struct RoleCase {
    std::string stored;
    std::optional<std::string> id;
    PlatformCloudRefineRole role;
  };
  // A "custom:" value is trimmed and its id looked up among the stored records. "abc" exists and
  // is kept; "gone" and the empty id match nothing and leave no id. In all three the role reads as
  // Refine, while "autofix" names a built-in role directly.
  std::vector<RoleCase> cases = {
      {" custom:abc ", "abc", PlatformCloudRefineRole::Refine},
      {"custom:gone", std::nullopt, PlatformCloudRefineRole::Refine},
      {"custom:", std::nullopt, PlatformCloudRefineRole::Refine},
      {"autofix", std::nullopt, PlatformCloudRefineRole::Autofix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Emptied for each case, so that the comparison below sees the calls of this load alone.
    calls.clear();
    state = std::make_shared<AppState>();
    write_file(Json{{"schema_version", 20},
                    {"insertionMode", "batch"},
                    {"crash_reports.enabled", false},
                    {"custom_transforms", {record}},
                    {"transcript_post_process.cloud_role", c.stored}}
                   .dump());
    load();
    EXPECT_EQ(state->post_process.cloud_custom_transform_id.get(), c.id);
    EXPECT_EQ(state->post_process.cloud_role.get(), c.role);
    // The stored string must stay as it was, spaces and dangling ids included: the cleaned-up role
    // lives in the state and is not written back.
    EXPECT_EQ(read_file()["transcript_post_process.cloud_role"], c.stored);
    // Comparing the whole list proves that the stored false was passed on exactly once.
    EXPECT_EQ(calls, (V{"crash:off"}));
    EXPECT_FALSE(state->settings.crash_reports_enabled.get());
  }
}

// Loads eleven records that test validity and shortcut collisions together. An invalid record is
// skipped whole, but a record whose shortcut is the problem stays in the list and just gets no
// binding.
TEST_F(SettingsLoader, CustomTransformRecordsAndTheirShortcuts) {
  auto rec = [](std::string id, Json shortcut) {
    return Json{{"id", id},          {"name", "T " + id}, {"instruction", "Do " + id}, {"shortcut", std::move(shortcut)},
                {"review_before_paste", false}, {"origin", "user"}, {"created_at", 10},   {"updated_at", 20}};
  };
  // Takes the record by value and changes one field, so the resulting record differs from a valid
  // one in a single point and is rejected for that reason.
  auto with = [](Json r, const char* key, Json v) {
    r[key] = std::move(v);
    return r;
  };
  Json stored = Json::array({
      rec("a", {"ControlLeft", "AltLeft", "KeyT"}),
      rec("dictation", {"AltRight"}),                         // the dictation hotkey
      rec("transform", {"ShiftLeft", "ControlLeft", "F12"}),  // the Transform hotkey, in another order
      rec("again", {"KeyT", "AltLeft", "ControlLeft"}),       // the first record's keys
      rec("bad", {"NoSuchKey"}),
      // The array form carries all eight values; a missing review flag reads as true.
      Json::array({"arr", "Arr", "Do arr", Json::array(), true, "shared", 1, 2}),
      {{"id", "defaults"}, {"name", "D"}, {"instruction", "I"}, {"origin", "user"}, {"created_at", 3},
       {"updated_at", 4}},
      // Invalid records are skipped: a missing time, a negative or fractional one, a short array.
      {{"id", "x"}, {"name", "X"}, {"instruction", "I"}, {"origin", "user"}, {"created_at", 3}},
      with(rec("neg", Json::array()), "created_at", -1),
      with(rec("frac", Json::array()), "updated_at", 1.5),
      Json::array({"short", "S", "I"}),
  });
  write_file(Json{{"schema_version", 20}, {"custom_transforms", stored}}.dump());
  LogCapture log;
  load();
  auto list = state->transform.custom_records.get();
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.id);
  // Seven of the eleven records remain, in file order. The index checks below rely on this order.
  EXPECT_EQ(ids, (V{"a", "dictation", "transform", "again", "bad", "arr", "defaults"}));
  EXPECT_EQ(list[0].created_at, 10u);
  EXPECT_EQ(list[0].updated_at, 20u);
  EXPECT_EQ(list[5].origin, "shared");
  EXPECT_TRUE(list[6].review_before_paste);
  EXPECT_TRUE(list[6].shortcut.empty());
  // Colliding shortcuts are cleared in memory only; the bad one stays but binds nothing.
  EXPECT_EQ(list[0].shortcut, (V{"ControlLeft", "AltLeft", "KeyT"}));
  EXPECT_TRUE(list[1].shortcut.empty());
  EXPECT_TRUE(list[2].shortcut.empty());
  // Among the records the earlier one wins. "again" lists the keys of "a" in reverse, and as key
  // order is ignored it counts as a duplicate and loses its shortcut.
  EXPECT_TRUE(list[3].shortcut.empty());
  EXPECT_EQ(list[4].shortcut, V{"NoSuchKey"});
  EXPECT_TRUE(log.contains("[custom-transforms] Ignoring saved Transform shortcut for dictation: "
                           "This shortcut is already used for dictation."));
  EXPECT_TRUE(log.contains("[custom-transforms] Ignoring saved Transform shortcut for transform: "
                           "This shortcut is already used for the Transform shortcut."));
  EXPECT_TRUE(log.contains("[custom-transforms] Ignoring saved Transform shortcut for again: "
                           "This shortcut is already used by another Transform."));
  EXPECT_TRUE(log.contains("[custom-transforms] Ignoring invalid saved Transform shortcut: "));
  // One message for each skipped record: "x", "neg", "frac" and the short array.
  EXPECT_EQ(log.count("[custom-transforms] Ignoring invalid stored record: "), 4u);
  auto bindings = state->transform.custom_bindings.get();
  // Just "a" ends up bound. Three records lost their shortcut, "bad" has a key that can't be
  // bound, and "arr" and "defaults" have no shortcut. The ASSERT guards the index access that
  // follows.
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].transform_id, "a");
  // The file has no insertionMode, so this load does save that repair. The stored records must
  // come through the save unchanged, with the skipped ones and the colliding shortcuts still in
  // place.
  EXPECT_EQ(read_file()["custom_transforms"], stored);  // the file is not rewritten

  write_file(Json{{"schema_version", 20}, {"custom_transforms", "not a list"}}.dump());
  // A fresh state is needed here, as the old one still holds the seven records from the first
  // load.
  state = std::make_shared<AppState>();
  load();
  EXPECT_TRUE(state->transform.custom_records.get().empty());
  EXPECT_TRUE(log.contains("[custom-transforms] Ignoring invalid stored records: not an array"));
}

}  // namespace
}  // namespace quor::test
