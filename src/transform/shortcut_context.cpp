/*
 * Takes a snapshot of the shortcuts held by the records and the hotkey settings, and finds whether
 * a record owns a given key list.
 */
#include "transform/shortcut_context.h"

#include "app_state.h"

namespace quor::transform {

ShortcutContext ShortcutContext::from_state(AppState& state) {
  ShortcutContext ctx;
  {
    auto records = state.transform.custom_transforms.lock();
    for (const auto& t : *records) {
      if (t.shortcut.empty()) continue;
      // A hand-edited file may hold the tokens in another order.
      auto binding = hotkey::HotkeyBinding::from_tokens(t.shortcut);
      // A record whose tokens form no binding still counts as an owner, by its raw tokens.
      ctx.custom_owners.emplace_back(t.id, binding ? binding->keys() : t.shortcut);
    }
  }
  ctx.dictation_keys = state.hotkey.dictation.get().keys();
  if (auto trigger = state.hotkey.recording_mode.get()) ctx.recording_mode_keys = trigger->binding().keys();
  ctx.transform_keys = state.hotkey.transform.get().keys();
  return ctx;
}

// The comparison is on whole lists, order included, so keys should come from a binding.
Result<void> ShortcutContext::reject_custom_transform_owner(const std::vector<std::string>& keys,
                                                            const std::string& message) const {
  for (const auto& [id, owned] : custom_owners)
    if (owned == keys) return err(message);
  return ok();
}

}  // namespace quor::transform
