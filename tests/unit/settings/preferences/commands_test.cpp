// The settings commands through the registry and the test shell: the
// snapshot's exact text, the form save in both decoding forms, its refusals
// and fan-out, serialised concurrent saves, and the quick commands.
#include <atomic>
#include <thread>

#include "settings/preferences/commands.h"
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;
using V = std::vector<std::string>;

// The reply for a freshly loaded state, kept as text so that the order of the members and the lack
// of spaces are compared too. A field added to the snapshot, renamed or moved has to be changed
// here as well.
constexpr const char* kDefaultSnapshot =
    R"({"model":"small","sttEngine":"whisper","language":"en","languageFavorites":["en"],)"
    R"("overlayAppearance":{"barColor":"gray","barColorOptions":["gray","green","orange","blue","purple","pink"],)"
    R"("style":"classic","styleOptions":["classic","minimal"]},)"
    R"("audioFeedback":{"enabled":true,"preset":"soft","presets":["soft","chime","minimal"]},)"
    R"("insertionMode":"batch","transcriptCleanup":{"enabled":true},)"
    R"("transcriptPostProcess":{"enabled":false,"mode":"off","cloudConsentAccepted":false,"cloudRole":"refine"},)"
    R"("customTransforms":[],"builtinTransformReview":{},"optionalBuiltinRolesEnabled":{},)"
    R"("transcription":{"source":"local_model","cloudAudioConsentAccepted":false},)"
    R"("appFormatting":{"enabled":true,"globalProfile":null,"customMappings":{},)"
    R"("profiles":["formal","casual","code","plain"]},)"
    R"("agentCompanion":{"enabled":true,"soundEnabled":true,"showPromptTail":true,"installCommands":)"
    R"({"claudeCode":"cd desktop && ./scripts/install-claude-code.sh",)"
    R"("opencode":"cd desktop && ./scripts/install-opencode.sh","codex":"cd desktop && ./scripts/install-codex.sh"}},)"
    R"("crashReports":{"enabled":true},"hotkey":{"keys":["AltRight"],"label":"Right Option"},)"
    R"("transformHotkey":{"keys":["ControlLeft","ShiftLeft","F12"],"label":"Left Ctrl + Left Shift + F12"},)"
    R"("recordingMode":{"enabled":true,"gesture":"double_tap","keys":["AltRight"],"label":"Right Option"},)"
    R"("hotkeySource":"key_listener","desktopShortcuts":{"confirming":false,"bound":[]}})";

// A complete form in which every value except the crash-report flag differs from the default
// snapshot, so a field that is not saved shows up. Several values also need normalising on the way
// in, such as " DE ", the favourites with an unknown code and a repeat, and the colour in
// capitals.
Json form() {
  return Json{{"model", "medium"},
              {"language", " DE "},
              {"languageFavorites", {"de", "EN", "xx", "de"}},
              {"overlayBarColor", "#A1B2C3"},
              {"overlayStyle", "minimal"},
              {"audioFeedbackEnabled", false},
              {"audioFeedbackPreset", "chime"},
              {"insertionMode", "live"},
              {"transcriptCleanupEnabled", false},
              {"transcriptPostProcessEnabled", true},
              {"transcriptPostProcessMode", "auto"},
              {"transcriptPostProcessCloudConsent", true},
              {"transcriptPostProcessCloudRole", "autofix"},
              {"transcriptionSource", " Cloud "},
              {"transcriptionCloudAudioConsent", true},
              {"appFormattingEnabled", false},
              {"appFormattingGlobalProfile", "code"},
              {"appFormattingCustomMappings", {{"Slack", "casual"}}},
              {"agentCompanionEnabled", false},
              {"agentCompanionSoundEnabled", false},
              {"agentCompanionShowPromptTail", false},
              {"crashReportsEnabled", true}};
}

// In the array form a value is known by its position alone, so this list has to follow the
// payload's own field order. The crash-report flag comes last, which lets a 21-element array leave
// out just that field.
const char* kFieldOrder[] = {"model",
                             "language",
                             "languageFavorites",
                             "overlayBarColor",
                             "overlayStyle",
                             "audioFeedbackEnabled",
                             "audioFeedbackPreset",
                             "insertionMode",
                             "transcriptCleanupEnabled",
                             "transcriptPostProcessEnabled",
                             "transcriptPostProcessMode",
                             "transcriptPostProcessCloudConsent",
                             "transcriptPostProcessCloudRole",
                             "transcriptionSource",
                             "transcriptionCloudAudioConsent",
                             "appFormattingEnabled",
                             "appFormattingGlobalProfile",
                             "appFormattingCustomMappings",
                             "agentCompanionEnabled",
                             "agentCompanionSoundEnabled",
                             "agentCompanionShowPromptTail",
                             "crashReportsEnabled"};

// With n below 22 the result is the start of the array form. A larger n would read past the end of
// kFieldOrder, so a form that is too long has to be made by pushing onto a full one.
Json as_array(const Json& f, std::size_t n = 22) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(f.at(kFieldOrder[i]));
  return a;
}

// Adds to SettingsTest a registry that holds just the settings feature, and a list in which
// replaced hooks note their calls. The state is loaded in the constructor, before the test body
// runs.
class SettingsCommands : public SettingsTest {
 protected:
  SettingsCommands() { load(); }

  // Sends a command as the main window would and returns its responder after the app's
  // asynchronous work has finished, so callers can read the result directly. A command left
  // unanswered is recorded as a failure under its name.
  std::shared_ptr<TextResponder> call(const std::string& cmd, Json args = Json::object()) {
    auto r = std::make_shared<TextResponder>();
    ipc::Invocation inv;
    inv.command = cmd;
    inv.window = "main";
    inv.args = std::move(args);
    inv.responder = r;
    inv.app = &app;
    // invoke returns false when the registry does not take the command; the helper then writes the
    // rejection itself.
    if (!registry.invoke(std::move(inv))) r->reject(Json(fmt::format("Command {} not found", cmd)));
    app.wait_async();
    EXPECT_TRUE(r->done) << cmd;
    return r;
  }

  // Replaces the settings hooks with recorders that add one short text per call to calls.
  // Comparing that list checks which side effects ran and in what order. Tests that do not call
  // this leave the hooks as the base fixture set them up.
  std::vector<std::string> record_hooks() {
    auto& h = settings::hooks();
    h.crash_reporting_switch = [this](bool on) { note(on ? "crash:on" : "crash:off"); };
    h.sync_overlay = [this](shell::AppHandle&) {
      // Looks through the events sent so far when the hook runs, which turns the order between the
      // settings-updated event and the overlay sync into a text that the test can compare.
      bool published = false;
      for (const auto& e : app.events()) published = published || e.event == "settings-updated";
      note(published ? "sync_overlay(after event)" : "sync_overlay(before event)");
    };
    h.apply_overlay_shadow = [this](shell::AppHandle&) { note("shadow"); };
    h.model_transition = [this](AppState&, shell::AppHandle&, const std::string& a,
                                const std::string& b) -> std::function<void()> {
      note("model:" + a + "->" + b);
      // An empty function: the recorder gives its caller nothing further to run.
      return {};
    };
    h.refresh_tray_menu = [this](shell::AppHandle&) { note("tray"); };
    h.show_main_section_for = [this](shell::AppHandle&, std::string_view s) { note("show:" + std::string(s)); };
    return {};
  }
  // Locked because a hook may run on a different thread from the test's.
  void note(std::string s) {
    std::lock_guard<std::mutex> lk(calls_mu);
    calls.push_back(std::move(s));
  }
  // Counts the settings-updated events since the start of the test and checks each one on the way:
  // it goes to all windows and carries no data. Tests that repeat a command compare with an
  // earlier count, since the log is not cleared.
  std::size_t settings_events() {
    std::size_t n = 0;
    for (const auto& e : app.events()) {
      if (e.event != "settings-updated") continue;
      EXPECT_EQ(e.target, "*");
      EXPECT_TRUE(e.payload.is_null());
      ++n;
    }
    return n;
  }

  ipc::Ipc registry = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(settings::ipc());
    return b;
  }());
  std::mutex calls_mu;
  std::vector<std::string> calls;
};

TEST_F(SettingsCommands, DefaultSnapshotIsExact) {
  auto r = call("get_settings");
  ASSERT_TRUE(r->resolved);
  EXPECT_EQ(r->text, kDefaultSnapshot);
}

TEST_F(SettingsCommands, SnapshotDerivedValues) {
  // The state is set directly, past the checks of the form, to see what the snapshot makes of odd
  // values. The engine "Parakeet" is reported as whisper and the style "compact" as classic, while
  // the colour comes back as stored.
  state->model.stt_engine.set("Parakeet");
  state->overlay.style.set("compact");
  state->post_process.cloud_role.set(PlatformCloudRefineRole::Autofix);
  // A custom transform id takes precedence over the built-in role: Autofix together with "t1" is
  // reported as "custom:t1".
  state->post_process.cloud_custom_transform_id.set(std::string("t1"));
  state->hotkey.recording_mode.set(std::nullopt);
  state->hotkey.recording_mode_enabled.store(false);
  state->overlay.bar_color.set("#00ff00");
  auto v = call("get_settings")->value;
  EXPECT_EQ(v["sttEngine"], "whisper");
  EXPECT_EQ(v["overlayAppearance"]["style"], "classic");
  EXPECT_EQ(v["overlayAppearance"]["barColor"], "#00ff00");
  EXPECT_EQ(v["transcriptPostProcess"]["cloudRole"], "custom:t1");
  // Without a stored recording mode the snapshot still has the whole object, with the double tap
  // and AltRight filled in but an empty label.
  EXPECT_EQ(v["recordingMode"], (Json{{"enabled", false}, {"gesture", "double_tap"}, {"keys", {"AltRight"}}, {"label", ""}}));
}

// Follows one save all the way: the stored keys, the runtime copies as the next snapshot shows
// them, and then the hooks and the event.
TEST_F(SettingsCommands, FormSavesKeysRuntimeAndFanOutInOrder) {
  record_hooks();
  auto r = call("set_settings", {{"payload", form()}});
  ASSERT_TRUE(r->resolved) << r->value;
  EXPECT_TRUE(r->value.is_null());

  auto f = read_file();
  // Shows what form() turns into. " DE " is trimmed and put in lower case; of the favourites "de",
  // "EN", "xx", "de" the unknown code and the repeat go, leaving de and en. The mode "auto" is
  // stored as secure_cloud and " Cloud " as cloud. stt.engine is not part of the form: it follows
  // from the model.
  Json want = {{"model", "medium"},
               {"stt.engine", "whisper"},
               {"language", "de"},
               {"language.favorites", {"de", "en"}},
               {"audio_feedback.enabled", false},
               {"audio_feedback.preset", "chime"},
               {"overlay.bar_color", "#a1b2c3"},
               {"overlay.style", "minimal"},
               {"insertionMode", "live"},
               {"transcript_cleanup.enabled", false},
               {"transcript_post_process.enabled", true},
               {"transcript_post_process.mode", "secure_cloud"},
               {"transcript_post_process.cloud_consent", true},
               {"transcript_post_process.cloud_role", "autofix"},
               {"transcription.source", "cloud"},
               {"transcription.cloud_audio_consent", true},
               {"app_formatting.enabled", false},
               {"app_formatting.global_profile", "code"},
               {"app_formatting.custom_mappings", {{"Slack", "casual"}}},
               {"agent_companion.enabled", false},
               {"agent_companion.sound_enabled", false},
               {"agent_companion.show_prompt_tail", false},
               {"crash_reports.enabled", true},
               {"schema_version", 20}};
  // Goes through the expected keys alone, so further keys in the file do not fail the test.
  for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(f[it.key()], it.value()) << it.key();

  // The second look goes through the command, so the copies in memory are checked as well as the
  // file.
  auto v = call("get_settings")->value;
  EXPECT_EQ(v["model"], "medium");
  EXPECT_EQ(v["language"], "de");
  EXPECT_EQ(v["languageFavorites"], (Json{"de", "en"}));
  EXPECT_EQ(v["overlayAppearance"]["style"], "minimal");
  EXPECT_EQ(v["insertionMode"], "live");
  EXPECT_EQ(v["transcriptPostProcess"]["mode"], "secure_cloud");
  EXPECT_EQ(v["transcription"]["source"], "cloud");
  EXPECT_EQ(v["appFormatting"]["globalProfile"], "code");
  EXPECT_EQ(v["appFormatting"]["customMappings"], (Json{{"Slack", "casual"}}));
  EXPECT_EQ(v["agentCompanion"]["showPromptTail"], false);

  // The order is part of the contract: the crash-report switch comes first, and the event is out
  // before the overlay is synced. The model transition is told both names, and the tray menu is
  // refreshed last.
  EXPECT_EQ(calls, (V{"crash:on", "sync_overlay(after event)", "shadow", "model:small->medium", "tray"}));
  EXPECT_EQ(settings_events(), 1u);
}

TEST_F(SettingsCommands, FormAsArrayAndWithOptionalFieldsLeftOut) {
  auto f = form();
  f["model"] = "parakeet-tdt-v3-int8";
  auto r = call("set_settings", {{"payload", as_array(f)}});
  ASSERT_TRUE(r->resolved) << r->value;
  // The engine was not sent; the parakeet model name alone changes it.
  EXPECT_EQ(read_file()["stt.engine"], "parakeet");

  // 21 elements: the crash-report flag keeps its current value.
  state->settings.crash_reports_enabled.set(false);
  // A model different from the last save proves that the 21-element array was really stored and
  // not just accepted.
  f["model"] = "tiny";
  r = call("set_settings", {{"payload", as_array(f, 21)}});
  ASSERT_TRUE(r->resolved) << r->value;
  // The false was set in memory alone, so finding it in the file shows that the missing flag was
  // filled in from the current state and not from a default of true.
  EXPECT_EQ(read_file()["crash_reports.enabled"], false);
  EXPECT_EQ(read_file()["model"], "tiny");

  // Object without the four optional fields and with an extra member.
  auto o = form();
  for (auto k : {"insertionMode", "appFormattingGlobalProfile", "appFormattingCustomMappings", "crashReportsEnabled"})
    o.erase(k);
  // An unknown member is accepted, but must not find its way into the file.
  o["pageOnly"] = 1;
  // Capturing starts just before the save: leaving out the insertion mode is allowed and must not
  // be logged as an invalid one.
  LogCapture log;
  r = call("set_settings", {{"payload", o}});
  ASSERT_TRUE(r->resolved) << r->value;
  auto file = read_file();
  // Leaving out these three fields resets them, unlike the crash-report flag. The earlier saves
  // had stored live, code and the Slack mapping; now the file holds batch, null and an empty
  // object.
  EXPECT_EQ(file["insertionMode"], "batch");
  EXPECT_EQ(file["app_formatting.global_profile"], nullptr);
  EXPECT_EQ(file["app_formatting.custom_mappings"], Json::object());
  EXPECT_FALSE(file.contains("pageOnly"));
  EXPECT_FALSE(log.contains("Invalid insertion mode"));
}

// Each case must be rejected with its exact text and leave the file, the hooks and the events
// alone. Messages with the prefix come from decoding the payload; those without it come from a
// missing payload or from checking decoded values.
TEST_F(SettingsCommands, FormRefusalsChangeNothing) {
  auto prefix = std::string("invalid args `payload` for command `set_settings`: ");
  // Takes the full form, sets the changed values first and then erases the dropped members, so one
  // case can combine a wrong type with a missing field.
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes, std::vector<const char*> drop = {}) {
    auto f = form();
    for (const auto& [k, v] : changes) f[k] = v;
    for (auto k : drop) f.erase(k);
    return f;
  };
  // The length in the error is the zero-based position of the first required element that is
  // missing, which is not always the number sent. With 7 elements position 7, the insertion mode,
  // is optional and passed over, so position 8 is reported. With 17 the optional mappings at 17
  // are passed over and the answer is 18. With 20 the prompt-tail flag at 20 is required, so the
  // answer is 20.
  auto short_form = [](std::size_t n) { return as_array(form(), n); };
  auto long_form = as_array(form());
  // One element more than there are fields, 23 in all, which gets a message of its own.
  long_form.push_back(true);
  struct Case {
    Json args;
    std::string error;
  };
  // Of several missing fields the first in field order is named: with overlayStyle and model both
  // gone, it is model. Model names are matched exactly, so "Small" and " small" are refused, and
  // the message quotes the text as it was sent. A language is normalised before its check, but
  // "en-US" is still not a supported code.
  std::vector<Case> cases = {
      {Json::object(), "command set_settings missing required key payload"},
      {{{"payload", "x"}}, prefix + "invalid type: string \"x\", expected struct SettingsPayload"},
      {{{"payload", with({}, {"agentCompanionShowPromptTail"})}},
       prefix + "missing field `agentCompanionShowPromptTail`"},
      {{{"payload", with({}, {"overlayStyle", "model"})}}, prefix + "missing field `model`"},
      {{{"payload", with({{"overlayStyle", 3}})}}, prefix + "invalid type: integer `3`, expected a string"},
      // Of several ill-typed values, the first in byte order of the names; before any missing field.
      {{{"payload", with({{"model", 5}, {"audioFeedbackEnabled", "yes"}}, {"language"})}},
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {{{"payload", with({{"languageFavorites", {"de", 3}}})}}, prefix + "invalid type: integer `3`, expected a string"},
      {{{"payload", with({{"crashReportsEnabled", "no"}})}}, prefix + "invalid type: string \"no\", expected a boolean"},
      {{{"payload", short_form(20)}}, prefix + "invalid length 20, expected struct SettingsPayload with 22 elements"},
      {{{"payload", short_form(7)}}, prefix + "invalid length 8, expected struct SettingsPayload with 22 elements"},
      {{{"payload", short_form(17)}}, prefix + "invalid length 18, expected struct SettingsPayload with 22 elements"},
      {{{"payload", long_form}}, prefix + "invalid length 23, expected fewer elements in array"},
      {{{"payload", with({{"model", "Small"}})}}, "Unknown model: Small"},
      {{{"payload", with({{"model", " small"}})}}, "Unknown model:  small"},
      {{{"payload", with({{"language", "en-US"}})}}, "Unsupported language code: en-US"},
      {{{"payload", with({{"appFormattingGlobalProfile", "Formal"}})}}, "Unknown formatting profile: 'Formal'"},
      {{{"payload", with({{"appFormattingCustomMappings", Json::array()}})}},
       "appFormattingCustomMappings must be a JSON object"},
      // Refused at the door: a key that is not UTF-8 would break every later
      // snapshot, and a deep value would be written with indentation per level.
      {{{"payload", with({{"appFormattingCustomMappings", {{"Sl\xC3" "ck", "casual"}}}})}},
       prefix + "invalid unicode code point"},
      {{{"payload", with({{"model", "sm\xFFll"}})}}, prefix + "invalid unicode code point"},
  };
  {
    // Built as a page message arrives, through the shell's parser: a value
    // this deep is never built whole (copying it would recurse 5,000 frames).
    auto args = json::dump_compact(Json{{"payload", with({{"appFormattingCustomMappings", {{"Slack", "@"}}}})}});
    // Finds the placeholder in the finished text. Its three characters, quotes included, give way
    // to 5,000 nested arrays, so the depth exists as text alone on the test's side.
    auto at = args.find("\"@\"");
    args.replace(at, 3, std::string(5000, '[') + std::string(5000, ']'));
    auto message = json::parse_message(R"({"cmd":"set_settings","args":)" + args + "}");
    // The message as a whole still parses; the excessive depth is refused later, when the command
    // decodes its payload.
    ASSERT_FALSE(message.is_discarded());
    // Moved into the case rather than copied from the message.
    cases.push_back({std::move(message["args"]), prefix + "recursion limit exceeded"});
  }
  record_hooks();
  // The whole text is kept, so that after the last case even a rewrite with the same values in
  // another layout would be noticed.
  auto before = read_text();
  for (const auto& c : cases) {
    auto r = call("set_settings", c.args);
    EXPECT_FALSE(r->resolved) << c.error;
    EXPECT_EQ(r->value, Json(c.error));
  }
  EXPECT_EQ(read_text(), before);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(settings_events(), 0u);
}

TEST_F(SettingsCommands, SnapshotReplacesInvalidTextInsteadOfFailing) {
  // Set in memory because the form refuses such text. 0xC3 starts a two-byte character whose
  // second byte is missing here. The literal is split because c is a hex digit and would otherwise
  // be read as part of the escape.
  state->formatting.custom_mappings.set({{"Sl\xC3" "ck", FormattingProfile::Casual}});
  state->dictation.language.set("e\xFFn");
  auto r = call("get_settings");
  ASSERT_TRUE(r->resolved) << r->value;
  // Each broken byte becomes one U+FFFD and the letters around it stay. One bad string must not
  // cost the page its whole snapshot.
  EXPECT_EQ(r->value["appFormatting"]["customMappings"], (Json{{"Sl\uFFFDck", "casual"}}));
  EXPECT_EQ(r->value["language"], "e\uFFFDn");
}

// The counterpart to the refusals: these values are accepted by the save but stored as something
// else. sent overrides fields of the full form, and stored names the keys to look at in the file.
TEST_F(SettingsCommands, FormNormalisation) {
  struct Case {
    std::vector<std::pair<const char*, Json>> sent;
    std::vector<std::pair<const char*, Json>> stored;
  };
  // Styles and insertion modes are matched exactly, so "Minimal", " minimal" and "Live" fall back
  // to classic and batch. A post-process mode that is off or unknown also stores enabled as false,
  // although the form sends true. An empty list of favourites is filled with the chosen language,
  // here cs.
  std::vector<Case> cases = {
      {{{"overlayStyle", "Minimal"}}, {{"overlay.style", "classic"}}},
      {{{"overlayStyle", " minimal"}}, {{"overlay.style", "classic"}}},
      {{{"transcriptPostProcessMode", "off"}}, {{"transcript_post_process.enabled", false}, {"transcript_post_process.mode", "off"}}},
      {{{"transcriptPostProcessMode", "fancy"}}, {{"transcript_post_process.enabled", false}, {"transcript_post_process.mode", "off"}}},
      {{{"transcriptionSource", "remote"}}, {{"transcription.source", "local_model"}}},
      {{{"insertionMode", nullptr}}, {{"insertionMode", "batch"}}},
      {{{"insertionMode", "Live"}}, {{"insertionMode", "batch"}}},
      {{{"appFormattingGlobalProfile", nullptr}, {"appFormattingCustomMappings", nullptr}},
       {{"app_formatting.global_profile", nullptr}, {"app_formatting.custom_mappings", Json::object()}}},
      {{{"languageFavorites", Json::array()}, {"language", "cs"}}, {{"language.favorites", {"cs"}}}},
  };
  for (const auto& c : cases) {
    // Each round sends a full form again, so the changes of one case do not carry over into the
    // next.
    auto f = form();
    for (const auto& [k, v] : c.sent) f[k] = v;
    auto r = call("set_settings", {{"payload", f}});
    ASSERT_TRUE(r->resolved) << r->value;
    auto file = read_file();
    for (const auto& [k, v] : c.stored) EXPECT_EQ(file[k], v) << f.dump();
  }
}

// A custom role counts while a record with its id exists. An id without a record does not fail the
// save.
TEST_F(SettingsCommands, FormRoleSelection) {
  state->transform.custom_records.set({transform::CustomTransform{"abc", "Mine", "Do it", {}, false, "user", 1, 2}});
  auto f = form();
  // The spaces around the value are trimmed before the id is looked up.
  f["transcriptPostProcessCloudRole"] = " custom:abc ";
  ASSERT_TRUE(call("set_settings", {{"payload", f}})->resolved);
  EXPECT_EQ(read_file()["transcript_post_process.cloud_role"], "custom:abc");
  EXPECT_EQ(state->post_process.cloud_custom_transform_id.get(), std::string("abc"));
  EXPECT_EQ(call("get_settings")->value["transcriptPostProcess"]["cloudRole"], "custom:abc");

  f["transcriptPostProcessCloudRole"] = "custom:gone";
  ASSERT_TRUE(call("set_settings", {{"payload", f}})->resolved);
  // The role falls back to refine, and the id left by the save before is cleared. If it stayed,
  // the snapshot would go on reporting the old custom role.
  EXPECT_EQ(read_file()["transcript_post_process.cloud_role"], "refine");
  EXPECT_FALSE(state->post_process.cloud_custom_transform_id.get().has_value());
}

// A stored custom Role survives a restart and the next form save, and the
// snapshot shows the whole record.
TEST_F(SettingsCommands, StoredCustomRoleSurvivesLoadAndFormSave) {
  write_file(Json{{"schema_version", 20},
                  {"transcript_post_process.cloud_role", "custom:abc"},
                  {"custom_transforms",
                   {{{"id", "abc"}, {"name", "Mine"}, {"instruction", "Do it"}, {"shortcut", {"ControlLeft", "KeyM"}},
                     {"review_before_paste", false}, {"origin", "user"}, {"created_at", 1700000000000},
                     {"updated_at", 1700000000500}}}}}
                 .dump());
  // Stands in for a restart: the state is loaded again, this time from the file just written.
  load();
  auto snap = call("get_settings");
  EXPECT_EQ(snap->value["transcriptPostProcess"]["cloudRole"], "custom:abc");
  // Searches the text rather than the parsed value, so the order of the members counts. The search
  // stops at the opening quote of shortcut_label, whose wording is not fixed here.
  EXPECT_NE(snap->text.find(R"("customTransforms":[{"id":"abc","name":"Mine","instruction":"Do it",)"
                            R"("shortcut":["ControlLeft","KeyM"],"shortcut_label":")"),
            std::string::npos)
      << snap->text;
  EXPECT_NE(snap->text.find(R"("review_before_paste":false,"origin":"user","created_at":1700000000000,)"
                            R"("updated_at":1700000000500}])"),
            std::string::npos)
      << snap->text;
  // Sends back the role exactly as the snapshot gave it, as a page does that saves without
  // touching the field. The value has to lead to the same record again.
  auto f = form();
  f["transcriptPostProcessCloudRole"] = snap->value["transcriptPostProcess"]["cloudRole"];
  ASSERT_TRUE(call("set_settings", {{"payload", f}})->resolved);
  EXPECT_EQ(read_file()["transcript_post_process.cloud_role"], "custom:abc");
  // The record's shortcut must still be bound after the save, and bound once.
  EXPECT_EQ(state->transform.custom_bindings.get().size(), 1u);
}

TEST_F(SettingsCommands, FailedWriteKeepsRuntimeAndOptOut) {
  record_hooks();
  // From here on writes to the settings file fail, while the hooks and the state go on working.
  break_saves();
  auto f = form();
  // form() sends true, which is also the default, so the opt-out would not be visible without this
  // change.
  f["crashReportsEnabled"] = false;
  auto r = call("set_settings", {{"payload", f}});
  ASSERT_FALSE(r->resolved);
  // The prefix alone is compared, because the rest of the message depends on the cause of the
  // failure.
  EXPECT_EQ(r->value.get<std::string>().rfind("Failed to save settings: ", 0), 0u) << r->value;
  // The opt-out took effect before the first write and stays; nothing else changed.
  EXPECT_EQ(calls, V{"crash:off"});
  EXPECT_FALSE(state->settings.crash_reports_enabled.get());
  EXPECT_EQ(state->dictation.language.get(), "en");
  EXPECT_EQ(state->model.selected_model.get(), "small");
  EXPECT_EQ(settings_events(), 0u);
}

TEST_F(SettingsCommands, EventReachesEveryWindowWithoutTheOverlay) {
  // The event is addressed to all windows, so it must go out once even when the overlay does not
  // exist.
  app.remove_window("overlay");
  ASSERT_TRUE(call("set_settings", {{"payload", form()}})->resolved);
  EXPECT_EQ(settings_events(), 1u);
}

TEST_F(SettingsCommands, ConcurrentSavesNeverInterleave) {
  // Each form writes a distinct value into every key it owns; whenever the
  // model transition runs (inside the save lock) the file must hold one form
  // only, and the runtime copies must match it.
  Json a = form();
  // The second form differs from the first in each field that the hook below compares; if the two
  // agreed on a value, a mixture could go unnoticed there.
  Json b = form();
  b["model"] = "base";
  b["language"] = "fr";
  b["languageFavorites"] = {"fr"};
  b["overlayBarColor"] = "blue";
  b["overlayStyle"] = "classic";
  b["audioFeedbackEnabled"] = true;
  b["audioFeedbackPreset"] = "minimal";
  b["insertionMode"] = "batch";
  b["agentCompanionShowPromptTail"] = true;
  // Atomic because the hook that raises them can run on a thread other than the test's.
  std::atomic<int> mixed{0}, transitions{0};
  settings::hooks().model_transition = [&](AppState& s, shell::AppHandle&, const std::string&,
                                           const std::string& m) -> std::function<void()> {
    // Reads the file while the save that triggered the hook still holds the lock, so another
    // save's keys must not be visible in it.
    auto f = read_file();
    // The new model name tells which of the two forms is being saved.
    bool is_a = m == "medium";
    const Json& want = is_a ? a : b;
    // Compares four stored keys and the language in memory. The colour and the language of the
    // first form are spelled out because they are stored normalised: "#A1B2C3" as "#a1b2c3" and "
    // DE " as "de".
    if (f["model"] != want["model"] || f["overlay.bar_color"] != (is_a ? "#a1b2c3" : "blue") ||
        f["audio_feedback.preset"] != want["audioFeedbackPreset"] ||
        f["agent_companion.show_prompt_tail"] != want["agentCompanionShowPromptTail"] ||
        s.dictation.language.get() != (is_a ? "de" : "fr"))
      ++mixed;
    ++transitions;
    return {};
  };
  // Does not go through call(), which waits after each command: here the five saves of one thread
  // are meant to overlap with those of the other.
  auto saver = [&](const Json& payload) {
    for (int i = 0; i < 5; ++i) {
      auto r = std::make_shared<TextResponder>();
      ipc::Invocation inv;
      inv.command = "set_settings";
      inv.args = {{"payload", payload}};
      inv.responder = r;
      inv.app = &app;
      registry.invoke(std::move(inv));
    }
  };
  // The threads get copies of the forms, while the hook goes on reading the originals.
  std::thread t1(saver, a), t2(saver, b);
  t1.join();
  t2.join();
  // Joining ends the senders, not the saves they started. The hook refers to locals of this test,
  // so that work must be done before the counters are read and the test returns.
  app.wait_async();
  // 2 threads with 5 saves each make 10: the transition also runs when the model is the same as
  // before.
  EXPECT_EQ(transitions.load(), 10);
  EXPECT_EQ(mixed.load(), 0);
}

// ---- quick commands ---------------------------------------------------------

TEST_F(SettingsCommands, CycleLanguage) {
  // calls is cleared in each round below, so each case sees its own hooks alone.
  record_hooks();
  struct Case {
    V favorites;
    std::string current;
    std::string answer;  // or error
    bool ok;
  };
  // The answer is the favourite after the current language: de gives fr, and fr, the last, wraps
  // round to en. A current language outside the list gives the first favourite, and a single
  // favourite gives itself. An empty list is an error.
  std::vector<Case> cases = {
      {{"en", "de", "fr"}, "fr", "en", true},
      {{"en", "de", "fr"}, "de", "fr", true},
      {{"en", "de", "fr"}, "cs", "en", true},
      {{"de"}, "de", "de", true},
      {{}, "en", "No favourite languages configured", false},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Events pile up over the rounds, so the count before the command is needed to see the one it
    // adds.
    auto events = settings_events();
    state->dictation.favorite_languages.set(c.favorites);
    state->dictation.language.set(c.current);
    // Plants a value that no case answers with. A success must replace it, even when de is
    // followed by de, and a refusal must leave it in the file.
    persist_setting_plain("language", "zz");
    auto r = call("cycle_overlay_language");
    EXPECT_EQ(r->resolved, c.ok);
    EXPECT_EQ(r->value, Json(c.answer));
    if (c.ok) {
      EXPECT_EQ(read_file()["language"], c.answer);
      EXPECT_EQ(state->dictation.language.get(), c.answer);
      EXPECT_EQ(settings_events(), events + 1);
      // A new language refreshes the tray menu but starts no model transition.
      EXPECT_EQ(calls, V{"tray"});
    } else {
      EXPECT_EQ(read_file()["language"], "zz");
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(SettingsCommands, SetOverlayLanguage) {
  state->dictation.favorite_languages.set({"en", "de"});
  struct Case {
    Json args;
    Json answer;
    bool ok;
  };
  // The language is trimmed and put in lower case first, which is why " FR" is quoted as 'fr' in
  // the error. Being supported is checked before being a favourite: klingon is neither, and the
  // answer is that the code is unsupported.
  std::vector<Case> cases = {
      {{{"language", " DE "}}, "de", true},
      {{{"language", "fr"}}, "Language 'fr' is not a favourite", false},
      {{{"language", " FR"}}, "Language 'fr' is not a favourite", false},
      {{{"language", "klingon"}}, "Unsupported language code: klingon", false},
      {Json::object(), "command set_overlay_language missing required key language", false},
      {{{"language", 3}},
       "invalid args `language` for command `set_overlay_language`: invalid type: integer `3`, expected a string",
       false},
  };
  for (const auto& c : cases) {
    // Set back in each round, so that a refused case must still show en afterwards.
    state->dictation.language.set("en");
    auto r = call("set_overlay_language", c.args);
    EXPECT_EQ(r->resolved, c.ok) << c.args;
    EXPECT_EQ(r->value, c.answer);
    EXPECT_EQ(state->dictation.language.get(), c.ok ? c.answer.get<std::string>() : "en");
  }
}

TEST_F(SettingsCommands, FailedLanguageWriteLeavesEverythingAsItWas) {
  record_hooks();
  state->dictation.favorite_languages.set({"en", "de"});
  break_saves();
  auto r = call("set_overlay_language", {{"language", "de"}});
  ASSERT_FALSE(r->resolved);
  EXPECT_EQ(r->value.get<std::string>().rfind("Failed to save settings: ", 0), 0u);
  // The state follows the file: when the write fails, the language in memory stays, and neither an
  // event nor a tray refresh announces a change.
  EXPECT_EQ(state->dictation.language.get(), "en");
  EXPECT_EQ(settings_events(), 0u);
  EXPECT_TRUE(calls.empty());
  // From en the next favourite would be de, so this command too has a change to write and must
  // drop it.
  r = call("cycle_overlay_language");
  ASSERT_FALSE(r->resolved);
  EXPECT_EQ(state->dictation.language.get(), "en");
}

TEST_F(SettingsCommands, PostProcessSwitch) {
  struct Case {
    PostProcessMode mode;
    bool enabled;
    PostProcessMode mode_after;
    Json file_mode;  // null: the mode key is not written
  };
  // Switching on while the mode is off also picks local_standard, in memory and in the file. A
  // mode already chosen, here the cloud, is kept, and switching off does not touch the mode.
  std::vector<Case> cases = {
      {PostProcessMode::Off, true, PostProcessMode::LocalStandard, "local_standard"},
      {PostProcessMode::SecureCloud, true, PostProcessMode::SecureCloud, nullptr},
      {PostProcessMode::Off, false, PostProcessMode::Off, nullptr},
  };
  for (const auto& c : cases) {
    state->post_process.mode.set(c.mode);
    auto events = settings_events();
    // A marker in the file: if it is still there afterwards, the command did not write the mode
    // key.
    persist_setting_plain("transcript_post_process.mode", "untouched");
    auto r = call("set_overlay_post_process_enabled", {{"enabled", c.enabled}});
    ASSERT_TRUE(r->resolved);
    EXPECT_EQ(r->value, Json(c.enabled));
    auto f = read_file();
    EXPECT_EQ(f["transcript_post_process.enabled"], c.enabled);
    EXPECT_EQ(f["transcript_post_process.mode"], c.file_mode.is_null() ? Json("untouched") : c.file_mode);
    EXPECT_EQ(state->post_process.mode.get(), c.mode_after);
    EXPECT_EQ(state->post_process.enabled.get(), c.enabled);
    EXPECT_EQ(settings_events(), events + 1);
  }
  // Text in place of a boolean is refused, not converted.
  auto r = call("set_overlay_post_process_enabled", {{"enabled", "yes"}});
  EXPECT_FALSE(r->resolved);
}

TEST_F(SettingsCommands, QuickWritesThatFailAnnounceNothing) {
  record_hooks();
  break_saves();
  // With the mode off, switching on has two values to change, the mode and the flag. After a
  // failed write neither may have reached the state.
  state->post_process.mode.set(PostProcessMode::Off);
  auto r = call("set_overlay_post_process_enabled", {{"enabled", true}});
  ASSERT_FALSE(r->resolved);
  EXPECT_EQ(r->value.get<std::string>().rfind("Failed to save settings: ", 0), 0u);
  EXPECT_EQ(state->post_process.mode.get(), PostProcessMode::Off);
  EXPECT_FALSE(state->post_process.enabled.get());
  // This is a plain function rather than a command, so the failure shows in its result and not in
  // a responder.
  ASSERT_FALSE(settings::set_transcription_source(app, *state, true));
  EXPECT_EQ(state->dictation.transcription_source.get(), TranscriptionSource::LocalModel);
  EXPECT_EQ(settings_events(), 0u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsCommands, TranscriptionSourceAndLanguageSettings) {
  record_hooks();
  ASSERT_TRUE(settings::set_transcription_source(app, *state, true));
  EXPECT_EQ(read_file()["transcription.source"], "cloud");
  EXPECT_EQ(state->dictation.transcription_source.get(), TranscriptionSource::Cloud);
  // The same source again still writes, transitions and announces; the tray is the caller's.
  ASSERT_TRUE(settings::set_transcription_source(app, *state, true));
  // The source changes but the model does not, so the transition is told the same name twice. The
  // missing "tray" shows that this function leaves the menu alone.
  EXPECT_EQ(calls, (V{"model:small->small", "model:small->small"}));
  EXPECT_EQ(settings_events(), 2u);

  calls.clear();
  break_saves();
  auto r = settings::set_transcription_source(app, *state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to save settings: ", 0), 0u);
  // Cloud is what the last successful call stored; the failed switch back to local must not show
  // in memory.
  EXPECT_EQ(state->dictation.transcription_source.get(), TranscriptionSource::Cloud);
  EXPECT_TRUE(calls.empty());

  auto o = call("open_language_settings");
  ASSERT_TRUE(o->resolved);
  EXPECT_TRUE(o->value.is_null());
  // The command stores nothing and just asks for the settings section to be shown.
  EXPECT_EQ(calls, V{"show:settings"});
  EXPECT_EQ(call("get_settingz")->value, "Command get_settingz not found");
}

}  // namespace
}  // namespace quor::test
