#pragma once
// Hotkey bindings: one to four key tokens in canonical order, with the label
// shown to the user and the key codes the key monitor compares against.
//
// A binding is only ever made by from_tokens (or a built-in constructor that
// goes through it), so every binding in the system satisfies the invariants:
// 1-4 distinct keys sorted by rank, never both sides of one modifier, and a
// letter or digit always comes with a Cmd, Ctrl or Option key.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace quor::hotkey {

enum class KeyKind : std::uint8_t { Modifier, Function, Digit, Letter };

// One row of the key table. Key codes are the virtual key codes of the ANSI
// layout that the stored settings and the key monitor's mapping are keyed by.
struct KeySpec {
  std::string_view token;
  std::string_view label;
  std::uint16_t key_code;
  std::uint8_t rank;
  KeyKind kind;
};

// The supported keys (modifiers, F1-F12, digits, letters), in ascending rank.
std::span<const KeySpec> key_table();
// Exact, case-sensitive lookup; nullptr when the token is not supported.
const KeySpec* find_key(std::string_view token);

class HotkeyBinding {
 public:
  // The built-in dictation hotkey, so that a binding is never empty.
  HotkeyBinding();

  // Validates and canonicalises a token list as stored in settings or sent by
  // the settings page; the error text is meant for the user.
  static Result<HotkeyBinding> from_tokens(std::vector<std::string> tokens);

  // ["AltRight"], "Right Option".
  static HotkeyBinding default_right_option();
  // ["ControlLeft", "ShiftLeft", "F12"], "Left Ctrl + Left Shift + F12".
  static HotkeyBinding default_transform();

  const std::vector<std::string>& keys() const { return keys_; }
  const std::string& label() const { return label_; }
  const std::vector<std::uint16_t>& key_codes() const { return key_codes_; }

  // Exactly one modifier key: such a hotkey must be held alone for a while
  // before it starts anything.
  bool is_single_modifier() const;
  // Holds the C or V key, which the system's own copy/paste chords press.
  bool has_c_or_v() const;

  bool operator==(const HotkeyBinding& o) const { return keys_ == o.keys_; }

 private:
  struct Canonical {};
  explicit HotkeyBinding(Canonical) {}

  std::vector<std::string> keys_;
  std::string label_;
  std::vector<std::uint16_t> key_codes_;
};

enum class RecordingModeGesture { Combo, DoubleTap };

// Where the global keys come from: the application's own key listener, which
// sees the bound keys (so the Shortcuts tab captures them), the desktop's
// key bindings running `vantor-vuzoz --hotkey press|release`, where the
// desktop decides the key and nothing is captured, or the desktop's global
// shortcuts (its portal), which bind the captured keys as the desktop allows.
enum class HotkeySource { KeyListener, CompositorBindings, DesktopShortcuts };

// "key_listener" / "compositor_bindings" / "desktop_shortcuts".
std::string_view to_string(HotkeySource s);

// A shortcut as the desktop bound it: our id ("dictation", "transform",
// "custom:<id>") and the trigger as the desktop describes it.
struct DesktopTrigger {
  std::string id;
  std::string trigger;
  bool operator==(const DesktopTrigger&) const = default;
};

// Where the desktop binds the shortcuts itself, it is told each change of
// them (the dictation or Transform key, a custom Transform's shortcut).
void on_bindings_changed(std::function<void()> listener);
void announce_bindings_changed();

// "combo" / "double_tap".
std::string_view to_string(RecordingModeGesture g);
std::optional<RecordingModeGesture> parse_recording_mode_gesture(std::string_view s);

// The recording-mode (hands-free) trigger: a binding and how it is completed.
class RecordingModeTrigger {
 public:
  // The built-in trigger: a double tap of Right Option.
  RecordingModeTrigger();

  // A double tap is only possible on a single key.
  static Result<RecordingModeTrigger> make(RecordingModeGesture gesture, HotkeyBinding binding);
  static RecordingModeTrigger default_double_tap();

  RecordingModeGesture gesture() const { return gesture_; }
  const HotkeyBinding& binding() const { return binding_; }

  bool operator==(const RecordingModeTrigger&) const = default;

 private:
  RecordingModeTrigger(RecordingModeGesture g, HotkeyBinding b) : gesture_(g), binding_(std::move(b)) {}
  RecordingModeGesture gesture_;
  HotkeyBinding binding_;
};

}  // namespace quor::hotkey
