#pragma once
// The commands of the Transforms section: custom Transforms created, changed,
// deleted and bound, and the built-in Roles' review and visibility flags. Each
// writes settings.json first and only then changes memory, so a failed write
// leaves everything as it was; the pages hear of a change by "settings-updated".
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::custom_transforms {

// The one writer of the record list: the file, then memory, then the bindings
// (which wakes the hotkey thread).
Result<void> persist_custom_transforms(shell::AppHandle& app, AppState& state,
                                       std::vector<transform::CustomTransform> records);

Result<json::OrderedJson> create_custom_transform(shell::AppHandle& app, AppState& state, const std::string& name,
                                                  const std::string& instruction,
                                                  const std::optional<std::vector<std::string>>& shortcut,
                                                  std::optional<bool> review_before_paste,
                                                  const std::optional<std::string>& origin);
Result<json::OrderedJson> update_custom_transform(shell::AppHandle& app, AppState& state, const std::string& id,
                                                  const std::string& name, const std::string& instruction,
                                                  std::optional<bool> review_before_paste);
Result<void> delete_custom_transform(shell::AppHandle& app, AppState& state, const std::string& id);
Result<json::OrderedJson> set_custom_transform_shortcut(shell::AppHandle& app, AppState& state, const std::string& id,
                                                        const std::vector<std::string>& keys);
Result<void> set_builtin_role_review(shell::AppHandle& app, AppState& state, const std::string& role, bool enabled);
Result<void> set_builtin_role_enabled(shell::AppHandle& app, AppState& state, const std::string& role, bool enabled);

ipc::FeatureIpc ipc();

}  // namespace quor::custom_transforms
