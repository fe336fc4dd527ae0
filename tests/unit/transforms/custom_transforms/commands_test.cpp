// The custom Transform commands through the IPC registry, as the Transforms
// section calls them: answers and refusal texts, what settings.json holds,
// that a restart loads it back, and that the hotkey thread sees new bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/shortcuts/shortcuts.h"
#include "settings/preferences/loader.h"
#include "settings/preferences/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "transforms/custom_transforms/commands.h"

namespace quor::custom_transforms {
namespace {

using json::Json;

// Each test sends a command through the registry and then checks up to four places: the answer,
// the live state, the settings.json file and the events the app emitted. The commands run against
// a temporary home folder, so the file holds just what the test itself caused to be stored.
class Commands : public ::testing::Test {
 protected:
  // The key monitor is switched on here because commands that name explicit keys are refused while
  // it is inactive; a test that wants the refusal turns it off itself.
  Commands() {
    std::filesystem::create_directories(home.data_dir());
    state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
    state->hotkey.key_monitor->set_active(true);
  }
  // The store registry is static and outlives a fixture, so a store opened by one test would still
  // be there for the next. The destructor body runs before the members go, so the temporary home
  // still exists at this point.
  ~Commands() override { store::JsonStore::reset_registry(); }

  // The answer, or {"error": text}.
  Json call(const std::string& cmd, Json args) {
    // A rejected command also carries its text in value(), so that is wrapped under "error" to
    // tell it from an answer. Commands with nothing to return answer null.
    auto r = app.invoke(registry.invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait());
    return r->resolved() ? r->value() : Json{{"error", r->value()}};
  }
  // The name and instruction are written over whatever extra holds, so rows that need a bad name
  // or instruction go through call() directly.
  Json create(std::string name, Json extra = Json::object()) {
    extra["name"] = std::move(name);
    extra["instruction"] = "Make it shorter.";
    return call("create_custom_transform", std::move(extra));
  }
  std::filesystem::path file() const { return home.data_dir() / "settings.json"; }
  // Parses the file from disk on each call instead of asking the store, so a passing check proves
  // that the write got there.
  Json stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }
  // Counts since the app was made, not since the last call, so a test that wants to show "no
  // update" has to compare with an earlier count.
  int settings_updates() {
    int n = 0;
    for (const auto& e : app.events()) n += e.event == "settings-updated";
    return n;
  }
  // Lists the ids that have a live binding, in binding order; a Transform without a shortcut does
  // not show up.
  std::vector<std::string> bound_ids() {
    std::vector<std::string> ids;
    for (const auto& b : state->transform.custom_bindings.get()) ids.push_back(b.transform_id);
    return ids;
  }

  // The order of the members matters: app is built from state, so state has to come first, and
  // home is destroyed last because it is declared first.
  test::TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  // The shortcuts commands are registered next to the custom Transform ones so that a test can
  // check collisions from both sides. The bare ipc() is a function call, while in ipc::Ipc the
  // name before the colons is looked up as a namespace.
  ipc::Ipc registry = [] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(ipc());
    b.push_back(shortcuts::ipc());
    return ipc::Ipc::create(std::move(b));
  }();
};

// Ten creates meet nine digits: T1 to T9 get Left Option + 1 to 9, and T10 is still created, but
// without a shortcut.
TEST_F(Commands, CreatedTransformsTakeAltDigitsInTurnAndReachTheFileAndTheHotkeyThread) {
  std::vector<std::string> ids;
  for (int n = 1; n <= 10; ++n) {
    const auto wakeups = state->hotkey.key_monitor->wakeups();
    // The second create passes an empty shortcut list, which counts as none given: it is still
    // assigned Digit2.
    Json r = create("T" + std::to_string(n), n == 2 ? Json{{"shortcut", Json::array()}} : Json::object());
    ASSERT_FALSE(r.contains("error")) << r;
    ids.push_back(r["id"]);
    if (n <= 9) {
      EXPECT_EQ(r["shortcut"], (Json{"AltLeft", "Digit" + std::to_string(n)}));
      EXPECT_EQ(r["shortcut_label"], "Left Option + " + std::to_string(n));
      EXPECT_NE(state->hotkey.key_monitor->wakeups(), wakeups) << "the hotkey thread is woken";
    } else {
      EXPECT_EQ(r["shortcut"], Json::array());
      EXPECT_EQ(r["shortcut_label"], "");
    }
  }
  EXPECT_EQ(settings_updates(), 10);
  // Just the first nine ids are bound, since the tenth has no keys to listen for.
  EXPECT_EQ(bound_ids(), std::vector<std::string>(ids.begin(), ids.begin() + 9));

  // The stored record keeps the data fields, while shortcut_label is worked out for the answer and
  // must not reach the file.
  const Json first = stored()["custom_transforms"][0];
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["name"], "T1");
  EXPECT_EQ(first["origin"], "user");
  EXPECT_EQ(first["review_before_paste"], true);
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  EXPECT_FALSE(first.contains("shortcut_label"));

  // Deleting the one on digit 1 frees it for the next.
  EXPECT_TRUE(call("delete_custom_transform", {{"id", ids[0]}}).is_null());
  // The freed digit goes to the next Transform created; T10, which had to go without, does not get
  // it on the delete.
  EXPECT_EQ(create("T11")["shortcut"], (Json{"AltLeft", "Digit1"}));
}

TEST_F(Commands, RefusalsAnswerTheirTextsAndChangeNothing) {
  // Set in the live state without a command, so F9 belongs to the Transform shortcut while the
  // file knows nothing of it.
  state->hotkey.transform.set(*hotkey::HotkeyBinding::from_tokens({"F9"}));
  Json owner = create("Owner", {{"shortcut", {"F8"}}});
  ASSERT_EQ(owner["shortcut"], Json{"F8"});
  // The baseline is taken after Owner is stored, so any later difference comes from a call that
  // should have been refused.
  const Json before = stored();
  const int updates = settings_updates();
  // An empty error means that some refusal is expected but its wording is not checked here. The
  // name " OWNER " collides with "Owner" because names are trimmed and compared without regard to
  // case.
  struct Row {
    Json args;
    std::string error;
  } rows[] = {
      {{{"name", "  "}, {"instruction", "i"}}, "Give the Transform a name."},
      {{{"name", "x"}, {"instruction", "BEGIN INSTRUCTION"}}, "The instruction cannot contain \"BEGIN INSTRUCTION\"."},
      {{{"name", " OWNER "}, {"instruction", "i"}}, "A Transform with this name already exists."},
      {{{"name", "x"}, {"instruction", "i"}, {"origin", "Shared"}}, "Unknown transform origin."},
      {{{"name", "x"}, {"instruction", "i"}, {"shortcut", {"AltRight"}}}, "This shortcut is already used for dictation."},
      {{{"name", "x"}, {"instruction", "i"}, {"shortcut", {"F9"}}},
       "This shortcut is already used for the Transform shortcut."},
      {{{"name", "x"}, {"instruction", "i"}, {"shortcut", {"F8"}}}, "This shortcut is already used by another Transform."},
      {{{"name", "x"}, {"instruction", "i"}, {"shortcut", {"KeyA"}}}, ""},  // the binding rules' own text
  };
  for (const auto& row : rows) {
    Json r = call("create_custom_transform", row.args);
    ASSERT_TRUE(r.contains("error")) << row.args;
    if (!row.error.empty()) EXPECT_EQ(r["error"], row.error) << row.args;
  }
  // A missing argument is refused before the naming rules apply, so the check asks just that the
  // text names the missing field.
  EXPECT_TRUE(call("create_custom_transform", {{"name", "x"}})["error"].get<std::string>().find("instruction") !=
              std::string::npos);

  const std::string id = owner["id"];
  EXPECT_EQ(call("set_custom_transform_shortcut", {{"id", id}, {"keys", {"F9"}}})["error"],
            "This shortcut is already used for the Transform shortcut.");
  EXPECT_EQ(call("set_custom_transform_shortcut", {{"id", "gone"}, {"keys", {"F7"}}})["error"],
            "That Transform no longer exists.");
  EXPECT_EQ(call("delete_custom_transform", {{"id", "gone"}})["error"], "That Transform no longer exists.");
  // The duplicate check comes before the existence check.
  EXPECT_EQ(call("update_custom_transform", {{"id", "gone"}, {"name", "owner"}, {"instruction", "i"}})["error"],
            "A Transform with this name already exists.");
  // With a free name the duplicate check passes, and the missing id is what gets reported.
  EXPECT_EQ(call("update_custom_transform", {{"id", "gone"}, {"name", "new"}, {"instruction", "i"}})["error"],
            "That Transform no longer exists.");

  // Without the key monitor explicit keys are refused; automatic ones are not.
  state->hotkey.key_monitor->set_active(false);
  EXPECT_EQ(call("set_custom_transform_shortcut", {{"id", id}, {"keys", {"F7"}}})["error"],
            shortcuts::kChangeUnavailable);
  EXPECT_EQ(create("Keys", {{"shortcut", {"F7"}}})["error"], shortcuts::kChangeUnavailable);
  // Checked before the next two calls, because those succeed and do write the file.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(settings_updates(), updates);
  // Owner sits on F8, so digit 1 is still free for the automatic choice.
  EXPECT_EQ(create("Auto")["shortcut"], (Json{"AltLeft", "Digit1"}));
  // Clearing a shortcut names no keys, so it too goes through while the monitor is off.
  EXPECT_EQ(call("set_custom_transform_shortcut", {{"id", id}, {"keys", Json::array()}})["shortcut_label"], "");

  // The fixed hotkeys refuse what a Transform owns.
  state->hotkey.key_monitor->set_active(true);
  // Left Option + 1 went to "Auto" just above, which makes it a Transform's key for the fixed
  // hotkeys as well.
  EXPECT_EQ(call("set_transform_hotkey", {{"keys", {"AltLeft", "Digit1"}}})["error"],
            "This shortcut is already used by one of your Transforms.");
}

TEST_F(Commands, UpdateAndShortcutChangesKeepWhatTheyDoNotTouch) {
  // Arguments are spelled in camel case (reviewBeforePaste), while answers and the file use
  // review_before_paste.
  Json made = create("Tone", {{"reviewBeforePaste", false}, {"origin", "shared"}});
  const std::string id = made["id"];
  // " TONE " is the record's own name once trimmed and lowercased, and it passes because the
  // record being updated is left out of the duplicate check. The call gives neither review flag,
  // origin nor shortcut, so those must survive.
  Json r = call("update_custom_transform", {{"id", id}, {"name", " TONE "}, {"instruction", " Friendlier. "}});
  ASSERT_FALSE(r.contains("error")) << r;
  EXPECT_EQ(r["name"], "TONE");
  EXPECT_EQ(r["instruction"], "Friendlier.");
  EXPECT_EQ(r["review_before_paste"], false);
  EXPECT_EQ(r["origin"], "shared");
  EXPECT_EQ(r["shortcut"], made["shortcut"]);
  EXPECT_EQ(r["created_at"], made["created_at"]);
  // Not strictly greater, since both calls can fall on the same clock reading.
  EXPECT_GE(r["updated_at"].get<std::uint64_t>(), made["updated_at"].get<std::uint64_t>());

  // Re-recording its own shortcut passes.
  r = call("set_custom_transform_shortcut", {{"id", id}, {"keys", {"Digit1", "AltLeft"}}});
  // The keys were sent as Digit1, AltLeft and come back with the modifier first, so the order of
  // pressing does not make a different shortcut.
  EXPECT_EQ(r["shortcut"], (Json{"AltLeft", "Digit1"})) << r;
  r = call("set_custom_transform_shortcut", {{"id", id}, {"keys", {"F6"}}});
  EXPECT_EQ(r["shortcut_label"], "F6");
  EXPECT_EQ(stored()["custom_transforms"][0]["shortcut"], Json{"F6"});
  // One entry for the id shows that the F6 binding replaced the Alt+digit one and was not added
  // beside it.
  EXPECT_EQ(bound_ids(), std::vector<std::string>{id});
}

TEST_F(Commands, DeletingTheStickyRoleStoresRefineAndARestartLoadsTheRest) {
  Json kept = create("Kept", {{"shortcut", {"F6"}}});
  Json sticky = create("Sticky");
  const std::string sticky_id = sticky["id"];
  // The file names Kept as the sticky Role while the state, set on the next line, names Sticky.
  // The delete goes by the state, so the stored value still turns to refine.
  ASSERT_TRUE(settings::persist_setting(app, "transcript_post_process.cloud_role", "custom:" + kept["id"].get<std::string>()));
  state->post_process.cloud_custom_transform_id.set(sticky_id);

  EXPECT_TRUE(call("delete_custom_transform", {{"id", sticky_id}}).is_null());
  // The dots are part of one top-level key; this is not a path into nested objects.
  EXPECT_EQ(stored()["transcript_post_process.cloud_role"], "refine");
  EXPECT_EQ(state->post_process.cloud_custom_transform_id.get(), std::nullopt);
  EXPECT_EQ(state->post_process.cloud_role.get(), PlatformCloudRefineRole::Refine);
  ASSERT_EQ(stored()["custom_transforms"].size(), 1u);

  // A restart with the kept Transform as the sticky Role.
  ASSERT_TRUE(settings::persist_setting(app, "transcript_post_process.cloud_role", "custom:" + kept["id"].get<std::string>()));
  // Dropping the registry makes the next open read the file again, which together with a new
  // AppState stands for the restart.
  store::JsonStore::reset_registry();
  auto fresh = std::make_shared<AppState>();
  auto reopened = store::JsonStore::open("settings.json");
  ASSERT_TRUE(reopened);
  settings::load_settings_store(*fresh, **reopened);
  auto records = fresh->transform.custom_records.get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "Kept");
  // The stored value has the form "custom:" plus the id; loading strips the prefix and keeps the
  // bare id.
  EXPECT_EQ(fresh->post_process.cloud_custom_transform_id.get(), kept["id"].get<std::string>());
  // Loading also rebuilds the bindings from the stored shortcuts, without any command being
  // called.
  ASSERT_EQ(fresh->transform.custom_bindings.get().size(), 1u);
  EXPECT_EQ(fresh->transform.custom_bindings.get()[0].binding.keys(), std::vector<std::string>{"F6"});
}

TEST_F(Commands, RoleFlagsStoreOnlyOptInsAndHidingTheStickyRoleResetsIt) {
  EXPECT_TRUE(call("set_builtin_role_review", {{"role", "autofix"}, {"enabled", true}}).is_null());
  EXPECT_TRUE(call("set_builtin_role_review", {{"role", "refine"}, {"enabled", true}}).is_null());
  EXPECT_TRUE(call("set_builtin_role_review", {{"role", "refine"}, {"enabled", false}}).is_null());
  // Refine was switched on and off again, and its entry is gone instead of staying as false.
  EXPECT_EQ(stored()["transform_review_before_paste.builtin"], (Json{{"autofix", true}}));
  EXPECT_EQ(state->transform.builtin_review.get(), (std::map<std::string, bool>{{"autofix", true}}));
  // The review command matches the role name exactly, unlike the enable command below, which trims
  // and lowercases " Sales_Email_SAME ".
  EXPECT_EQ(call("set_builtin_role_review", {{"role", "Autofix"}, {"enabled", true}})["error"],
            "Unknown transform role.");

  // Refine is what the sticky Role falls back to, and it is not among the roles that can be shown
  // or hidden.
  EXPECT_EQ(call("set_builtin_role_enabled", {{"role", "refine"}, {"enabled", true}})["error"],
            "Unknown optional transform role.");
  EXPECT_TRUE(call("set_builtin_role_enabled", {{"role", " Sales_Email_SAME "}, {"enabled", true}}).is_null());
  EXPECT_EQ(stored()["transform_builtin_roles.enabled"], (Json{{"sales_email_same", true}}));

  // Hidden while a custom Role is sticky: the sticky Role stays.
  state->post_process.cloud_role.set(PlatformCloudRefineRole::SalesEmailSame);
  // Both slots are set in memory only, so a cloud_role key in the file could come from nothing but
  // the command.
  state->post_process.cloud_custom_transform_id.set("someone");
  EXPECT_TRUE(call("set_builtin_role_enabled", {{"role", "sales_email_same"}, {"enabled", false}}).is_null());
  EXPECT_EQ(state->post_process.cloud_role.get(), PlatformCloudRefineRole::SalesEmailSame);
  EXPECT_FALSE(stored().contains("transcript_post_process.cloud_role"));

  // Hidden while it is the sticky Role: refine is stored first.
  state->post_process.cloud_custom_transform_id.set(std::nullopt);
  // The role was already hidden by the call above, yet hiding it again still resets the sticky
  // Role.
  EXPECT_TRUE(call("set_builtin_role_enabled", {{"role", "sales_email_same"}, {"enabled", false}}).is_null());
  EXPECT_EQ(stored()["transcript_post_process.cloud_role"], "refine");
  EXPECT_EQ(state->post_process.cloud_role.get(), PlatformCloudRefineRole::Refine);
  // With the last opt-in gone the key stays in the file as an empty object.
  EXPECT_EQ(stored()["transform_builtin_roles.enabled"], Json::object());
}

// A stored list this build cannot read in full (a hand-edited record with
// one wrong-typed field, or a value that is no list) loads what it can and
// leaves the file alone; the next write of the list first keeps the stored
// one aside, and writes nothing while that copy cannot be made.
TEST_F(Commands, UnreadableStoredRecordsAreKeptAsideBeforeTheListIsWrittenOver) {
  const Json good = {{"id", "ct-1"}, {"name", "Kept"}, {"instruction", "Shorter."}, {"shortcut", Json::array()},
                     {"review_before_paste", true}, {"origin", "user"}, {"created_at", 1}, {"updated_at", 1}};
  Json odd = good;
  odd["id"] = "ct-2";
  odd["name"] = "Hand edited";
  odd["created_at"] = "yesterday";
  // The name of the kept copy contains the clock's milliseconds, so a clock that stands still lets
  // the test know that name beforehand.
  auto clock = std::make_shared<test::FakeClock>();
  set_default_clock(clock);
  // A destructor does the reset so that an ASSERT that leaves the test early cannot leave the fake
  // clock installed for later tests.
  struct Restore {
    ~Restore() { set_default_clock(nullptr); }
  } restore;
  // Only regular files count, so the folder that blocks the copy further down is not taken for
  // one.
  auto asides = [&] {
    std::vector<Json> out;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      if (e.is_regular_file() && e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(Json::parse(ss.str()));
      }
    return out;
  };
  // The first row is a list with one good and one odd record, so one loads. The second is an
  // object keyed by id, not a list, so none does.
  struct Row {
    Json stored_list;
    std::size_t readable;
  } rows[] = {{Json{good, odd}, 1}, {Json{{"ct-1", good}}, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored_list.dump());
    store::JsonStore::reset_registry();
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) std::filesystem::remove_all(e.path());
    state = std::make_shared<AppState>();
    state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
    state->hotkey.key_monitor->set_active(true);
    // The commands work on the state the app holds, so the app must be given the new one or they
    // would act on the previous row's.
    app.set_state(state);
    // The temporary stream closes at the end of this statement, so the text is complete on disk
    // before the store opens it.
    std::ofstream(file(), std::ios::binary) << Json{{"schema_version", 20}, {"custom_transforms", row.stored_list}}.dump();
    auto opened = store::JsonStore::open("settings.json");
    ASSERT_TRUE(opened);
    settings::load_settings_store(*state, **opened);
    ASSERT_EQ(state->transform.custom_records.get().size(), row.readable);
    // Loading alone makes no copy; that waits for the first write of the list.
    EXPECT_TRUE(asides().empty());

    // Without the copy nothing is written: a folder stands where it would go.
    const std::string aside_name = "settings.json.corrupt-" + std::to_string(clock->unix_millis());
    // The inner folder keeps the blocking one from being empty, so a plain remove cannot clear it
    // out of the way.
    std::filesystem::create_directories(home.data_dir() / aside_name / "taken");
    EXPECT_NE(create("New").value("error", "").find("could not keep the unreadable Transforms aside"),
              std::string::npos);
    EXPECT_EQ(stored()["custom_transforms"], row.stored_list);
    // The refused create must not leave its record in memory either, or state and file would
    // disagree.
    EXPECT_EQ(state->transform.custom_records.get().size(), row.readable);
    std::filesystem::remove_all(home.data_dir() / aside_name);

    ASSERT_FALSE(create("New").contains("error"));
    // The new list is what could be read plus the new record: 1 + 1 for the first row, 0 + 1 for
    // the second. The odd record now lives on in the copy alone.
    EXPECT_EQ(stored()["custom_transforms"].size(), row.readable + 1);
    // The copy holds just the value of custom_transforms, not the whole settings file.
    EXPECT_EQ(asides(), std::vector<Json>{row.stored_list});
    // The list is readable now: later writes make no other copy.
    clock->advance(std::chrono::seconds(1));
    // The clock has moved on by a second, so another copy would get a name of its own and be seen
    // as a second entry.
    ASSERT_FALSE(create("Other").contains("error"));
    EXPECT_EQ(asides(), std::vector<Json>{row.stored_list});
  }
}

}  // namespace
}  // namespace quor::custom_transforms
