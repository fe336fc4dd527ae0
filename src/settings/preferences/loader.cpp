/*
 * Copies the stored settings into the runtime fields of AppState once the store has been migrated.
 * Each value passes through a typed reader, which treats a wrong JSON type like a missing key, and
 * then, where needed, through a normalizer that picks the canonical form or a default. The order
 * matters: language comes before favorites, custom records and role visibility before the cloud
 * role, and the shortcuts are settled together so that collisions are judged on final bindings.
 * Two helpers also write back to the store, when the insertion mode or the visibility of the
 * chosen role needs repair.
 */
#include "settings/preferences/loader.h"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "settings/preferences/hooks.h"
#include "settings/preferences/migrations.h"
#include "settings/preferences/normalize.h"
#include "settings/preferences/text.h"
#include "settings/preferences/values.h"
#include "transforms/transform/custom_transforms.h"

namespace quor::settings {

namespace {

using json::Json;
using hotkey::HotkeyBinding;
using hotkey::RecordingModeGesture;
using hotkey::RecordingModeTrigger;

// Nothing is coerced: a stored 1 or "true" is not a boolean and gives the fallback.
bool read_bool(const store::JsonStore& s, const char* key, bool fallback) {
  auto v = s.get(key);
  if (v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

std::optional<std::string> read_string(const store::JsonStore& s, const char* key) {
  auto v = s.get(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Elements that are not strings are dropped, so ["a", 1, "b"] gives a and b. A missing or
// non-array value gives nullopt, while an array without strings gives an empty list; callers that
// need keys test for both.
std::optional<std::vector<std::string>> read_string_list(const store::JsonStore& s, const char* key) {
  auto v = s.get(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<double> read_number(const store::JsonStore& s, const char* key) {
  auto v = s.get(key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// Accepts two stored shapes: a plain string, or an object with exactly one member whose value is
// null, where the member's name is the profile. So "X" and {"X": null} parse alike. Every other
// shape, and a name the parser rejects, means no global profile.
std::optional<FormattingProfile> read_global_profile(const std::optional<Json>& v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return parse_formatting_profile(v->get<std::string>());
  if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) return parse_formatting_profile(v->begin().key());
  return std::nullopt;
}

// The engine is derived from the model rather than read from the store, so the two cannot
// disagree. An unknown or missing stored model leaves the held one selected, and the engine is
// then set to match that.
void load_model(AppState& state, const store::JsonStore& s) {
  auto stored = read_string(s, "model");
  if (stored && is_known_model(*stored)) {
    state.model.stt_engine.set(engine_for_model(*stored));
    state.model.selected_model.set(*stored);
    return;
  }
  auto held = state.model.selected_model.get();
  state.model.stt_engine.set(engine_for_model(held));
}

// Saves only when the stored text differs from the canonical one, so an ordinary start does not
// write the file. A failed save is only logged; the runtime mode has already been set by the
// caller.
void repair_insertion_mode(store::JsonStore& s, InsertionMode mode) {
  auto stored = s.get("insertionMode");
  std::string canonical(to_string(mode));
  if (stored && stored->is_string() && stored->get<std::string>() == canonical) return;
  s.set("insertionMode", canonical);
  if (auto saved = s.save(); !saved)
    spdlog::warn("[settings] Failed to persist normalized insertion mode: {}", saved.error());
}

// Needs custom_records and builtin_enabled to be loaded already: the first backs the lookup of a
// custom id, the second is read and possibly changed here.
void load_cloud_role(AppState& state, store::JsonStore& s) {
  auto stored = read_string(s, "transcript_post_process.cloud_role");
  std::optional<std::string> custom_id;
  if (stored) {
    auto trimmed = utf8::trim(*stored);
    // The prefix is 7 characters long, so "custom:ab" gives the id "ab", while a bare "custom:"
    // has no id and is not looked up. An id that finds no record leaves custom_id empty.
    if (trimmed.size() > 7 && trimmed.substr(0, 7) == "custom:") {
      std::string id(trimmed.substr(7));
      if (transform::find_custom_transform(state, id)) custom_id = id;
    }
  }
  auto role = cloud_role_from_store_value(stored);
  state.post_process.cloud_custom_transform_id.set(custom_id);
  state.post_process.cloud_role.set(role);

  // Only an active built-in sales_email_same role needs the visibility check; with a custom
  // Transform selected the built-in role does not matter here.
  if (custom_id || role != PlatformCloudRefineRole::SalesEmailSame) return;
  // The sticky role must stay visible in the role pickers.
  auto map = state.transform.builtin_enabled.lock();
  // An absent entry counts as hidden, just like a stored false.
  if (auto it = map->find("sales_email_same"); it != map->end() && it->second) return;
  (*map)["sales_email_same"] = true;
  // The key holds the whole map, so every entry is written again, not just the changed one.
  // Members that the decoder skipped as non-boolean therefore disappear from the store. The lock
  // on the map stays held until the function returns, through the save as well.
  Json encoded = Json::object();
  for (const auto& [k, v] : *map) encoded[k] = v;
  s.set("transform_builtin_roles.enabled", std::move(encoded));
  if (auto saved = s.save(); !saved)
    spdlog::warn("[settings] Failed to persist self-healed role visibility: {}", saved.error());
  spdlog::warn("[settings] Sticky optional role was hidden; re-enabled its visibility");
}

void load_placement(AppState& state, const store::JsonStore& s) {
  std::optional<window_policy::OverlayOffset> legacy;
  // The older pair of keys counts only when both are numbers; a lone x or y gives no legacy
  // placement.
  auto lx = read_number(s, "overlay.offset.x");
  auto ly = read_number(s, "overlay.offset.y");
  if (lx && ly) legacy = window_policy::OverlayOffset{*lx, *ly, std::nullopt};

  std::optional<window_policy::OverlayOffset> placement;
  if (auto v = s.get("overlay.placement")) placement = window_policy::decode_overlay_offset(*v);
  // An undecodable or non-finite placement falls back to the legacy pair, which may itself be
  // empty and then clears the runtime placement.
  if (placement && std::isfinite(placement->x) && std::isfinite(placement->y))
    state.overlay.placement.set(placement);
  else
    state.overlay.placement.set(legacy);
}

// Reads the candidates first, then resolves collisions, then stores the result. Dictation is
// settled first, and a saved Transform hotkey gives way to it and to the active recording trigger.
// A rejected or invalid candidate leaves the binding already held in the state, so one bad entry
// never clears a working shortcut.
void load_shortcuts(AppState& state, const store::JsonStore& s) {
  auto& hk = state.hotkey;

  if (auto keys = read_string_list(s, "hotkey.keys"); keys && !keys->empty()) {
    auto b = HotkeyBinding::from_tokens(*keys);
    if (b)
      hk.dictation.set(std::move(b.value()));
    else
      spdlog::warn("[settings] Ignoring invalid saved hotkey: {}", b.error());
  }

  bool recording_on;
  if (auto v = s.get("recording_mode.enabled"); v && v->is_boolean()) {
    recording_on = v->get<bool>();
    hk.recording_mode_enabled.store(recording_on, std::memory_order_release);
  } else {
    // Without a stored boolean the running value decides, since the collision checks below depend
    // on whether recording mode is on.
    recording_on = hk.recording_mode_enabled.load(std::memory_order_acquire);
  }

  std::optional<RecordingModeTrigger> trigger_candidate;
  if (auto keys = read_string_list(s, "recording_mode.keys"); keys && !keys->empty()) {
    auto gesture_text = read_string(s, "recording_mode.gesture");
    // Anything except exactly "combo", including a missing gesture, means double tap.
    auto gesture = gesture_text && *gesture_text == "combo" ? RecordingModeGesture::Combo : RecordingModeGesture::DoubleTap;
    auto b = HotkeyBinding::from_tokens(*keys);
    // Both the key parsing and the trigger construction can fail; folding them into one Result
    // lets a single warning report either error.
    Result<RecordingModeTrigger> t = b ? RecordingModeTrigger::make(gesture, std::move(b.value()))
                                       : Result<RecordingModeTrigger>(err(b.error()));
    if (t)
      trigger_candidate = std::move(t.value());
    else
      spdlog::warn("[settings] Ignoring invalid saved recording mode trigger: {}", t.error());
  }

  std::optional<HotkeyBinding> transform_candidate;
  if (auto keys = read_string_list(s, "transform.hotkey.keys"); keys && !keys->empty()) {
    auto b = HotkeyBinding::from_tokens(*keys);
    if (b)
      transform_candidate = std::move(b.value());
    else
      spdlog::warn("[settings] Ignoring invalid saved transform hotkey: {}", b.error());
  }

  auto current_trigger = hk.recording_mode.get();
  auto current_transform = hk.transform.get();
  auto dictation = hk.dictation.get();

  // Stays empty while recording mode is off, so a disabled trigger does not block a Transform
  // hotkey with the same keys. When it is on, a valid saved trigger takes precedence over the held
  // one.
  std::optional<std::vector<std::string>> trigger_keys;
  if (recording_on) {
    if (trigger_candidate)
      trigger_keys = trigger_candidate->binding().keys();
    else if (current_trigger)
      trigger_keys = current_trigger->binding().keys();
  }

  HotkeyBinding transform_binding = current_transform;
  if (transform_candidate) {
    // For example, with recording on and both saved entries set to AltRight, the Transform
    // candidate is dropped and the trigger is kept, provided the held Transform binding uses other
    // keys.
    if (transform_candidate->keys() == dictation.keys() || (trigger_keys && transform_candidate->keys() == *trigger_keys))
      spdlog::warn("[settings] Ignoring saved transform hotkey because it collides with another shortcut");
    else
      transform_binding = *transform_candidate;
  }

  std::optional<RecordingModeTrigger> trigger = current_trigger;
  if (trigger_candidate) {
    // A saved Transform equal to this trigger was already refused above, so a match here means the
    // trigger hits the held Transform binding that stayed in place.
    if (recording_on && trigger_candidate->binding().keys() == transform_binding.keys())
      spdlog::warn("[settings] Ignoring saved recording mode trigger because it collides with Transform");
    else
      trigger = trigger_candidate;
  }

  hk.transform.set(std::move(transform_binding));
  hk.recording_mode.set(std::move(trigger));
  // Must come after the two set calls, because it works from the state and has to see the final
  // shortcuts. The custom records must be loaded by then too.
  transform::drop_colliding_custom_shortcuts(state);
}

// Writes out only on success. An empty name, a lone "+", a minus sign, a space or any other
// non-digit is refused; leading zeros are accepted.
bool parse_day_number(const std::string& name, std::uint64_t& out) {
  std::size_t i = 0;
  if (i < name.size() && name[i] == '+') ++i;
  if (i == name.size()) return false;
  std::uint64_t v = 0;
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. The largest value is
    // 18446744073709551615: with v at 1844674407370955161, a next digit of 5 still fits, but 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::map<std::uint64_t, std::uint64_t> parse_day_buckets(const Json& object) {
  std::map<std::uint64_t, std::uint64_t> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::uint64_t day = 0;
    if (!parse_day_number(it.key(), day)) continue;
    const auto& v = it.value();
    std::uint64_t words;
    // The JSON library parses non-negative integers as unsigned, but a value set from a signed
    // integer in code keeps the signed type, so both are accepted. Negative and fractional counts,
    // even 3.0, are skipped.
    if (v.is_number_unsigned())
      words = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      words = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else
      continue;
    // Different names can mean the same day, such as "+5", "05" and "5". The last one visited
    // wins; the counts are not added.
    out[day] = words;
  }
  return out;
}

void load_settings_store(AppState& state, store::JsonStore& s) {
  // A failed save also counts as a failed migration, so the runtime fields then keep the values
  // they had before the call.
  if (auto migrated = migrate_settings_store(s); !migrated) {
    spdlog::error("[settings] Failed to migrate settings store: {}", migrated.error());
    return;
  }

  load_model(state, s);                                                                  // 1
  state.dictation.transcription_source.set(                                              // 2
      transcription_source_from_store_value(read_string(s, "transcription.source")));
  state.dictation.cloud_audio_consent.set(read_bool(s, "transcription.cloud_audio_consent", false));  // 3
  // A missing or unsupported language keeps the held one, which the favorites below then use as
  // their fallback.
  if (auto lang = read_string(s, "language"))                                            // 4
    if (auto code = normalize_language(*lang)) state.dictation.language.set(*code);
  {                                                                                      // 5
    auto language = state.dictation.language.get();
    state.dictation.favorite_languages.set(
        normalize_language_favorites(read_string_list(s, "language.favorites"), language));
  }
  state.overlay.audio_feedback_enabled.set(read_bool(s, "audio_feedback.enabled", true));  // 6
  state.overlay.audio_feedback_preset.set(normalize_audio_feedback_preset(read_string(s, "audio_feedback.preset")));  // 7
  state.overlay.bar_color.set(normalize_overlay_bar_color(read_string(s, "overlay.bar_color")));  // 8
  {                                                                                      // 9
    auto style = read_string(s, "overlay.style");
    state.overlay.style.set(style && (*style == "classic" || *style == "minimal") ? *style : "classic");
  }
  {                                                                                      // 10
    auto mode = normalize_insertion_mode(s.get("insertionMode"));
    state.dictation.insertion_mode.set(mode);
    repair_insertion_mode(s, mode);
  }
  state.dictation.cleanup_enabled.set(read_bool(s, "transcript_cleanup.enabled", true));  // 11
  {                                                                                      // 12, 13
    bool enabled = read_bool(s, "transcript_post_process.enabled", false);
    auto mode = post_process_mode_from_store_value(read_string(s, "transcript_post_process.mode"));
    // The runtime flag needs both parts: a stored true with mode Off still gives disabled, and the
    // mode is kept separately either way.
    state.post_process.enabled.set(enabled && mode != PostProcessMode::Off);
    state.post_process.mode.set(mode);
  }
  state.post_process.cloud_consent.set(read_bool(s, "transcript_post_process.cloud_consent", false));  // 14
  {                                                                                      // 15
    // Decoded before the cloud role and the shortcuts, which both look at custom Transforms
    // through the state.
    state.transform.custom_records.set(transform::decode_custom_transforms(s.get(transform::kStoreKey)));
  }
  state.transform.builtin_review.set(                                       // 16
      decode_builtin_flag_map(s.get("transform_review_before_paste.builtin")));
  state.transform.builtin_enabled.set(decode_builtin_flag_map(s.get("transform_builtin_roles.enabled")));  // 17
  load_cloud_role(state, s);                                                             // 18
  load_placement(state, s);                                                              // 19-21
  load_shortcuts(state, s);                                                              // 22-26
  state.formatting.enabled.set(read_bool(s, "app_formatting.enabled", true));            // 27
  state.formatting.global_profile.set(read_global_profile(s.get("app_formatting.global_profile")));  // 28
  {                                                                                      // 29
    // All or nothing: a single unknown profile makes the parse fail, and the whole mapping becomes
    // empty rather than partly filled.
    auto mappings = parse_custom_mappings(s.get("app_formatting.custom_mappings"));
    state.formatting.custom_mappings.set(mappings ? std::move(mappings.value())
                                                  : std::map<std::string, FormattingProfile>{});
  }
  state.agent_companion.enabled.set(read_bool(s, "agent_companion.enabled", true));      // 30
  state.agent_companion.sound_enabled.set(read_bool(s, "agent_companion.sound_enabled", true));  // 31
  state.agent_companion.show_prompt_tail.set(read_bool(s, "agent_companion.show_prompt_tail", true));  // 32
  {                                                                                      // 33
    bool crash = read_bool(s, "crash_reports.enabled", true);
    state.settings.crash_reports_enabled.set(crash);
    // The switch is separate from the state field and has to be told as well. It is reached only
    // if its hook was installed before this load.
    if (hooks().crash_reporting_switch) hooks().crash_reporting_switch(crash);
  }
  {                                                                                      // 34
    auto words = s.get("local_usage.daily_words");
    state.local_usage.daily_words.set(words ? parse_day_buckets(*words) : std::map<std::uint64_t, std::uint64_t>{});
  }
}

}  // namespace quor::settings
