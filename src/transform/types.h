#pragma once
// Records of the Transforms kept in AppState (filled in by the Transforms work).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app_types.h"
#include "hotkey/binding.h"

namespace quor::transform {

struct CustomTransform {
  std::string id;
  std::string name;
  std::string instruction;
  std::optional<hotkey::HotkeyBinding> shortcut;
  bool review_before_paste = false;
  std::string origin;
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
