#pragma once
// The two settings records exchanged with the pages: the snapshot AppSettings
// that "get_settings" answers, and the form SettingsPayload that
// "set_settings" takes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "dictation/hotkey/binding.h"

namespace quor {
struct AppState;
}

namespace quor::settings {

struct HotkeyResponse {
  std::vector<std::string> keys;
  std::string label;
  // {"keys", "label"} in that order.
  json::OrderedJson to_json() const;
};

struct RecordingModeResponse {
  bool enabled = true;
  std::string gesture = "double_tap";
  std::vector<std::string> keys;
  std::string label;
  // {"enabled", "gesture", "keys", "label"} in that order.
  json::OrderedJson to_json() const;
};

struct AppSettings {
  std::string model;
  std::string stt_engine;  // "whisper" / "parakeet"
  std::string language;
  std::vector<std::string> language_favorites;
  std::string bar_color;
  std::string overlay_style;  // "classic" / "minimal"
  bool audio_feedback_enabled = true;
  std::string audio_feedback_preset;
  std::string insertion_mode;
  bool transcript_cleanup_enabled = true;
  bool post_process_enabled = false;
  std::string post_process_mode;
  bool post_process_cloud_consent = false;
  std::string cloud_role;
  std::vector<json::OrderedJson> custom_transforms;
  std::map<std::string, bool> builtin_transform_review;
  std::map<std::string, bool> optional_builtin_roles_enabled;
  std::string transcription_source;
  bool cloud_audio_consent_accepted = false;
  bool app_formatting_enabled = true;
  std::optional<std::string> global_profile;
  std::map<std::string, std::string> custom_mappings;
  bool agent_companion_enabled = true;
  bool agent_companion_sound_enabled = true;
  bool agent_companion_show_prompt_tail = true;
  bool crash_reports_enabled = true;
  HotkeyResponse hotkey;
  HotkeyResponse transform_hotkey;
  RecordingModeResponse recording_mode;
  std::string hotkey_source;  // hotkey::to_string(HotkeySource)
  // With the desktop's global shortcuts: what the desktop reports.
  std::vector<hotkey::DesktopTrigger> desktop_triggers;
  bool desktop_confirming = false;

  // The pages' JSON form: camelCase keys in the record's fixed order.
  json::OrderedJson to_json() const;
};

// The folder the agent install command lines change into.
inline constexpr const char* kDesktopAppFolder = "desktop";

// Reads every runtime copy, one lock at a time.
AppSettings take_settings_snapshot(AppState& state);

struct SettingsPayload {
  static constexpr const char* kTsName = "SettingsPayload";
  std::string model;
  std::string language;
  std::vector<std::string> language_favorites;
  std::string overlay_bar_color;
  std::string overlay_style;
  bool audio_feedback_enabled = false;
  std::string audio_feedback_preset;
  std::optional<json::Json> insertion_mode;  // null counts as absent
  bool transcript_cleanup_enabled = false;
  bool transcript_post_process_enabled = false;
  std::string transcript_post_process_mode;
  bool transcript_post_process_cloud_consent = false;
  std::string transcript_post_process_cloud_role;
  std::string transcription_source;
  bool transcription_cloud_audio_consent = false;
  bool app_formatting_enabled = false;
  std::optional<std::string> app_formatting_global_profile;
  std::optional<json::Json> app_formatting_custom_mappings;
  bool agent_companion_enabled = false;
  bool agent_companion_sound_enabled = false;
  bool agent_companion_show_prompt_tail = false;
  std::optional<bool> crash_reports_enabled;
};

// Decodes an object by field name or an array by position; throws
// json::DecodeError with the decoder's message.
SettingsPayload decode_settings_payload(const json::Json& v);

// TypeScript definitions of the records, for the generated page bindings.
std::vector<std::pair<std::string, std::string>> settings_type_definitions();

}  // namespace quor::settings

template <>
struct quor::json::Decoder<quor::settings::SettingsPayload> {
  static quor::settings::SettingsPayload decode(const Json& v) { return quor::settings::decode_settings_payload(v); }
  static std::string expected() { return "struct SettingsPayload"; }
};
