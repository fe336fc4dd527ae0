/*
 * Upgrades a settings store in place, one schema version at a time. The steps sit in a table
 * indexed by the version they start from, and the entry point runs them from the stored version to
 * the end, then stamps the new version and saves once. Later steps build on keys that earlier ones
 * added or cleaned, so they must run in order. Most only fill gaps, which keeps the user's choices
 * and lets a run be repeated after a failed save.
 */
#include "settings/preferences/migrations.h"

#include <array>
#include <functional>

#include "settings/preferences/normalize.h"
#include "settings/preferences/store.h"
#include "settings/preferences/text.h"
#include "settings/preferences/values.h"

namespace quor::settings {

namespace {

using json::Json;

std::optional<std::string> stored_string(const store::JsonStore& s, const char* key) {
  auto v = s.get(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Steps only add what is missing, except the few that canonicalise a value.
void set_if_absent(store::JsonStore& s, const char* key, Json value) {
  if (!s.has(key)) s.set(key, std::move(value));
}

// Rewrites values only where they differ from the canonical form. A language of " EN " becomes
// "en", and a missing or unsupported one is written as "en". A missing model is not added, only an
// unknown one is replaced.
void step0(store::JsonStore& s) {
  if (auto model = stored_string(s, "model"); model && !is_known_model(*model)) s.set("model", "small");

  auto lang = stored_string(s, "language");
  std::string canonical = "en";
  if (lang)
    if (auto n = normalize_language(*lang)) canonical = *n;
  if (!lang || *lang != canonical) s.set("language", canonical);

  auto preset = stored_string(s, "audio_feedback.preset");
  auto canonical_preset = normalize_audio_feedback_preset(preset);
  if (!preset || *preset != canonical_preset) s.set("audio_feedback.preset", canonical_preset);
}

void step1(store::JsonStore& s) {
  set_if_absent(s, "app_formatting.enabled", true);
  set_if_absent(s, "app_formatting.global_profile", nullptr);
  set_if_absent(s, "app_formatting.custom_mappings", Json::object());
}

// Versions 2 and 3 share one step.
void step2(store::JsonStore&) {}
void step3(store::JsonStore& s) { set_if_absent(s, "overlay.bar_color", "gray"); }

void step4(store::JsonStore& s) { set_if_absent(s, "transcript_post_process.enabled", false); }

// Derives the mode from the older on/off flag: true gives "local_standard"; false, missing or a
// non-boolean gives "off". An existing mode is left alone.
void step5(store::JsonStore& s) {
  if (s.has("transcript_post_process.mode")) return;
  auto enabled = s.get("transcript_post_process.enabled");
  bool on = enabled && enabled->is_boolean() && enabled->get<bool>();
  s.set("transcript_post_process.mode", on ? "local_standard" : "off");
}

void step6(store::JsonStore& s) {
  set_if_absent(s, "agent_companion.enabled", true);
  set_if_absent(s, "agent_companion.sound_enabled", true);
  set_if_absent(s, "agent_companion.show_prompt_tail", true);
}

void step7(store::JsonStore& s) {
  set_if_absent(s, "agent_companion.claude_code.installed", false);
  set_if_absent(s, "agent_companion.claude_code.installed_version", nullptr);
  set_if_absent(s, "agent_companion.opencode.installed", false);
  set_if_absent(s, "agent_companion.opencode.installed_version", nullptr);
}

void step8(store::JsonStore& s) {
  set_if_absent(s, "agent_companion.codex.installed", false);
  set_if_absent(s, "agent_companion.codex.installed_version", nullptr);
}

void step9(store::JsonStore& s) {
  set_if_absent(s, "recording_mode.enabled", true);
  set_if_absent(s, "recording_mode.gesture", "double_tap");
  set_if_absent(s, "recording_mode.keys", Json::array({"AltRight"}));
}

// Makes flag and mode agree, overwriting both. A flag of true with mode Off becomes false, while a
// flag of false keeps its mode, so the choice survives being switched off.
void step10(store::JsonStore& s) {
  auto mode = post_process_mode_from_store_value(stored_string(s, "transcript_post_process.mode"));
  auto enabled = s.get("transcript_post_process.enabled");
  bool on = enabled && enabled->is_boolean() && enabled->get<bool>() && mode != PostProcessMode::Off;
  s.set("transcript_post_process.enabled", on);
  s.set("transcript_post_process.mode", std::string(to_string(mode)));
}

void step11(store::JsonStore& s) { set_if_absent(s, "overlay.style", "classic"); }

// Seeds the list with the current language, so "de" gives ["de"]. An unsupported stored language
// gives an empty list.
void step12(store::JsonStore& s) {
  if (s.has("language.favorites")) return;
  auto lang = stored_string(s, "language").value_or("en");
  s.set("language.favorites", normalize_language_favorites(std::nullopt, lang));
}

void step13(store::JsonStore& s) {
  set_if_absent(s, "transcript_post_process.cloud_consent", false);
  set_if_absent(s, "transcript_post_process.cloud_role", "refine");
}

// Compares trimmed and lowercased text, so " Auto " is replaced too; other modes are not touched.
void step14(store::JsonStore& s) {
  auto mode = stored_string(s, "transcript_post_process.mode");
  if (mode && ascii_lower(utf8::trim(*mode)) == "auto") s.set("transcript_post_process.mode", "secure_cloud");
}

void step15(store::JsonStore& s) {
  set_if_absent(s, "transcription.source", "local_model");
  set_if_absent(s, "transcription.cloud_audio_consent", false);
}

// Records the engine of the stored model. For a missing or unknown model it uses the engine of
// "small" without changing the model key.
void step16(store::JsonStore& s) {
  if (s.has("stt.engine")) return;
  auto model = stored_string(s, "model");
  s.set("stt.engine", engine_for_model(model && is_known_model(*model) ? *model : "small"));
}

// Makes an already chosen sales_email_same role visible. For other roles the key stays absent,
// which the loader reads as an empty map. It relies on the cloud role key, which step 13 fills in
// when absent.
void step17(store::JsonStore& s) {
  if (s.has("transform_builtin_roles.enabled")) return;
  auto role = stored_string(s, "transcript_post_process.cloud_role");
  if (role && ascii_lower(utf8::trim(*role)) == "sales_email_same")
    s.set("transform_builtin_roles.enabled", Json{{"sales_email_same", true}});
}

void step18(store::JsonStore& s) { set_if_absent(s, "crash_reports.enabled", true); }

// Runs without a presence test, so a missing or invalid mode is written out as batch.
void step19(store::JsonStore& s) {
  auto mode = normalize_insertion_mode(s.get("insertionMode"));
  s.set("insertionMode", std::string(to_string(mode)));
}

// The index is the version a step upgrades from, so a store at version 17 runs steps 17, 18 and
// 19. New steps go at the end, together with a higher kSchemaVersion; inserting or removing one
// would shift the meaning of stored versions. The empty step 2 keeps its slot for this reason.
constexpr std::array<void (*)(store::JsonStore&), 20> kSteps = {
    step0,  step1,  step2,  step3,  step4,  step5,  step6,  step7,  step8,  step9,
    step10, step11, step12, step13, step14, step15, step16, step17, step18, step19};

}  // namespace

Result<void> migrate_settings_store(store::JsonStore& store) {
  auto version = stored_schema_version(store);
  if (version && *version >= kSchemaVersion) return ok();
  std::uint64_t from = version.value_or(0);
  for (std::uint64_t step = from; step < kSteps.size(); ++step) kSteps[step](store);
  // Set after the steps and before the save, so the new version and the migrated values go out
  // together.
  store.set("schema_version", Json(kSchemaVersion));
  auto saved = store.save();
  if (!saved) return errf("Failed to save migrated settings: {}", saved.error());
  return ok();
}

}  // namespace quor::settings
