#pragma once
// Records of the Transforms kept in AppState (filled in by the Transforms work).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_types.h"
#include "hotkey/binding.h"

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

struct PendingPreview {
  std::string text;
};

// The Transform run state: a 64-bit run counter and two flags, lock-free.
struct RunState {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
};

}  // namespace quor::transform
