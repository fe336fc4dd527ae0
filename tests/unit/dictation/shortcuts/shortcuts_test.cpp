// The shortcut commands through the IPC registry, as the settings page calls
// them: refusals with their texts, what reaches settings.json and what is put
// in force for the polling thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/shortcuts/shortcuts.h"
#include "settings/preferences/store.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::shortcuts {
namespace {

using json::Json;

// Each test gets its own temporary home, state, app and command registry, and drives the commands
// by name through the registry's invoke handler, so argument checks and error texts are part of
// what is tested. A test then compares up to three places: the answer, settings.json in the
// temporary data folder, and the hotkey values held in the shared AppState. Setup that has to be
// in place without a save is written straight into that state.
class Shortcuts : public ::testing::Test {
 protected:
  // The monitor has to be set active here, because an inactive one makes the commands answer with
  // kChangeUnavailable before anything else is tried.
  Shortcuts() {
    std::filesystem::create_directories(home.data_dir());
    state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
    state->hotkey.key_monitor->set_active(true);
  }
  // The registry is reached through a static call and so is not tied to this fixture. The
  // destructor body runs before the members are destroyed, so the reset happens while the
  // temporary home still exists.
  ~Shortcuts() override { store::JsonStore::reset_registry(); }

  // The answer's exact text, or the error text prefixed with "error: ".
  std::string call(const std::string& cmd, Json args) {
    // The wait is an EXPECT because the ASSERT macros return without a value, which a function
    // returning a string cannot do. An error is read as a JSON string, so an error value of
    // another type would throw here.
    auto r = app.invoke(registry.invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait());
    return r->resolved() ? r->text() : "error: " + r->value().get<std::string>();
  }
  // A braced list of names becomes a JSON array: set_hotkey({"F10"}) sends {"keys":["F10"]}.
  std::string set_hotkey(Json keys) { return call("set_hotkey", {{"keys", std::move(keys)}}); }
  std::string set_transform(Json keys) { return call("set_transform_hotkey", {{"keys", std::move(keys)}}); }
  std::string set_mode(bool enabled, const std::string& gesture, Json keys) {
    return call("set_recording_mode_hotkey", {{"enabled", enabled}, {"gesture", gesture}, {"keys", std::move(keys)}});
  }

  std::filesystem::path file() const { return home.data_dir() / "settings.json"; }
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Without a file this gives an empty object instead of a parse error.
  Json stored() const { return std::filesystem::exists(file()) ? Json::parse(file_text()) : Json::object(); }

  // Puts the record straight into the state without a save, so a test can still check that no
  // settings.json was written.
  void own_by_custom_transform(std::vector<std::string> keys) {
    transform::CustomTransform t;
    t.id = "ct-1";
    t.name = "Shorten";
    t.shortcut = std::move(keys);
    state->transform.custom_records.set({t});
  }

  // Members are built in this order and destroyed in reverse: the home exists before the state and
  // the app, and the app needs the state it is handed.
  test::TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  // In front of :: the name ipc is looked up as a namespace, while ipc() is the function that
  // returns this feature's bundle. It is the only bundle registered, so no other feature can
  // answer a call.
  ipc::Ipc registry = [] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(ipc());
    return ipc::Ipc::create(std::move(b));
  }();
};

TEST_F(Shortcuts, EveryChangeIsRefusedWhileTheKeyMonitorIsInactive) {
  state->hotkey.key_monitor->set_active(false);
  const std::string refused = std::string("error: ") + kChangeUnavailable;
  EXPECT_EQ(set_hotkey({"AltRight"}), refused);  // even the keys already in force
  EXPECT_EQ(set_transform({"F9"}), refused);
  EXPECT_EQ(set_mode(true, "double_tap", {"AltRight"}), refused);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The rows share one state, so each row counts on the earlier ones having changed nothing. Four
// owners are in place: AltRight for dictation, Ctrl + Shift + F12 for Transform, AltLeft + Digit1
// for the custom record and F7 for the recording mode trigger.
TEST_F(Shortcuts, RefusalsLeaveShortcutsAndFileAsTheyWere) {
  own_by_custom_transform({"AltLeft", "Digit1"});
  state->hotkey.recording_mode_enabled = false;
  state->hotkey.recording_mode.set(
      *hotkey::RecordingModeTrigger::make(hotkey::RecordingModeGesture::Combo, *hotkey::HotkeyBinding::from_tokens({"F7"})));
  struct Row {
    std::string cmd;
    Json args;
    std::string error;
  };
  // Each row breaks one rule and is otherwise acceptable, so the text shows which check refused
  // it. AltLeft + KeyK would do as a combo and fails only as a double tap; F6 is free, so only the
  // spelling "Combo" is refused.
  const Row rows[] = {
      // The default Transform hotkey, pressed in another order.
      {"set_hotkey", {{"keys", {"ShiftLeft", "ControlLeft", "F12"}}}, "Dictation and Transform shortcuts must be different."},
      {"set_hotkey", {{"keys", {"Digit1", "AltLeft"}}}, "This shortcut is already used by one of your Transforms."},
      {"set_hotkey", {{"keys", {"KeyA"}}}, "Letters and digits need a Cmd, Ctrl, or Option modifier, e.g. Option + 1."},
      {"set_hotkey", {{"keys", {"Space"}}},
       "Unsupported key. Use Cmd/Ctrl/Option/Shift (left or right), F1-F12, letters, or digits."},
      {"set_transform_hotkey", {{"keys", {"AltRight"}}}, "Transform and dictation shortcuts must be different."},
      // The trigger is switched off but still owns its keys.
      {"set_transform_hotkey", {{"keys", {"F7"}}}, "Transform and recording mode shortcuts must be different."},
      {"set_transform_hotkey", {{"keys", {"AltLeft", "Digit1"}}}, "This shortcut is already used by one of your Transforms."},
      {"set_recording_mode_hotkey", {{"enabled", true}, {"gesture", "Combo"}, {"keys", {"F6"}}},
       "Unknown recording mode gesture: Combo"},
      {"set_recording_mode_hotkey", {{"enabled", true}, {"gesture", "double_tap"}, {"keys", {"AltLeft", "KeyK"}}},
       "Double-tap recording mode trigger must be a single key."},
      {"set_recording_mode_hotkey", {{"enabled", true}, {"gesture", "combo"}, {"keys", {"F12", "ControlLeft", "ShiftLeft"}}},
       "Recording mode and Transform shortcuts must be different."},
      {"set_recording_mode_hotkey", {{"enabled", true}, {"gesture", "combo"}, {"keys", {"AltLeft", "Digit1"}}},
       "This shortcut is already used by one of your Transforms."},
      // The shell refuses a missing argument before the command runs.
      {"set_recording_mode_hotkey", {{"enabled", true}, {"keys", {"F6"}}},
       "command set_recording_mode_hotkey missing required key gesture"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(call(r.cmd, r.args), "error: " + r.error) << r.cmd << " " << r.args.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(state->hotkey.dictation.get().keys(), std::vector<std::string>{"AltRight"});
  EXPECT_EQ(state->hotkey.transform.get().label(), "Left Ctrl + Left Shift + F12");
  // Several rows asked for enabled with other keys; the trigger must still be F7 and off.
  EXPECT_EQ(state->hotkey.recording_mode.get()->binding().keys(), std::vector<std::string>{"F7"});
  EXPECT_FALSE(state->hotkey.recording_mode_enabled.load());
}

TEST_F(Shortcuts, AcceptedShortcutsAreSavedPutInForceAndAnswered) {
  // The dictation hotkey may be the double-tap trigger's key.
  EXPECT_EQ(set_hotkey({"AltRight"}), R"({"keys":["AltRight"],"label":"Right Option"})");
  // Names are trimmed and modifiers go first, so " KeyK", "MetaLeft" is stored as MetaLeft, KeyK.
  // The label is built from that order, not from the order sent.
  EXPECT_EQ(set_hotkey({" KeyK", "MetaLeft"}), R"({"keys":["MetaLeft","KeyK"],"label":"Left Cmd + K"})");
  EXPECT_EQ(state->hotkey.dictation.get().label(), "Left Cmd + K");

  // Read after the dictation changes, so a different count below can only come from the Transform
  // change.
  const auto wakeups = state->hotkey.key_monitor->wakeups();
  EXPECT_EQ(set_transform({"F9", "ControlRight"}), R"({"keys":["ControlRight","F9"],"label":"Right Ctrl + F9"})");
  EXPECT_EQ(state->hotkey.transform.get().label(), "Right Ctrl + F9");
  // The polling thread is woken to take the new keys at once, and the pages
  // are told to reload.
  EXPECT_NE(state->hotkey.key_monitor->wakeups(), wakeups);
  EXPECT_EQ(state->hotkey.key_monitor->events(), 0u);
  // The overlay follows each hotkey change with its own state events; the
  // reload notice is what this checks.
  auto events = app.events();
  // Three changes have been accepted by now, and exactly one event may be left once the overlay's
  // are dropped. The size is asserted first because events[0] is read next.
  std::erase_if(events, [](const auto& e) { return e.event == "overlay-state"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "settings-updated");

  // Switched off, a trigger is still validated, stored and answered.
  EXPECT_EQ(set_mode(false, "combo", {"KeyJ", "AltLeft"}),
            R"({"enabled":false,"gesture":"combo","keys":["AltLeft","KeyJ"],"label":"Left Option + J"})");
  EXPECT_FALSE(state->hotkey.recording_mode_enabled.load());
  EXPECT_EQ(state->hotkey.recording_mode.get()->gesture(), hotkey::RecordingModeGesture::Combo);
  // The repeated key collapses to one, which is why the pair passes the single-key rule for a
  // double tap.
  EXPECT_EQ(set_mode(true, "double_tap", {"AltRight", "AltRight"}),
            R"({"enabled":true,"gesture":"double_tap","keys":["AltRight"],"label":"Right Option"})");
  EXPECT_TRUE(state->hotkey.recording_mode_enabled.load());

  // The file holds the last accepted values: the combo AltLeft + KeyJ has been replaced by the
  // double tap. Names such as "hotkey.keys" are flat keys with a dot in them, not nested objects.
  Json f = stored();
  EXPECT_EQ(f["hotkey.keys"], Json({"MetaLeft", "KeyK"}));
  EXPECT_EQ(f["transform.hotkey.keys"], Json({"ControlRight", "F9"}));
  EXPECT_EQ(f["recording_mode.enabled"], true);
  EXPECT_EQ(f["recording_mode.gesture"], "double_tap");
  EXPECT_EQ(f["recording_mode.keys"], Json({"AltRight"}));
  EXPECT_EQ(f["schema_version"], 20);
}

TEST_F(Shortcuts, AFailedSaveChangesNothingNowOrAtTheNextSave) {
  // rfind with position 0 is a starts-with test: an accepted answer is a JSON object, a refusal
  // starts with "error: ". This first save also provides the file that is put back later.
  ASSERT_EQ(set_mode(true, "combo", {"F6"}).rfind("{", 0), 0u);
  const std::string before = file_text();
  // A folder in the file's place makes every save fail.
  const auto saved_aside = home.data_dir() / "settings.saved";
  std::filesystem::rename(file(), saved_aside);
  // The inner folder keeps settings.json from being an empty directory, which a plain remove could
  // clear away.
  std::filesystem::create_directories(file() / "blocker");
  // Elements of a braced list are evaluated left to right, so the three calls run in this order
  // before the first check. Their keys are valid and free, leaving the save as the only thing that
  // can fail.
  for (const std::string& answer :
       {set_mode(false, "double_tap", {"F8"}), set_hotkey({"F10"}), set_transform({"F11"})})
    EXPECT_EQ(answer.rfind("error: Failed to save settings: ", 0), 0u) << answer;
  EXPECT_EQ(state->hotkey.recording_mode.get()->binding().keys(), std::vector<std::string>{"F6"});
  EXPECT_TRUE(state->hotkey.recording_mode_enabled.load());
  EXPECT_EQ(state->hotkey.dictation.get().keys(), std::vector<std::string>{"AltRight"});
  EXPECT_EQ(state->hotkey.transform.get().keys(), (std::vector<std::string>{"ControlLeft", "ShiftLeft", "F12"}));

  // Once saving works again, another setting's save carries none of the
  // refused values.
  std::filesystem::remove_all(file());
  std::filesystem::rename(saved_aside, file());
  // Comparing the whole file with the earlier content plus one field would expose a refused value
  // that had stayed in memory and been written along with the language.
  ASSERT_TRUE(settings::persist_setting(app, "language", Json("de")));
  Json f = stored();
  Json expected = Json::parse(before);
  expected["language"] = "de";
  EXPECT_EQ(f, expected);
}

// The near misses differ by case, by an extra letter and by being a prefix of
// set_recording_mode_hotkey, so names have to match exactly and in full.
TEST_F(Shortcuts, TheBundleAnswersOnlyItsOwnNames) {
  for (const char* name : {"Set_hotkey", "set_hotkeys", "set_recording_mode"})
    EXPECT_EQ(call(name, {{"keys", {"F5"}}}), std::string("error: Command ") + name + " not found");
}

}  // namespace
}  // namespace quor::shortcuts
