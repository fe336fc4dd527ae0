/*
 * Turns key tokens from settings into validated hotkey bindings, with one constant table supplying
 * label, key code and order for each key. Every binding, the built-in ones included, passes
 * through from_tokens, which looks the tokens up, refuses forbidden combinations, sorts by rank
 * and then fills tokens, label and codes in step. Recording-mode triggers wrap such a binding with
 * the gesture that completes it. Apart from these values, the code keeps one process-wide listener
 * behind a mutex, which is told when bindings change.
 */
#include "dictation/hotkey/binding.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/util/panic.h"
#include "core/util/utf8.h"

namespace quor::hotkey {

namespace {

// Sorted by rank, so the table order is also the label order.
constexpr KeySpec kKeys[] = {
    {"MetaLeft", "Left Cmd", 55, 10, KeyKind::Modifier},
    {"MetaRight", "Right Cmd", 54, 11, KeyKind::Modifier},
    {"ControlLeft", "Left Ctrl", 59, 20, KeyKind::Modifier},
    {"ControlRight", "Right Ctrl", 62, 21, KeyKind::Modifier},
    {"AltLeft", "Left Option", 58, 30, KeyKind::Modifier},
    {"AltRight", "Right Option", 61, 31, KeyKind::Modifier},
    {"ShiftLeft", "Left Shift", 56, 40, KeyKind::Modifier},
    {"ShiftRight", "Right Shift", 60, 41, KeyKind::Modifier},
    {"F1", "F1", 122, 51, KeyKind::Function},
    {"F2", "F2", 120, 52, KeyKind::Function},
    {"F3", "F3", 99, 53, KeyKind::Function},
    {"F4", "F4", 118, 54, KeyKind::Function},
    {"F5", "F5", 96, 55, KeyKind::Function},
    {"F6", "F6", 97, 56, KeyKind::Function},
    {"F7", "F7", 98, 57, KeyKind::Function},
    {"F8", "F8", 100, 58, KeyKind::Function},
    {"F9", "F9", 101, 59, KeyKind::Function},
    {"F10", "F10", 109, 60, KeyKind::Function},
    {"F11", "F11", 103, 61, KeyKind::Function},
    {"F12", "F12", 111, 62, KeyKind::Function},
    {"Digit1", "1", 18, 70, KeyKind::Digit},
    {"Digit2", "2", 19, 71, KeyKind::Digit},
    {"Digit3", "3", 20, 72, KeyKind::Digit},
    {"Digit4", "4", 21, 73, KeyKind::Digit},
    {"Digit5", "5", 23, 74, KeyKind::Digit},
    {"Digit6", "6", 22, 75, KeyKind::Digit},
    {"Digit7", "7", 26, 76, KeyKind::Digit},
    {"Digit8", "8", 28, 77, KeyKind::Digit},
    {"Digit9", "9", 25, 78, KeyKind::Digit},
    {"Digit0", "0", 29, 79, KeyKind::Digit},
    {"KeyA", "A", 0, 90, KeyKind::Letter},
    {"KeyB", "B", 11, 91, KeyKind::Letter},
    {"KeyC", "C", 8, 92, KeyKind::Letter},
    {"KeyD", "D", 2, 93, KeyKind::Letter},
    {"KeyE", "E", 14, 94, KeyKind::Letter},
    {"KeyF", "F", 3, 95, KeyKind::Letter},
    {"KeyG", "G", 5, 96, KeyKind::Letter},
    {"KeyH", "H", 4, 97, KeyKind::Letter},
    {"KeyI", "I", 34, 98, KeyKind::Letter},
    {"KeyJ", "J", 38, 99, KeyKind::Letter},
    {"KeyK", "K", 40, 100, KeyKind::Letter},
    {"KeyL", "L", 37, 101, KeyKind::Letter},
    {"KeyM", "M", 46, 102, KeyKind::Letter},
    {"KeyN", "N", 45, 103, KeyKind::Letter},
    {"KeyO", "O", 31, 104, KeyKind::Letter},
    {"KeyP", "P", 35, 105, KeyKind::Letter},
    {"KeyQ", "Q", 12, 106, KeyKind::Letter},
    {"KeyR", "R", 15, 107, KeyKind::Letter},
    {"KeyS", "S", 1, 108, KeyKind::Letter},
    {"KeyT", "T", 17, 109, KeyKind::Letter},
    {"KeyU", "U", 32, 110, KeyKind::Letter},
    {"KeyV", "V", 9, 111, KeyKind::Letter},
    {"KeyW", "W", 13, 112, KeyKind::Letter},
    {"KeyX", "X", 7, 113, KeyKind::Letter},
    {"KeyY", "Y", 16, 114, KeyKind::Letter},
    {"KeyZ", "Z", 6, 115, KeyKind::Letter},
};

// These must equal the codes in the KeyC and KeyV rows above, because has_c_or_v compares codes
// and not tokens.
constexpr std::uint16_t kKeyCodeC = 8;
constexpr std::uint16_t kKeyCodeV = 9;

bool holds(const std::vector<const KeySpec*>& keys, std::string_view token) {
  return std::any_of(keys.begin(), keys.end(), [&](const KeySpec* k) { return k->token == token; });
}

// For token lists fixed in the code: a refusal here is a programming error, so it panics instead
// of returning a message for the user.
HotkeyBinding built_in(std::vector<std::string> tokens) {
  auto r = HotkeyBinding::from_tokens(std::move(tokens));
  if (!r) throw Panic("built-in hotkey binding is invalid: " + r.error());
  return std::move(r).value();
}

}  // namespace

std::span<const KeySpec> key_table() { return kKeys; }

// The pointer leads into the constant table, so it stays valid for the whole run and two lookups
// of one token give the same address.
const KeySpec* find_key(std::string_view token) {
  for (const KeySpec& k : kKeys) {
    if (k.token == token) return &k;
  }
  return nullptr;
}

HotkeyBinding::HotkeyBinding() : HotkeyBinding(default_right_option()) {}

// The checks run in a fixed order and the first that fails supplies the message. For example,
// {"KeyC", "AltLeft"} passes and is sorted by ranks 30 and 92 into "Left Option + C" with the
// codes 58 and 8.
Result<HotkeyBinding> HotkeyBinding::from_tokens(std::vector<std::string> tokens) {
  if (tokens.empty()) return err("Choose at least one key for the hotkey.");
  // Counts the tokens as given, before duplicates are dropped: "F1" five times is refused, while
  // "F1" twice becomes a binding of one key.
  if (tokens.size() > 4) return err("Hotkey can include up to 4 keys.");

  std::vector<const KeySpec*> keys;
  for (const std::string& raw : tokens) {
    const KeySpec* k = find_key(utf8::trim(raw));
    if (!k) return err("Unsupported key. Use Cmd/Ctrl/Option/Shift (left or right), F1-F12, letters, or digits.");
    // Comparing addresses is enough to find a duplicate, since each token has a single row in the
    // table.
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }

  static constexpr std::array<std::array<std::string_view, 3>, 4> kSides = {{
      {"AltLeft", "AltRight", "Option"},
      {"MetaLeft", "MetaRight", "Cmd"},
      {"ControlLeft", "ControlRight", "Ctrl"},
      {"ShiftLeft", "ShiftRight", "Shift"},
  }};
  for (const auto& [left, right, name] : kSides) {
    if (holds(keys, left) && holds(keys, right)) return errf("Choose either left or right {}, not both.", name);
  }

  bool needs_modifier = std::any_of(keys.begin(), keys.end(), [](const KeySpec* k) {
    return k->kind == KeyKind::Letter || k->kind == KeyKind::Digit;
  });
  // Shift does not count as a modifier here, because Shift with a letter or digit is ordinary
  // typing: {"ShiftLeft", "KeyA"} is refused, {"ShiftLeft", "AltLeft", "KeyA"} is accepted.
  // Function keys need no modifier at all.
  bool has_modifier = std::any_of(keys.begin(), keys.end(), [](const KeySpec* k) {
    return k->kind == KeyKind::Modifier && !k->token.starts_with("Shift");
  });
  if (needs_modifier && !has_modifier) {
    return err("Letters and digits need a Cmd, Ctrl, or Option modifier, e.g. Option + 1.");
  }

  // operator== compares the token lists in order, so without this sort the same keys given in
  // another order would make a different binding.
  std::sort(keys.begin(), keys.end(), [](const KeySpec* a, const KeySpec* b) { return a->rank < b->rank; });
  // The tag constructor starts from an empty binding. The default constructor would not do: it
  // builds the default hotkey through from_tokens and would recurse without end.
  HotkeyBinding b{Canonical{}};
  for (const KeySpec* k : keys) {
    if (!b.label_.empty()) b.label_ += " + ";
    b.keys_.emplace_back(k->token);
    b.label_ += k->label;
    b.key_codes_.push_back(k->key_code);
  }
  return b;
}

HotkeyBinding HotkeyBinding::default_right_option() { return built_in({"AltRight"}); }

HotkeyBinding HotkeyBinding::default_transform() { return built_in({"ControlLeft", "ShiftLeft", "F12"}); }

// True for {"AltRight"}, false for {"F5"} and for {"ControlLeft", "AltLeft"}.
bool HotkeyBinding::is_single_modifier() const {
  if (keys_.size() != 1) return false;
  const KeySpec* k = find_key(keys_[0]);
  return k && k->kind == KeyKind::Modifier;
}

bool HotkeyBinding::has_c_or_v() const {
  return std::any_of(key_codes_.begin(), key_codes_.end(),
                     [](std::uint16_t c) { return c == kKeyCodeC || c == kKeyCodeV; });
}

std::string_view to_string(HotkeySource s) {
  switch (s) {
    case HotkeySource::CompositorBindings: return "compositor_bindings";
    case HotkeySource::DesktopShortcuts: return "desktop_shortcuts";
    // Leaves the switch for the final return, which also answers for a value outside the enum.
    case HotkeySource::KeyListener: break;
  }
  return "key_listener";
}

namespace {
std::mutex g_bindings_mu;
std::function<void()>& bindings_listener() {
  // Allocated once and never destroyed, so a call during process exit still finds a valid object.
  static auto* l = new std::function<void()>;
  return *l;
}
}  // namespace

// There is one slot: a new listener replaces the previous one, and an empty function turns the
// announcements off.
void on_bindings_changed(std::function<void()> listener) {
  std::lock_guard lock(g_bindings_mu);
  bindings_listener() = std::move(listener);
}

void announce_bindings_changed() {
  std::function<void()> l;
  {
    // Only the copy is made under the lock. The listener runs after it is released, so it may call
    // on_bindings_changed or announce again without deadlock; one replaced at that moment may
    // still run once more.
    std::lock_guard lock(g_bindings_mu);
    l = bindings_listener();
  }
  if (l) l();
}

std::string_view to_string(RecordingModeGesture g) {
  switch (g) {
    case RecordingModeGesture::Combo:
      return "combo";
    case RecordingModeGesture::DoubleTap:
      return "double_tap";
  }
  return "double_tap";
}

// The inverse of to_string, by exact match: "Combo" or an empty string gives nullopt, and the
// caller decides what to fall back to.
std::optional<RecordingModeGesture> parse_recording_mode_gesture(std::string_view s) {
  if (s == "combo") return RecordingModeGesture::Combo;
  if (s == "double_tap") return RecordingModeGesture::DoubleTap;
  return std::nullopt;
}

RecordingModeTrigger::RecordingModeTrigger() : RecordingModeTrigger(default_double_tap()) {}

Result<RecordingModeTrigger> RecordingModeTrigger::make(RecordingModeGesture gesture, HotkeyBinding binding) {
  // The single key need not be a modifier: F5 alone can be double-tapped. A lone letter or digit
  // does not get this far, since from_tokens refuses it. A combo takes a binding of any size.
  if (gesture == RecordingModeGesture::DoubleTap && binding.keys().size() != 1) {
    return err("Double-tap recording mode trigger must be a single key.");
  }
  return RecordingModeTrigger(gesture, std::move(binding));
}

RecordingModeTrigger RecordingModeTrigger::default_double_tap() {
  // Skips make and its error path, which is sound because the default binding has exactly one key.
  return RecordingModeTrigger(RecordingModeGesture::DoubleTap, HotkeyBinding::default_right_option());
}

}  // namespace quor::hotkey
