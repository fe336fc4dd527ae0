#pragma once
// Who owns which shortcut at one moment: the three fixed shortcuts and every
// custom Transform's own. Shortcuts are compared as canonical token lists, so
// the same keys pressed in another order are the same shortcut.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace quor {
struct AppState;
}

namespace quor::transform {

struct ShortcutContext {
  std::vector<std::string> dictation_keys;
  std::optional<std::vector<std::string>> recording_mode_keys;
  std::vector<std::string> transform_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> custom_owners;

  // Takes the custom Transform records' lock, then the hotkey bindings' one
  // after the other, each alone.
  static ShortcutContext from_state(AppState& state);

  // The first owner of exactly these keys, in the order dictation, recording
  // mode, Transform hotkey, another custom Transform (every one but `owner`).
  Result<void> reject_collision(const std::vector<std::string>& keys, const std::optional<std::string>& owner) const;
  // Fails with `message` when a custom Transform owns exactly these keys.
  Result<void> reject_custom_transform_owner(const std::vector<std::string>& keys, const std::string& message) const;
};

// Left Option + n: "AltLeft", "Digit<n>".
std::vector<std::string> option_digit_tokens(int n);
// The lowest free Left Option + digit, none when all nine are taken.
std::optional<std::vector<std::string>> auto_assign_shortcut(const ShortcutContext& ctx);

}  // namespace quor::transform
