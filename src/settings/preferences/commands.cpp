/*
 * Reads and changes the user's settings, both in the settings file and in the running AppState. A
 * change is checked first, then persisted key by key, then copied into the running state, and at
 * the end the windows are told through "settings-updated" and the optional hooks. set_settings
 * does this for the full payload; the smaller functions change one choice each in the same order
 * of file before state. The bundle at the end wraps these functions as IPC commands, except
 * set_transcription_source, which is called directly.
 */
#include "settings/preferences/commands.h"

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "settings/preferences/hooks.h"
#include "settings/preferences/normalize.h"
#include "settings/preferences/store.h"
#include "settings/preferences/text.h"
#include "settings/preferences/values.h"
#include "transforms/transform/custom_transforms.h"

namespace quor::settings {

using json::Json;

// The error handler covers invalid UTF-8 only; any other exception from dump becomes an error
// result.
Result<std::string> get_settings_json(AppState& state) {
  auto snapshot = take_settings_snapshot(state).to_json();
  try {
    std::string out;
    out.reserve(128);
    // What is stored may hold bytes from before the door checked them: the
    // snapshot replaces them rather than failing every later read.
    out = snapshot.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
    return out;
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// The event has no data, so listeners must fetch the settings again. The callers here ignore the
// result, because the settings are already saved when it is sent.
Result<void> publish_settings_updated(shell::Emitter& emitter) { return emitter.emit("settings-updated", Json()); }

// Switches the running process only and writes nothing to the file; the hook is optional and is
// skipped when none is installed.
void apply_crash_reporting_runtime_state(AppState& state, bool enabled) {
  state.settings.crash_reports_enabled.set(enabled);
  if (hooks().crash_reporting_switch) hooks().crash_reporting_switch(enabled);
}

// Resolves a stored role text to a built-in role and, if it names an existing custom transform,
// that transform's id. For "custom:abc" the id is "abc": if it is found, store_value is
// "custom:abc"; if not, store_value is the name of the built-in role, so an id that no longer
// exists is not saved again.
RoleSelection settings_cloud_role_selection(AppState& state, std::string_view text) {
  RoleSelection sel;
  auto trimmed = utf8::trim(text);
  // The prefix is 7 characters long, and the size must exceed 7, so a bare "custom:" with no id is
  // not looked up.
  if (trimmed.size() > 7 && trimmed.substr(0, 7) == "custom:") {
    std::string id(trimmed.substr(7));
    if (transform::find_custom_transform(state, id)) sel.custom_id = id;
  }
  // The built-in role is set in both cases, so callers have one even when a custom transform is
  // selected.
  sel.builtin = cloud_role_from_store_value(std::string(text));
  sel.store_value = sel.custom_id ? "custom:" + *sel.custom_id : std::string(to_string(sel.builtin));
  return sel;
}

// An unknown model, language, formatting profile or mapping ends the call before the lock is
// taken. After that, the first failed write ends it: keys already written stay written, and most
// running values are still the old ones, because they are set after the last write. The cloud role
// and a crash reporting opt-out are the exceptions, as they take effect earlier.
Result<void> set_settings(const SettingsPayload& p, AppState& state, shell::AppHandle& app) {
  // Check and prepare: nothing is written until every value is known good.
  if (!is_known_model(p.model)) return errf("Unknown model: {}", p.model);
  auto language = normalize_language(p.language);
  if (!language) return errf("Unsupported language code: {}", p.language);
  // Takes the normalized language, not the raw payload text, so it has to follow the language
  // check.
  auto favorites = normalize_language_favorites(p.language_favorites, *language);
  auto insertion = normalize_insertion_mode(p.insertion_mode);
  auto preset = normalize_audio_feedback_preset(p.audio_feedback_preset);
  auto source = transcription_source_from_store_value(p.transcription_source);
  auto bar_color = normalize_overlay_bar_color(p.overlay_bar_color);
  // Anything other than "minimal" falls back to "classic" without an error.
  std::string style = p.overlay_style == "minimal" ? "minimal" : "classic";
  auto mode = post_process_mode_from_store_value(p.transcript_post_process_mode);
  // Keeps the rule that enabled post-processing has a mode: a payload with enabled true and mode
  // Off is stored as disabled. set_overlay_post_process_enabled relies on the same rule from the
  // other side.
  bool post_enabled = p.transcript_post_process_enabled && mode != PostProcessMode::Off;
  auto profile = parse_formatting_profile_option(p.app_formatting_global_profile);
  if (!profile) return err(profile.error());
  auto mappings = parse_custom_mappings(p.app_formatting_custom_mappings);
  if (!mappings) return err(mappings.error());
  auto engine = engine_for_model(p.model);
  // A payload without this field keeps the current choice, which is then written back unchanged.
  bool crash = p.crash_reports_enabled ? *p.crash_reports_enabled : state.settings.crash_reports_enabled.get();

  // set_transcription_source takes the same lock, so the two cannot mix their writes, their state
  // changes or their model transitions. It is held until the transition has been prepared.
  auto save_guard = state.settings.save_lock.lock();

  // An opt-out must hold even if the save stops half-way.
  if (p.crash_reports_enabled && !*p.crash_reports_enabled) apply_crash_reporting_runtime_state(state, false);

  // Captures app by reference, so this helper must not outlive the call.
  auto persist = [&app](const char* key, Json value) { return persist_setting(app, key, std::move(value)); };
  QUOR_TRY(persist("model", p.model));
  QUOR_TRY(persist("stt.engine", engine));
  QUOR_TRY(persist("language", *language));
  QUOR_TRY(persist("language.favorites", favorites));
  QUOR_TRY(persist("audio_feedback.enabled", p.audio_feedback_enabled));
  QUOR_TRY(persist("audio_feedback.preset", preset));
  QUOR_TRY(persist("overlay.bar_color", bar_color));
  QUOR_TRY(persist("overlay.style", style));
  QUOR_TRY(persist("insertionMode", std::string(to_string(insertion))));
  QUOR_TRY(persist("transcript_cleanup.enabled", p.transcript_cleanup_enabled));
  QUOR_TRY(persist("transcript_post_process.enabled", post_enabled));
  QUOR_TRY(persist("transcript_post_process.mode", std::string(to_string(mode))));
  QUOR_TRY(persist("transcript_post_process.cloud_consent", p.transcript_post_process_cloud_consent));
  {
    // The lookup of the custom transform, the write and both state fields stay under one hold of
    // the shortcut lock, so a change made under that lock cannot come between finding the
    // transform and selecting it.
    auto shortcut_guard = state.hotkey.shortcut_config.lock();
    auto selection = settings_cloud_role_selection(state, p.transcript_post_process_cloud_role);
    QUOR_TRY(persist("transcript_post_process.cloud_role", selection.store_value));
    state.post_process.cloud_role.set(selection.builtin);
    state.post_process.cloud_custom_transform_id.set(selection.custom_id);
  }
  QUOR_TRY(persist("transcription.source", std::string(to_string(source))));
  QUOR_TRY(persist("transcription.cloud_audio_consent", p.transcription_cloud_audio_consent));
  QUOR_TRY(persist("app_formatting.enabled", p.app_formatting_enabled));
  // No profile is written as null rather than skipped, so that a profile chosen earlier is
  // cleared. The double star goes through the result and then the optional.
  QUOR_TRY(persist("app_formatting.global_profile",
                   *profile ? Json(std::string(to_string(**profile))) : Json(nullptr)));
  {
    // Created as an object so that an empty set of mappings is stored as {} and replaces the old
    // ones.
    Json m = Json::object();
    for (const auto& [k, v] : *mappings) m[k] = std::string(to_string(v));
    QUOR_TRY(persist("app_formatting.custom_mappings", std::move(m)));
  }
  QUOR_TRY(persist("agent_companion.enabled", p.agent_companion_enabled));
  QUOR_TRY(persist("agent_companion.sound_enabled", p.agent_companion_sound_enabled));
  QUOR_TRY(persist("agent_companion.show_prompt_tail", p.agent_companion_show_prompt_tail));
  QUOR_TRY(persist("crash_reports.enabled", crash));

  std::string previous_model;
  {
    // Reading the old model and storing the new one happen under one lock, so no other change can
    // slip in between. The transition hook below needs both names.
    auto id = state.model.selected_model.lock();
    previous_model = *id;
    *id = p.model;
  }
  // From here on every write has succeeded. The state gets the same normalized values that went to
  // the file, such as post_enabled instead of the payload's own flag, so both agree after a
  // restart.
  state.model.stt_engine.set(engine);
  state.dictation.language.set(*language);
  state.dictation.favorite_languages.set(favorites);
  state.overlay.audio_feedback_enabled.set(p.audio_feedback_enabled);
  state.overlay.audio_feedback_preset.set(preset);
  state.overlay.bar_color.set(bar_color);
  state.overlay.style.set(style);
  state.dictation.insertion_mode.set(insertion);
  state.dictation.cleanup_enabled.set(p.transcript_cleanup_enabled);
  state.post_process.enabled.set(post_enabled);
  state.post_process.mode.set(mode);
  state.post_process.cloud_consent.set(p.transcript_post_process_cloud_consent);
  state.dictation.transcription_source.set(source);
  state.dictation.cloud_audio_consent.set(p.transcription_cloud_audio_consent);
  state.formatting.enabled.set(p.app_formatting_enabled);
  state.formatting.global_profile.set(*profile);
  state.formatting.custom_mappings.set(*mappings);
  state.agent_companion.enabled.set(p.agent_companion_enabled);
  state.agent_companion.sound_enabled.set(p.agent_companion_sound_enabled);
  state.agent_companion.show_prompt_tail.set(p.agent_companion_show_prompt_tail);

  // For an opt-out this repeats the early call above; an opt-in takes effect only here, once it
  // has been saved.
  apply_crash_reporting_runtime_state(state, crash);
  // Every window re-reads the settings, whether or not the overlay exists.
  (void)publish_settings_updated(app);
  if (hooks().sync_overlay) hooks().sync_overlay(app);
  if (hooks().apply_overlay_shadow) hooks().apply_overlay_shadow(app);
  std::function<void()> announce;
  // The hook runs under the save lock and hands back a function, possibly empty, to be run later.
  // It is called after the unlock, so it may itself reach code that takes the save lock.
  if (hooks().model_transition) announce = hooks().model_transition(state, app, previous_model, p.model);
  save_guard.unlock();
  if (announce) announce();

  if (hooks().refresh_tray_menu) hooks().refresh_tray_menu(app);
  return ok();
}

// Accepts only a language that is already a favourite, and returns the normalized code, which can
// differ in spelling from the input.
Result<std::string> select_favorite_language(std::string_view code, AppState& state, shell::AppHandle& app) {
  auto normalized = normalize_language(code);
  if (!normalized) return errf("Unsupported language code: {}", code);
  {
    // The block ends the hold on the favourites before the file is written and the other windows
    // are told.
    auto favorites = state.dictation.favorite_languages.lock();
    if (std::find(favorites->begin(), favorites->end(), *normalized) == favorites->end())
      return errf("Language '{}' is not a favourite", *normalized);
  }
  QUOR_TRY(apply_overlay_language(*normalized, state, app));
  return *normalized;
}

// Shared last step of selecting and cycling. It does not check the code, so callers must pass one
// that is already normalized.
Result<void> apply_overlay_language(const std::string& code, AppState& state, shell::AppHandle& app) {
  // The file first: a failed write leaves the running language as it was.
  QUOR_TRY(persist_setting(app, "language", code));
  state.dictation.language.set(code);
  (void)publish_settings_updated(app);
  if (hooks().refresh_tray_menu) hooks().refresh_tray_menu(app);
  return ok();
}

Result<std::string> cycle_overlay_language(AppState& state, shell::AppHandle& app) {
  std::string next;
  {
    auto favorites = state.dictation.favorite_languages.lock();
    auto language = state.dictation.language.lock();
    if (favorites->empty()) return err("No favourite languages configured");
    // With favourites en, de, fr: de moves on to fr, fr wraps round to en, and a current language
    // outside the list also goes to en. A single favourite leads back to itself.
    auto it = std::find(favorites->begin(), favorites->end(), *language);
    if (it == favorites->end() || std::next(it) == favorites->end())
      next = favorites->front();
    else
      next = *std::next(it);
    // next is a copy, so both locks can go. They have to be released before
    // apply_overlay_language, which sets the language itself.
    language.unlock();
    favorites.unlock();
  }
  QUOR_TRY(apply_overlay_language(next, state, app));
  return next;
}

Result<void> set_transcription_source(shell::AppHandle& app, AppState& state, bool cloud) {
  std::function<void()> announce;
  {
    // The block limits the save lock to the write, the state change and the transition; announce
    // and the event come after it is released.
    auto save_guard = state.settings.save_lock.lock();
    QUOR_TRY(persist_setting(app, "transcription.source", cloud ? "cloud" : "local_model"));
    state.dictation.transcription_source.set(cloud ? TranscriptionSource::Cloud : TranscriptionSource::LocalModel);
    auto model = state.model.selected_model.get();
    // The model is passed as both old and new, because only the source has changed.
    if (hooks().model_transition) announce = hooks().model_transition(state, app, model, model);
  }
  if (announce) announce();
  (void)publish_settings_updated(app);
  return ok();
}

// Turning it off leaves the mode alone, so turning it on again later returns to the mode used
// before.
Result<bool> set_overlay_post_process_enabled(bool enabled, AppState& state, shell::AppHandle& app) {
  bool wrote_mode = false;
  // Enabling with mode Off would break the rule set_settings keeps, so a mode is chosen first. It
  // is written before the flag: if the second write fails, the file does not say enabled without a
  // mode.
  if (enabled && state.post_process.mode.get() == PostProcessMode::Off) {
    QUOR_TRY(persist_setting(app, "transcript_post_process.mode", "local_standard"));
    wrote_mode = true;
  }
  QUOR_TRY(persist_setting(app, "transcript_post_process.enabled", enabled));
  // Waits until both writes have succeeded, so a failure leaves the running mode as it was.
  if (wrote_mode) state.post_process.mode.set(PostProcessMode::LocalStandard);
  state.post_process.enabled.set(enabled);
  (void)publish_settings_updated(app);
  return enabled;
}

// ---- bundle ----------------------------------------------------------------

namespace {
// Success becomes JSON null, matching the "null" answer type that set_settings declares.
Result<Json> to_json_answer(Result<void> r) {
  if (!r) return err(r.error());
  return Json();
}
}  // namespace

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  for (auto& [name, ts] : settings_type_definitions()) b.type(name, ts);
  b.command<>("get_settings", {}, "AppSettings", [](ipc::Call& c) -> Result<json::OrderedJson> {
    auto text = get_settings_json(*c.state());
    if (!text) return err(text.error());
    // The answer goes through text and back so that the page gets the form in which invalid bytes
    // were already replaced.
    return json::OrderedJson::parse(*text);
  });
  b.command<SettingsPayload>(
      "set_settings", {"payload"}, "null",
      [](ipc::Call& c, SettingsPayload payload) -> Result<Json> {
        return to_json_answer(set_settings(payload, *c.state(), c.app()));
      },
      ipc::Mode::Async);
  b.command<std::string>("set_overlay_language", {"language"}, "string",
                         [](ipc::Call& c, std::string language) -> Result<Json> {
                           auto r = select_favorite_language(language, *c.state(), c.app());
                           if (!r) return err(r.error());
                           return Json(*r);
                         });
  b.command<>("cycle_overlay_language", {}, "string", [](ipc::Call& c) -> Result<Json> {
    auto r = cycle_overlay_language(*c.state(), c.app());
    if (!r) return err(r.error());
    return Json(*r);
  });
  b.command<>("open_language_settings", {}, "null", [](ipc::Call& c) -> Result<Json> {
    // Without an installed hook nothing opens, and the command still answers null.
    if (hooks().show_main_section_for) hooks().show_main_section_for(c.app(), "settings");
    return Json();
  });
  b.command<bool>("set_overlay_post_process_enabled", {"enabled"}, "boolean",
                  [](ipc::Call& c, bool enabled) -> Result<Json> {
                    auto r = set_overlay_post_process_enabled(enabled, *c.state(), c.app());
                    if (!r) return err(r.error());
                    return Json(*r);
                  });
  b.event("settings-updated", "SettingsUpdated");
  return b.build();
}

}  // namespace quor::settings
