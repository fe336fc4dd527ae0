/*
 * Carries settings between the running application and its pages in both directions.
 * take_settings_snapshot copies the runtime values out of AppState into an AppSettings, and
 * to_json then renders that copy without going back to the shared state. On the way in,
 * decode_settings_payload walks kFields, a single table that drives both the object and the array
 * form of SettingsPayload. settings_type_definitions describes the same shapes as hand-written
 * TypeScript text, so a key added or renamed in to_json or kFields needs the matching change
 * there.
 */
#include "settings/preferences/records.h"

#include <fmt/format.h>

#include "core/app_state.h"
#include "settings/preferences/hooks.h"
#include "transforms/transform/custom_transforms.h"

namespace quor::settings {

using json::Json;
using json::OrderedJson;

namespace {

// std::map iterates in ascending key order, so the names come out sorted. Starting from object()
// makes an empty map come out as {} and not as null.
OrderedJson bool_map(const std::map<std::string, bool>& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The one-key shape that the EnabledSetting type describes, shared by transcriptCleanup and
// crashReports.
OrderedJson enabled(bool on) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = on;
  return j;
}

// "./scripts/install-codex.sh" becomes "cd desktop && ./scripts/install-codex.sh"; the && keeps
// the script from running when the folder change fails.
std::string install_command(const char* script) { return fmt::format("cd {} && {}", kDesktopAppFolder, script); }

}  // namespace

// Serves both hotkey and transformHotkey; a binding without keys still gives an array, an empty
// one.
OrderedJson HotkeyResponse::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["keys"] = keys;
  j["label"] = label;
  return j;
}

// A disabled mode still carries its gesture and keys, so a page can show what would apply once it
// is switched on.
OrderedJson RecordingModeResponse::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = enabled;
  j["gesture"] = gesture;
  j["keys"] = keys;
  j["label"] = label;
  return j;
}

// OrderedJson keeps keys in the order they are first assigned, so the order of these statements is
// the order of the output. The braced blocks give each nested value a scope of its own, which lets
// the short name o be reused and ends its life right after it has been moved into j.
OrderedJson AppSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["model"] = model;
  j["sttEngine"] = stt_engine;
  j["language"] = language;
  j["languageFavorites"] = language_favorites;
  {
    OrderedJson o = OrderedJson::object();
    o["barColor"] = bar_color;
    // bar_color is not compared with this list here, so a colour outside it is still sent as the
    // current value.
    o["barColorOptions"] = {"gray", "green", "orange", "blue", "purple", "pink"};
    o["style"] = overlay_style;
    // These two texts have to agree with the OverlayStyle type and with the values that
    // take_settings_snapshot lets through for overlay_style.
    o["styleOptions"] = {"classic", "minimal"};
    j["overlayAppearance"] = std::move(o);
  }
  {
    OrderedJson o = OrderedJson::object();
    o["enabled"] = audio_feedback_enabled;
    o["preset"] = audio_feedback_preset;
    o["presets"] = {"soft", "chime", "minimal"};
    j["audioFeedback"] = std::move(o);
  }
  j["insertionMode"] = insertion_mode;
  j["transcriptCleanup"] = enabled(transcript_cleanup_enabled);
  {
    OrderedJson o = OrderedJson::object();
    o["enabled"] = post_process_enabled;
    o["mode"] = post_process_mode;
    o["cloudConsentAccepted"] = post_process_cloud_consent;
    o["cloudRole"] = cloud_role;
    j["transcriptPostProcess"] = std::move(o);
  }
  {
    OrderedJson list = OrderedJson::array();
    // The entries were already rendered by payload_from_record when the snapshot was taken, so
    // they are copied in unchanged.
    for (const auto& t : custom_transforms) list.push_back(t);
    j["customTransforms"] = std::move(list);
  }
  j["builtinTransformReview"] = bool_map(builtin_transform_review);
  j["optionalBuiltinRolesEnabled"] = bool_map(optional_builtin_roles_enabled);
  {
    OrderedJson o = OrderedJson::object();
    o["source"] = transcription_source;
    o["cloudAudioConsentAccepted"] = cloud_audio_consent_accepted;
    j["transcription"] = std::move(o);
  }
  {
    OrderedJson o = OrderedJson::object();
    o["enabled"] = app_formatting_enabled;
    // An unset profile is written as an explicit null, so the key is present either way. Both
    // branches are spelled as OrderedJson because the conditional operator needs one common type.
    o["globalProfile"] = global_profile ? OrderedJson(*global_profile) : OrderedJson(nullptr);
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : custom_mappings) m[k] = v;
    o["customMappings"] = std::move(m);
    // The same four names make up the FormattingProfile type below; a new profile has to be added
    // in both places.
    o["profiles"] = {"formal", "casual", "code", "plain"};
    j["appFormatting"] = std::move(o);
  }
  {
    OrderedJson o = OrderedJson::object();
    o["enabled"] = agent_companion_enabled;
    o["soundEnabled"] = agent_companion_sound_enabled;
    o["showPromptTail"] = agent_companion_show_prompt_tail;
    OrderedJson cmds = OrderedJson::object();
    cmds["claudeCode"] = install_command("./scripts/install-claude-code.sh");
    cmds["opencode"] = install_command("./scripts/install-opencode.sh");
    cmds["codex"] = install_command("./scripts/install-codex.sh");
    o["installCommands"] = std::move(cmds);
    j["agentCompanion"] = std::move(o);
  }
  j["crashReports"] = enabled(crash_reports_enabled);
  j["hotkey"] = hotkey.to_json();
  j["transformHotkey"] = transform_hotkey.to_json();
  j["recordingMode"] = recording_mode.to_json();
  j["hotkeySource"] = hotkey_source;
  {
    OrderedJson o = OrderedJson::object();
    o["confirming"] = desktop_confirming;
    // Created as an array up front, so that having no triggers gives [] and not null, which the
    // page's type does not allow.
    OrderedJson bound = OrderedJson::array();
    for (const auto& t : desktop_triggers) {
      OrderedJson b = OrderedJson::object();
      b["id"] = t.id;
      b["trigger"] = t.trigger;
      bound.push_back(std::move(b));
    }
    o["bound"] = std::move(bound);
    j["desktopShortcuts"] = std::move(o);
  }
  return j;
}

// The values are read one after another, not as one atomic picture: a change made by another
// thread midway can show in the later fields and be missing from the earlier ones. The result owns
// its data, so it can be rendered afterwards without any lock.
AppSettings take_settings_snapshot(AppState& state) {
  AppSettings s;
  {
    // Keys and label both come from this one b, so they describe the same binding even if the
    // hotkey is changed between the two calls.
    auto b = state.hotkey.dictation.get();
    s.hotkey = {b.keys(), b.label()};
  }
  {
    auto b = state.hotkey.transform.get();
    s.transform_hotkey = {b.keys(), b.label()};
  }
  if (auto trigger = state.hotkey.recording_mode.get()) {
    s.recording_mode.keys = trigger->binding().keys();
    s.recording_mode.label = trigger->binding().label();
    s.recording_mode.gesture = std::string(hotkey::to_string(trigger->gesture()));
  } else {
    // Without a trigger the page still gets a complete record. The gesture is written as a literal
    // here and must stay one of the texts in RecordingModeGesture.
    s.recording_mode.keys = {"AltRight"};
    s.recording_mode.label = "";
    s.recording_mode.gesture = "double_tap";
  }
  // Loaded apart from the trigger, so the flag is reported as it stands even when the fallback
  // keys above were used.
  s.recording_mode.enabled = state.hotkey.recording_mode_enabled.load(std::memory_order_acquire);
  s.hotkey_source = std::string(hotkey::to_string(state.hotkey.source.load()));
  s.desktop_triggers = state.hotkey.desktop_triggers.get();
  s.desktop_confirming = state.hotkey.desktop_confirming.load();

  s.audio_feedback_enabled = state.overlay.audio_feedback_enabled.get();
  s.audio_feedback_preset = state.overlay.audio_feedback_preset.get();
  s.bar_color = state.overlay.bar_color.get();
  // Only the exact text "minimal" passes; anything else, "Minimal" included, is reported as
  // "classic". That keeps the output within the two values of OverlayStyle.
  s.overlay_style = state.overlay.style.get() == "minimal" ? "minimal" : "classic";

  s.insertion_mode = std::string(to_string(state.dictation.insertion_mode.get()));
  s.transcript_cleanup_enabled = state.dictation.cleanup_enabled.get();

  s.post_process_enabled = state.post_process.enabled.get();
  s.post_process_mode = std::string(to_string(state.post_process.mode.get()));
  s.post_process_cloud_consent = state.post_process.cloud_consent.get();
  // The state keeps the built-in role and the custom transform id apart; they are joined into one
  // text further down.
  auto role = state.post_process.cloud_role.get();
  auto custom_id = state.post_process.cloud_custom_transform_id.get();

  {
    // The handle lives until the closing brace, so the list stays locked while it is walked and is
    // released before the remaining fields are read.
    auto list = state.transform.custom_records.lock();
    for (const auto& t : *list) s.custom_transforms.push_back(transform::payload_from_record(t));
  }

  // A custom id takes precedence over the built-in role: the id "abc" gives "custom:abc" whatever
  // role holds, and only without an id is the role's own wire name used.
  s.cloud_role = custom_id ? "custom:" + *custom_id : std::string(to_string(role));

  s.transcription_source = std::string(to_string(state.dictation.transcription_source.get()));
  s.cloud_audio_consent_accepted = state.dictation.cloud_audio_consent.get();

  s.app_formatting_enabled = state.formatting.enabled.get();
  // When no profile is set the optional stays empty, which to_json turns into null.
  if (auto p = state.formatting.global_profile.get()) s.global_profile = std::string(to_string(*p));
  // The profiles change from enum values to wire names here. Since the target is a std::map,
  // to_json later writes them sorted by app.
  for (const auto& [app, profile] : state.formatting.custom_mappings.get())
    s.custom_mappings.emplace(app, std::string(to_string(profile)));

  s.agent_companion_enabled = state.agent_companion.enabled.get();
  s.agent_companion_sound_enabled = state.agent_companion.sound_enabled.get();
  s.agent_companion_show_prompt_tail = state.agent_companion.show_prompt_tail.get();

  s.crash_reports_enabled = state.settings.crash_reports_enabled.get();
  s.language_favorites = state.dictation.favorite_languages.get();
  s.model = state.model.selected_model.get();
  // The same narrowing as for the overlay style: any text other than "parakeet" is reported as
  // "whisper", the only other value SttEngine has.
  s.stt_engine = state.model.stt_engine.get() == "parakeet" ? "parakeet" : "whisper";
  s.language = state.dictation.language.get();
  s.builtin_transform_review = state.transform.builtin_review.get();
  s.optional_builtin_roles_enabled = state.transform.builtin_enabled.get();
  return s;
}

// ---- SettingsPayload -------------------------------------------------------

namespace {

// Only the three OrNull kinds change how decoding behaves: optional_kind lets an object omit them,
// and AnyOrNull also shifts the length reported for a short array. The other three are treated
// alike, since it is the setter in each row that decides which type is accepted.
enum class Kind { String, Bool, StringList, AnyOrNull, StringOrNull, BoolOrNull };

// One row of the decoding table. The setters are lambdas without captures, which convert to plain
// function pointers; one that captured something would not compile here.
struct Field {
  const char* name;
  Kind kind;
  void (*set)(SettingsPayload&, const Json&);
};

// Both helpers leave the type check to json::decode, so a wrong type is reported in the decoder's
// own words.
std::string as_string(const Json& v) { return json::decode<std::string>(v); }
bool as_bool(const Json& v) { return json::decode<bool>(v); }

// Declaration order: also the positional order of the array form.
const Field kFields[] = {
    {"model", Kind::String, [](SettingsPayload& p, const Json& v) { p.model = as_string(v); }},
    {"language", Kind::String, [](SettingsPayload& p, const Json& v) { p.language = as_string(v); }},
    {"languageFavorites", Kind::StringList,
     [](SettingsPayload& p, const Json& v) { p.language_favorites = json::decode<std::vector<std::string>>(v); }},
    {"overlayBarColor", Kind::String, [](SettingsPayload& p, const Json& v) { p.overlay_bar_color = as_string(v); }},
    {"overlayStyle", Kind::String, [](SettingsPayload& p, const Json& v) { p.overlay_style = as_string(v); }},
    {"audioFeedbackEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.audio_feedback_enabled = as_bool(v); }},
    {"audioFeedbackPreset", Kind::String,
     [](SettingsPayload& p, const Json& v) { p.audio_feedback_preset = as_string(v); }},
    {"insertionMode", Kind::AnyOrNull,
     [](SettingsPayload& p, const Json& v) {
       // A null leaves the optional empty, just as a missing key does. Any other value is kept as
       // raw JSON, and its type is not examined during decoding.
       if (!v.is_null()) p.insertion_mode = v;
     }},
    {"transcriptCleanupEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.transcript_cleanup_enabled = as_bool(v); }},
    {"transcriptPostProcessEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.transcript_post_process_enabled = as_bool(v); }},
    {"transcriptPostProcessMode", Kind::String,
     [](SettingsPayload& p, const Json& v) { p.transcript_post_process_mode = as_string(v); }},
    {"transcriptPostProcessCloudConsent", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.transcript_post_process_cloud_consent = as_bool(v); }},
    {"transcriptPostProcessCloudRole", Kind::String,
     [](SettingsPayload& p, const Json& v) { p.transcript_post_process_cloud_role = as_string(v); }},
    {"transcriptionSource", Kind::String,
     [](SettingsPayload& p, const Json& v) { p.transcription_source = as_string(v); }},
    {"transcriptionCloudAudioConsent", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.transcription_cloud_audio_consent = as_bool(v); }},
    {"appFormattingEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.app_formatting_enabled = as_bool(v); }},
    {"appFormattingGlobalProfile", Kind::StringOrNull,
     [](SettingsPayload& p, const Json& v) {
       // An object may leave this key out altogether; the optional then simply stays empty.
       p.app_formatting_global_profile = json::decode<std::optional<std::string>>(v);
     }},
    {"appFormattingCustomMappings", Kind::AnyOrNull,
     [](SettingsPayload& p, const Json& v) {
       // Kept raw like insertionMode. An empty object is stored and so remains distinct from null,
       // which leaves the optional unset.
       if (!v.is_null()) p.app_formatting_custom_mappings = v;
     }},
    {"agentCompanionEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.agent_companion_enabled = as_bool(v); }},
    {"agentCompanionSoundEnabled", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.agent_companion_sound_enabled = as_bool(v); }},
    {"agentCompanionShowPromptTail", Kind::Bool,
     [](SettingsPayload& p, const Json& v) { p.agent_companion_show_prompt_tail = as_bool(v); }},
    {"crashReportsEnabled", Kind::BoolOrNull,
     [](SettingsPayload& p, const Json& v) { p.crash_reports_enabled = json::decode<std::optional<bool>>(v); }},
};
constexpr std::size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// The array error text spells out 22 as a literal, so a new row stops the build here until that
// text and the count are both updated. The row's place matters too: the array form lets only the
// last row be left off, so a row added after crashReportsEnabled would take over that exception.
static_assert(kFieldCount == 22);

// Consulted for the object form only. In an array an optional field in the middle still needs its
// position filled, for example with null.
bool optional_kind(Kind k) { return k == Kind::AnyOrNull || k == Kind::StringOrNull || k == Kind::BoolOrNull; }

}  // namespace

// Decoding starts from a default payload and errors leave by exception, so a partly filled p never
// reaches the caller. Input that is neither object nor array, null included, goes straight to the
// type error at the end.
SettingsPayload decode_settings_payload(const Json& v) {
  SettingsPayload p;
  if (v.is_object()) {
    // Presence is tracked separately because a false flag or an empty string in p looks the same
    // as a field that was never set.
    bool seen[kFieldCount] = {};
    // The object's members come in ascending byte order of their names, so
    // of several ill-typed values the first in that order is the one reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A key that matches no row runs through the whole table and is ignored, so extra members do
      // not make decoding fail.
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (it.key() != kFields[i].name) continue;
        kFields[i].set(p, it.value());
        seen[i] = true;
        break;
      }
    }
    // Runs after all present values have been decoded, so an ill-typed value is reported ahead of
    // a missing one. Missing names are looked for in table order: for {} the first one found is
    // "model".
    for (std::size_t i = 0; i < kFieldCount; ++i)
      if (!seen[i] && !optional_kind(kFields[i].kind)) json::missing_field(kFields[i].name);
    return p;
  }
  if (v.is_array()) {
    std::size_t n = v.size();
    // Position i feeds row i, so reordering kFields would change what the elements of an existing
    // array mean.
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (i >= n) {
        // With 21 elements, rows 0 to 20 are set, i reaches 21 and the loop ends with
        // crash_reports_enabled empty. With 20 elements, i stops at 20, which is not the last row,
        // and the length error follows.
        if (i == kFieldCount - 1) break;  // the crash-report flag may be left off
        // An array ending just before an any-value position is counted one further.
        std::size_t reported = kFields[i].kind == Kind::AnyOrNull ? n + 1 : n;
        // insertionMode is row 7 counting from 0, so an array of 7 elements is reported as length
        // 8, while one of 6 stops at audioFeedbackPreset and is reported as 6.
        throw json::DecodeError(
            fmt::format("invalid length {}, expected struct SettingsPayload with 22 elements", reported));
      }
      // Elements are decoded before the length is known to be sufficient, so in the array [1] the
      // wrong type of the model is reported and not the short length.
      kFields[i].set(p, v[i]);
    }
    // Reached once all 22 rows are filled: 23 well-typed elements give "invalid length 23,
    // expected fewer elements in array".
    if (n > kFieldCount)
      throw json::DecodeError(fmt::format("invalid length {}, expected fewer elements in array", n));
    return p;
  }
  // No return follows, so this call has to leave by throwing.
  json::invalid_type(v, "struct SettingsPayload");
}

// Each pair is a type name and its TypeScript body. The compiler cannot compare these texts with
// the C++ records, so keys, null cases and question marks have to be kept in step by hand.
// Adjacent literals are joined without a separator, which is why the fragments carry their own
// trailing spaces.
std::vector<std::pair<std::string, std::string>> settings_type_definitions() {
  return {
      // Shared enumerations and the records of other features that the
      // settings records carry; the first bundle to define a name wins, so
      // these match their owners' definitions.
      {"InsertionMode", R"("live" | "batch")"},
      {"TranscriptionSource", R"("local_model" | "cloud")"},
      {"PostProcessMode", R"("off" | "local_standard" | "secure_cloud")"},
      {"FormattingProfile", R"("formal" | "casual" | "code" | "plain")"},
      {"RecordingModeGesture", R"("combo" | "double_tap")"},
      {"HotkeySource", R"("key_listener" | "compositor_bindings" | "desktop_shortcuts")"},
      {"DesktopShortcuts",
       "{ /** A binding waits for the user to confirm it in the desktop's dialog. */ confirming: boolean; "
       "/** The triggers as the desktop reports them. */ bound: { id: string; trigger: string }[] }"},
      {"HotkeyResponse", "{ keys: string[]; label: string }"},
      {"RecordingModeResponse", "{ enabled: boolean; gesture: RecordingModeGesture; keys: string[]; label: string }"},
      {"CustomTransformPayload",
       "{ id: string; name: string; instruction: string; shortcut: string[]; shortcut_label: string; "
       "review_before_paste: boolean; origin: string; created_at: number; updated_at: number }"},
      {"SttEngine", R"("whisper" | "parakeet")"},
      {"OverlayStyle", R"("classic" | "minimal")"},
      {"EnabledSetting", "{ enabled: boolean }"},
      {"OverlayAppearance", "{ barColor: string; barColorOptions: string[]; style: OverlayStyle; styleOptions: OverlayStyle[] }"},
      {"AudioFeedbackSettings", "{ enabled: boolean; preset: string; presets: string[] }"},
      {"TranscriptPostProcessSettings",
       "{ enabled: boolean; mode: PostProcessMode; cloudConsentAccepted: boolean; "
       "/** A built-in Role's wire name, or `custom:<id>` of an existing custom Transform. */ cloudRole: string }"},
      {"TranscriptionSettings",
       "{ source: TranscriptionSource; /** The separate consent for voice recordings leaving this machine. */ "
       "cloudAudioConsentAccepted: boolean }"},
      {"AppFormattingSettings",
       "{ enabled: boolean; globalProfile: FormattingProfile | null; customMappings: Partial<Record<string, "
       "FormattingProfile>>; profiles: FormattingProfile[] }"},
      {"AgentCompanionInstallCommands", "{ claudeCode: string; opencode: string; codex: string }"},
      {"AgentCompanionSettings",
       "{ enabled: boolean; soundEnabled: boolean; showPromptTail: boolean; installCommands: "
       "AgentCompanionInstallCommands }"},
      {"AppSettings",
       "{ model: string; sttEngine: SttEngine; language: string; languageFavorites: string[]; overlayAppearance: "
       "OverlayAppearance; audioFeedback: AudioFeedbackSettings; insertionMode: InsertionMode; transcriptCleanup: "
       "EnabledSetting; transcriptPostProcess: TranscriptPostProcessSettings; customTransforms: "
       "CustomTransformPayload[]; /** Per built-in Role: review in the preview panel before pasting; absent is "
       "false. */ builtinTransformReview: Partial<Record<string, boolean>>; /** Optional built-in Roles shown in "
       "the Role pickers; absent is hidden. */ optionalBuiltinRolesEnabled: Partial<Record<string, boolean>>; "
       "transcription: TranscriptionSettings; appFormatting: AppFormattingSettings; agentCompanion: "
       "AgentCompanionSettings; crashReports: EnabledSetting; hotkey: HotkeyResponse; transformHotkey: "
       "HotkeyResponse; recordingMode: RecordingModeResponse; /** Where the global keys come from: the "
       "application's own key listener, the desktop's key bindings running `vantor-vuzoz --hotkey`, which "
       "choose the key themselves, or the desktop's global shortcuts, which bind the keys chosen here. */ "
       "hotkeySource: HotkeySource; desktopShortcuts: DesktopShortcuts }"},
      {"SettingsPayload",
       "{ model: string; language: string; languageFavorites: string[]; overlayBarColor: string; overlayStyle: "
       "OverlayStyle; audioFeedbackEnabled: boolean; audioFeedbackPreset: string; insertionMode?: InsertionMode | "
       "null; transcriptCleanupEnabled: boolean; transcriptPostProcessEnabled: boolean; transcriptPostProcessMode: "
       "PostProcessMode; transcriptPostProcessCloudConsent: boolean; /** A built-in Role, or `custom:<uuid>` for a "
       "Custom Transform. */ transcriptPostProcessCloudRole: string; transcriptionSource: TranscriptionSource; "
       "transcriptionCloudAudioConsent: boolean; appFormattingEnabled: boolean; appFormattingGlobalProfile: "
       "FormattingProfile | null; appFormattingCustomMappings?: Partial<Record<string, FormattingProfile>> | null; "
       "agentCompanionEnabled: boolean; agentCompanionSoundEnabled: boolean; agentCompanionShowPromptTail: "
       "boolean; crashReportsEnabled?: boolean | null }"},
      {"SettingsUpdated",
       "/** Persisted settings changed outside the Settings page (overlay, tray, shortcuts, Transforms); "
       "listeners re-read get_settings. */ null"},
  };
}

}  // namespace quor::settings
