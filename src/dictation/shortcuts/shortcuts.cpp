/*
 * Changes the dictation, Transform and recording mode shortcuts and offers the three setters to
 * the user interface as commands. Each setter goes the same way: require an active key monitor,
 * take the configuration lock, build a binding from the key tokens, reject conflicts, save to the
 * settings, and only then replace the binding in memory. An error on the way returns before the
 * running shortcuts have changed. The Transform binding is compared with both others, and each new
 * binding also with the custom transforms.
 */
#include "dictation/shortcuts/shortcuts.h"

#include "core/app_state.h"
#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/store.h"
#include "transforms/transform/shortcut_context.h"
#include "ui/tray/lifecycle.h"

namespace quor::shortcuts {

using hotkey::HotkeyBinding;
using hotkey::RecordingModeGesture;
using hotkey::RecordingModeTrigger;
using json::Json;

namespace {

constexpr const char* kOwnedByTransform = "This shortcut is already used by one of your Transforms.";

// Takes the keys from the built binding and not from the caller's list, so the settings and the
// answer hold the same tokens.
Json token_array(const HotkeyBinding& b) { return Json(b.keys()); }

settings::HotkeyResponse response(const HotkeyBinding& b) { return {b.keys(), b.label()}; }

// Asks the custom transforms whether one of them already has these keys. Setters call it last
// before saving, with the configuration lock held.
Result<void> reject_custom_owner(AppState& state, const HotkeyBinding& b) {
  return transform::ShortcutContext::from_state(state).reject_custom_transform_owner(b.keys(), kOwnedByTransform);
}

}  // namespace

// Refuses when there is no key monitor or it is not active.
Result<void> ensure_hotkey_change_allowed(HotkeyState& hotkey) {
  if (hotkey.key_monitor && hotkey.key_monitor->active()) return ok();
  return err(kChangeUnavailable);
}

Result<settings::HotkeyResponse> set_hotkey(std::vector<std::string> keys, AppState& state, shell::AppHandle& app) {
  QUOR_TRY(ensure_hotkey_change_allowed(state.hotkey));
  // Held until the return. Without it two setters could each compare against the other's old keys,
  // both pass, and leave dictation and Transform on the same shortcut.
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  auto made = HotkeyBinding::from_tokens(std::move(keys));
  if (!made) return err(made.error());
  HotkeyBinding binding = std::move(made.value());
  if (state.hotkey.transform.get("hotkey state lock poisoned") == binding)
    return err("Dictation and Transform shortcuts must be different.");
  QUOR_TRY(reject_custom_owner(state, binding));
  // Saved before the binding is set: if the save fails, the old shortcut stays in force and agrees
  // with what is stored.
  QUOR_TRY(settings::persist_settings(app, {{"hotkey.keys", token_array(binding)}}));
  state.hotkey.dictation.set(binding);
  hotkey::announce_bindings_changed();
  // The tray's ready text names the dictation hotkey.
  tray::present_lifecycle(state, app);
  return response(binding);
}

Result<settings::HotkeyResponse> set_transform_hotkey(std::vector<std::string> keys, AppState& state,
                                                      shell::AppHandle& app) {
  QUOR_TRY(ensure_hotkey_change_allowed(state.hotkey));
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  auto made = HotkeyBinding::from_tokens(std::move(keys));
  if (!made) return err(made.error());
  HotkeyBinding binding = std::move(made.value());
  if (state.hotkey.dictation.get("hotkey state lock poisoned") == binding)
    return err("Transform and dictation shortcuts must be different.");
  // A switched-off trigger still owns its keys: switching it on again must
  // not make two shortcuts of one.
  if (auto trigger = state.hotkey.recording_mode.get("hotkey state lock poisoned");
      trigger && trigger->binding() == binding)
    return err("Transform and recording mode shortcuts must be different.");
  QUOR_TRY(reject_custom_owner(state, binding));
  QUOR_TRY(settings::persist_settings(app, {{"transform.hotkey.keys", token_array(binding)}}));
  state.hotkey.transform.set(binding);
  hotkey::announce_bindings_changed();
  // The next poll, at once, takes the new keys for its edges and the keys it
  // keeps from the focused application.
  if (state.hotkey.key_monitor) state.hotkey.key_monitor->unpark();
  (void)settings::publish_settings_updated(app);
  return response(binding);
}

Result<settings::RecordingModeResponse> set_recording_mode_hotkey(bool enabled, const std::string& gesture_text,
                                                                  std::vector<std::string> keys, AppState& state,
                                                                  shell::AppHandle& app) {
  QUOR_TRY(ensure_hotkey_change_allowed(state.hotkey));
  auto change = state.hotkey.shortcut_config.lock("hotkey state lock poisoned");
  // The match is exact: "double_tap" and "combo" are accepted, while "Combo" or an empty text ends
  // in the error below.
  auto gesture = gesture_text == "double_tap" ? std::optional(RecordingModeGesture::DoubleTap)
                 : gesture_text == "combo"    ? std::optional(RecordingModeGesture::Combo)
                                              : std::nullopt;
  if (!gesture) return errf("Unknown recording mode gesture: {}", gesture_text);
  auto made = HotkeyBinding::from_tokens(std::move(keys));
  if (!made) return err(made.error());
  // The gesture and the keys are checked together here, so keys that form a valid binding can
  // still be refused for the chosen gesture.
  auto trigger = RecordingModeTrigger::make(*gesture, std::move(made.value()));
  if (!trigger) return err(trigger.error());
  // Refers into trigger, so it may be used only until trigger is moved from.
  const HotkeyBinding& binding = trigger->binding();
  if (state.hotkey.transform.get("hotkey state lock poisoned") == binding)
    return err("Recording mode and Transform shortcuts must be different.");
  QUOR_TRY(reject_custom_owner(state, binding));
  // One save for the three keys: a failed save must not leave a gesture on
  // disk that belongs to other keys.
  QUOR_TRY(settings::persist_settings(app, {{"recording_mode.enabled", Json(enabled)},
                                            {"recording_mode.gesture", Json(std::string(hotkey::to_string(*gesture)))},
                                            {"recording_mode.keys", token_array(binding)}}));
  // Built before the move below, which would leave binding referring to a moved-from trigger.
  settings::RecordingModeResponse answer{enabled, std::string(hotkey::to_string(*gesture)), binding.keys(),
                                         binding.label()};
  // Stored even when enabled is false, so a switched-off trigger keeps its keys and
  // set_transform_hotkey can still find the conflict.
  state.hotkey.recording_mode.set(std::move(trigger.value()));
  // Stored after the trigger, with release order: a thread that reads the new flag with acquire
  // also sees the trigger set before it.
  state.hotkey.recording_mode_enabled.store(enabled, std::memory_order_release);
  return answer;
}

// Describes the answer types as TypeScript text and binds each command to its setter. The type
// texts are written by hand, so they have to be kept in step with what the to_json calls produce.
ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("HotkeyResponse", "{ keys: string[]; label: string }");
  b.type("RecordingModeResponse", "{ enabled: boolean; gesture: RecordingModeGesture; keys: string[]; label: string }");
  b.type("RecordingModeGesture", R"("combo" | "double_tap")");
  b.command<std::vector<std::string>>(
      "set_hotkey", {"keys"}, "HotkeyResponse",
      [](ipc::Call& c, std::vector<std::string> keys) -> Result<json::OrderedJson> {
        auto r = set_hotkey(std::move(keys), *c.state(), c.app());
        if (!r) return err(r.error());
        return r->to_json();
      });
  b.command<std::vector<std::string>>(
      "set_transform_hotkey", {"keys"}, "HotkeyResponse",
      [](ipc::Call& c, std::vector<std::string> keys) -> Result<json::OrderedJson> {
        auto r = set_transform_hotkey(std::move(keys), *c.state(), c.app());
        if (!r) return err(r.error());
        return r->to_json();
      });
  // The template types, the argument names and the handler's parameters run in the same order; a
  // change to one needs the same change in the others.
  b.command<bool, std::string, std::vector<std::string>>(
      "set_recording_mode_hotkey", {"enabled", "gesture", "keys"}, "RecordingModeResponse",
      [](ipc::Call& c, bool enabled, std::string gesture, std::vector<std::string> keys) -> Result<json::OrderedJson> {
        auto r = set_recording_mode_hotkey(enabled, gesture, std::move(keys), *c.state(), c.app());
        if (!r) return err(r.error());
        return r->to_json();
      });
  return b.build();
}

}  // namespace quor::shortcuts
