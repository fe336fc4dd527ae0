#pragma once
// Records of the Transforms kept in AppState.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_types.h"
#include "dictation/hotkey/binding.h"

namespace quor::transform {

// One stored custom Transform, members in their stored order. The shortcut is
// kept as the stored key tokens (empty: unbound); the bindings in force are
// built from it.
struct CustomTransform {
  std::string id;
  std::string name;
  std::string instruction;
  std::vector<std::string> shortcut;
  bool review_before_paste = true;
  std::string origin;
  std::uint64_t created_at = 0;  // Unix milliseconds
  std::uint64_t updated_at = 0;
  bool operator==(const CustomTransform&) const = default;
};

struct CustomTransformShortcut {
  std::string transform_id;
  hotkey::HotkeyBinding binding;
};

// The Role a Transform runs with: a built-in cloud Role, or a whole copy of
// one custom Transform taken when the Role was resolved (later edits of the
// record do not reach a Role already resolved).
class TransformRole {
 public:
  static TransformRole builtin(PlatformCloudRefineRole r) { return TransformRole(r); }
  static TransformRole custom(CustomTransform t) { return TransformRole(std::move(t)); }
  bool is_custom() const { return std::holds_alternative<CustomTransform>(v_); }
  // Meaningful only for a built-in Role.
  PlatformCloudRefineRole builtin_role() const {
    const auto* r = std::get_if<PlatformCloudRefineRole>(&v_);
    return r ? *r : PlatformCloudRefineRole::Refine;
  }
  const CustomTransform* custom_record() const { return std::get_if<CustomTransform>(&v_); }
  bool operator==(const TransformRole&) const = default;

 private:
  explicit TransformRole(PlatformCloudRefineRole r) : v_(r) {}
  explicit TransformRole(CustomTransform t) : v_(std::move(t)) {}
  std::variant<PlatformCloudRefineRole, CustomTransform> v_;
};

// The one result waiting in the preview panel.
struct PendingPreview {
  std::string original_text;
  std::string result_text;
  std::string request_id;
  std::string language;
  TransformRole role = TransformRole::builtin(PlatformCloudRefineRole::Refine);
  std::int32_t target_pid = -1;
};

}  // namespace quor::transform
