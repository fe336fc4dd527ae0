#pragma once
// Hotkey bindings: one to four key tokens in canonical order.
// (The token table, validation and labels are filled in by the hotkey work.)
#include <string>
#include <vector>

namespace quor::hotkey {

struct HotkeyBinding {
  std::vector<std::string> keys;
  bool operator==(const HotkeyBinding&) const = default;
};

enum class RecordingModeGesture { DoubleTap };

struct RecordingModeTrigger {
  RecordingModeGesture gesture = RecordingModeGesture::DoubleTap;
  HotkeyBinding binding;
  bool operator==(const RecordingModeTrigger&) const = default;
};

}  // namespace quor::hotkey
