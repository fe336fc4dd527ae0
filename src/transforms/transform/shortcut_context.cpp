/*
 * Answers whether a key list is already taken, and by whom, from a snapshot of the shortcuts in
 * force. from_state fills the snapshot once; the two reject functions and auto_assign_shortcut
 * read nothing else, so a binding changed afterwards is seen only by a new snapshot.
 */
#include "transforms/transform/shortcut_context.h"

#include "core/app_state.h"
#include "dictation/hotkey/binding.h"

namespace quor::transform {

ShortcutContext ShortcutContext::from_state(AppState& state) {
  ShortcutContext ctx;
  {
    auto records = state.transform.custom_records.lock();
    for (const auto& t : *records) {
      if (t.shortcut.empty()) continue;
      // A hand-edited file may hold the tokens in another order.
      auto binding = hotkey::HotkeyBinding::from_tokens(t.shortcut);
      // Tokens that form no binding are kept as stored, so such a record still blocks an exactly
      // equal list.
      ctx.custom_owners.emplace_back(t.id, binding ? binding->keys() : t.shortcut);
    }
  }
  ctx.dictation_keys = state.hotkey.dictation.get().keys();
  if (auto trigger = state.hotkey.recording_mode.get()) ctx.recording_mode_keys = trigger->binding().keys();
  ctx.transform_keys = state.hotkey.transform.get().keys();
  return ctx;
}

Result<void> ShortcutContext::reject_collision(const std::vector<std::string>& keys,
                                               const std::optional<std::string>& owner) const {
  // Plain list equality, order included: the caller must pass keys in canonical order, or a clash
  // goes unnoticed.
  if (keys == dictation_keys) return err("This shortcut is already used for dictation.");
  if (recording_mode_keys && keys == *recording_mode_keys) return err("This shortcut is already used for recording mode.");
  if (keys == transform_keys) return err("This shortcut is already used for the Transform shortcut.");
  for (const auto& [id, owned] : custom_owners)
    if ((!owner || id != *owner) && owned == keys) return err("This shortcut is already used by another Transform.");
  return ok();
}

Result<void> ShortcutContext::reject_custom_transform_owner(const std::vector<std::string>& keys,
                                                            const std::string& message) const {
  for (const auto& [id, owned] : custom_owners)
    if (owned == keys) return err(message);
  return ok();
}

std::vector<std::string> option_digit_tokens(int n) { return {"AltLeft", "Digit" + std::to_string(n)}; }

std::optional<std::vector<std::string>> auto_assign_shortcut(const ShortcutContext& ctx) {
  for (int n = 1; n <= 9; ++n) {
    auto tokens = option_digit_tokens(n);
    // No owner is given, so every custom record counts. With Digit1 used by dictation and Digit2
    // by a record, n = 3 is the first to pass and the result is "AltLeft", "Digit3".
    if (!ctx.reject_collision(tokens, std::nullopt)) continue;
    if (!hotkey::HotkeyBinding::from_tokens(tokens)) continue;
    return tokens;
  }
  return std::nullopt;
}

}  // namespace quor::transform
