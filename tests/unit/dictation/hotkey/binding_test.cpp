/*
 * Pins down how lists of key tokens become hotkey bindings: which are accepted, in what canonical
 * order, and which message a refused list gets. Most tests feed tokens to from_tokens and compare
 * the keys, label or key codes that come out, or the error text. Recording mode triggers are then
 * built on top of such bindings. The last test walks the key table itself and passes each row back
 * through from_tokens, tying the table to the parser.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dictation/hotkey/binding.h"

using namespace quor::hotkey;
using Tokens = std::vector<std::string>;

namespace {

const std::string kUnsupported =
    "Unsupported key. Use Cmd/Ctrl/Option/Shift (left or right), F1-F12, letters, or digits.";
// Shift is absent from this text because it does not count: ShiftLeft with KeyA is refused below.
const std::string kNeedsModifier = "Letters and digits need a Cmd, Ctrl, or Option modifier, e.g. Option + 1.";

struct Accepted {
  Tokens in;
  // Expected tokens after trimming, dropping duplicates and sorting, so they can differ from the
  // input in both order and number.
  Tokens keys;
  std::string label;
  // Runs parallel to keys, one code per key in the same order. KeyA has code 0, so zero is a real
  // key code and cannot serve as a "no key" marker.
  std::vector<std::uint16_t> codes;
};

TEST(HotkeyBinding, AcceptsAndCanonicalises) {
  // Canonical order puts modifiers first, then function keys, digits and letters, and Digit1 comes
  // before Digit0. Trimming also covers the UTF-8 no-break space and ideographic space. Those
  // literals are split because a hex escape takes as many hex digits as follow, so it would
  // swallow the A of AltRight.
  const std::vector<Accepted> cases = {
      {{" AltRight "}, {"AltRight"}, "Right Option", {61}},
      {{"\tAltRight\n"}, {"AltRight"}, "Right Option", {61}},
      {{"\xc2\xa0" "AltRight" "\xe3\x80\x80"}, {"AltRight"}, "Right Option", {61}},
      {{"KeyK", "MetaLeft"}, {"MetaLeft", "KeyK"}, "Left Cmd + K", {55, 40}},
      {{"AltLeft", "Digit0", "Digit1"}, {"AltLeft", "Digit1", "Digit0"}, "Left Option + 1 + 0", {58, 18, 29}},
      {{"F5"}, {"F5"}, "F5", {96}},
      {{"ShiftLeft"}, {"ShiftLeft"}, "Left Shift", {56}},
      {{"F1", "F1", "F1", "F1"}, {"F1"}, "F1", {122}},
      {{"F12", "ShiftLeft", "ControlLeft"}, {"ControlLeft", "ShiftLeft", "F12"}, "Left Ctrl + Left Shift + F12",
       {59, 56, 111}},
      // Every modifier group, function key, digit and letter in reverse order.
      {{"KeyZ", "Digit9", "F3", "AltRight"}, {"AltRight", "F3", "Digit9", "KeyZ"}, "Right Option + F3 + 9 + Z",
       {61, 99, 25, 6}},
      {{"KeyV", "ControlRight", "AltLeft", "MetaRight"},
       {"MetaRight", "ControlRight", "AltLeft", "KeyV"},
       "Right Cmd + Right Ctrl + Left Option + V",
       {54, 62, 58, 9}},
      {{"ControlLeft", "KeyA"}, {"ControlLeft", "KeyA"}, "Left Ctrl + A", {59, 0}},
  };
  for (const auto& c : cases) {
    auto r = HotkeyBinding::from_tokens(c.in);
    // ASSERT leaves the test on failure, so the result is not dereferenced below without a value.
    // The streamed error() is evaluated only when the check fails.
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_EQ(r->keys(), c.keys) << c.label;
    EXPECT_EQ(r->label(), c.label);
    EXPECT_EQ(r->key_codes(), c.codes) << c.label;
  }
}

TEST(HotkeyBinding, RefusesInvalidFormsWithTheFirstFailingRule) {
  // Each list expects one exact message, so the order of the rules matters as well as the rules.
  // With two side conflicts, the Alt pair listed before the Meta pair reports Option, although Cmd
  // sorts first in canonical order. A repeated letter or a function key does not stand in for a
  // modifier.
  const std::vector<std::pair<Tokens, std::string>> cases = {
      {{}, "Choose at least one key for the hotkey."},
      {{"F1", "F2", "F3", "F4", "F5"}, "Hotkey can include up to 4 keys."},
      // Counted before duplicates are dropped.
      {{"F1", "F1", "F1", "F1", "F1"}, "Hotkey can include up to 4 keys."},
      {{"Space"}, kUnsupported},
      {{"altright"}, kUnsupported},
      {{"ALTRIGHT"}, kUnsupported},
      {{""}, kUnsupported},
      {{"Alt Right"}, kUnsupported},
      // The unknown token fails even after a later side conflict would have.
      {{"Space", "AltLeft", "AltRight"}, kUnsupported},
      {{"ControlLeft", "ControlRight"}, "Choose either left or right Ctrl, not both."},
      {{"MetaLeft", "MetaRight"}, "Choose either left or right Cmd, not both."},
      {{"ShiftLeft", "ShiftRight"}, "Choose either left or right Shift, not both."},
      {{"AltLeft", "AltRight", "MetaLeft", "MetaRight"}, "Choose either left or right Option, not both."},
      {{"MetaLeft", "MetaRight", "ControlLeft", "ControlRight"}, "Choose either left or right Cmd, not both."},
      {{"KeyA"}, kNeedsModifier},
      {{"Digit1"}, kNeedsModifier},
      {{"ShiftLeft", "KeyA"}, kNeedsModifier},
      {{"KeyA", "KeyA"}, kNeedsModifier},
      {{"F5", "Digit5"}, kNeedsModifier},
  };
  for (const auto& [in, message] : cases) {
    auto r = HotkeyBinding::from_tokens(in);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(HotkeyBinding, ComparesByCanonicalKeys) {
  auto a = HotkeyBinding::from_tokens({"KeyK", "MetaLeft"});
  // The padding is trimmed and the second KeyK dropped, leaving MetaLeft, KeyK, the same keys that
  // the reversed list above yields.
  auto b = HotkeyBinding::from_tokens({" MetaLeft", "KeyK", "KeyK"});
  auto c = HotkeyBinding::from_tokens({"MetaLeft", "KeyJ"});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(HotkeyBinding, BuiltInBindings) {
  EXPECT_EQ(HotkeyBinding::default_right_option().keys(), Tokens{"AltRight"});
  EXPECT_EQ(HotkeyBinding::default_right_option().label(), "Right Option");
  // A default-constructed binding is usable and equals the Right Option default, not an empty key
  // list.
  EXPECT_EQ(HotkeyBinding(), HotkeyBinding::default_right_option());
  EXPECT_EQ(HotkeyBinding::default_transform().label(), "Left Ctrl + Left Shift + F12");
  RecordingModeTrigger t = RecordingModeTrigger::default_double_tap();
  EXPECT_EQ(t.gesture(), RecordingModeGesture::DoubleTap);
  EXPECT_EQ(t.binding().keys(), Tokens{"AltRight"});
  EXPECT_EQ(RecordingModeTrigger(), t);
}

TEST(HotkeyBinding, SingleModifierAndCopyPasteKeys) {
  // Unwraps the result directly, so the token lists passed here have to be valid bindings.
  auto b = [](Tokens t) { return HotkeyBinding::from_tokens(std::move(t)).value(); };
  EXPECT_TRUE(b({"AltRight"}).is_single_modifier());
  EXPECT_TRUE(b({"ShiftLeft"}).is_single_modifier());
  // One key is not enough: it must also be a modifier, which F5 is not.
  EXPECT_FALSE(b({"F5"}).is_single_modifier());
  EXPECT_FALSE(b({"AltRight", "ShiftLeft"}).is_single_modifier());
  EXPECT_TRUE(b({"MetaLeft", "KeyC"}).has_c_or_v());
  // The check concerns the letter, not the platform's copy and paste shortcut, so V with Ctrl
  // counts just as C with Cmd does.
  EXPECT_TRUE(b({"ControlLeft", "KeyV"}).has_c_or_v());
  EXPECT_FALSE(b({"ControlLeft", "KeyX"}).has_c_or_v());
}

TEST(RecordingModeTrigger, DoubleTapNeedsOneKey) {
  auto two = HotkeyBinding::from_tokens({"AltRight", "ShiftLeft"}).value();
  auto r = RecordingModeTrigger::make(RecordingModeGesture::DoubleTap, two);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Double-tap recording mode trigger must be a single key.");
  EXPECT_TRUE(RecordingModeTrigger::make(RecordingModeGesture::Combo, two).ok());
  // Duplicates collapse before the trigger counts keys, so AltRight given twice passes as a single
  // key. The four-key limit in from_tokens works the other way and counts the raw list.
  auto one = HotkeyBinding::from_tokens({"AltRight", "AltRight"}).value();
  auto ok = RecordingModeTrigger::make(RecordingModeGesture::DoubleTap, one);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->binding().keys(), Tokens{"AltRight"});
}

TEST(RecordingModeGesture, SnakeCaseNames) {
  EXPECT_EQ(to_string(RecordingModeGesture::Combo), "combo");
  EXPECT_EQ(to_string(RecordingModeGesture::DoubleTap), "double_tap");
  EXPECT_EQ(parse_recording_mode_gesture("combo"), RecordingModeGesture::Combo);
  EXPECT_EQ(parse_recording_mode_gesture("double_tap"), RecordingModeGesture::DoubleTap);
  // Only the snake_case spelling parses; the enumerator's own name gives nullopt.
  EXPECT_EQ(parse_recording_mode_gesture("DoubleTap"), std::nullopt);
}

// The table is the record other parts key on: tokens and ranks unique, ranks
// ascending, and every row accepted as a binding of its own (letters and digits with Cmd).
TEST(KeyTable, RowsAreConsistent) {
  auto table = key_table();
  // Eight left and right modifiers, 12 function keys, 10 digits and 26 letters make 56.
  EXPECT_EQ(table.size(), 56u);
  std::set<std::string_view> tokens;
  std::set<std::uint16_t> codes;
  for (std::size_t i = 0; i < table.size(); ++i) {
    tokens.insert(table[i].token);
    codes.insert(table[i].key_code);
    // Strictly rising neighbours prove the ranks both sorted and unique. The guard keeps i - 1
    // from wrapping around at the first row.
    if (i > 0) EXPECT_LT(table[i - 1].rank, table[i].rank) << table[i].token;
    // Compares addresses, so the lookup must return the table's own row and not an equal copy.
    EXPECT_EQ(find_key(table[i].token), &table[i]);
    Tokens in{std::string(table[i].token)};
    bool needs_modifier = table[i].kind == KeyKind::Letter || table[i].kind == KeyKind::Digit;
    // A letter or digit alone would be refused, so it borrows a Cmd key to be tested as a binding.
    if (needs_modifier) in.push_back("MetaLeft");
    auto r = HotkeyBinding::from_tokens(in);
    ASSERT_TRUE(r.ok()) << table[i].token << ": " << r.error();
  }
  // Sets drop repeats, so a size equal to the table's means no token, and below no key code,
  // occurs twice.
  EXPECT_EQ(tokens.size(), table.size());
  EXPECT_EQ(codes.size(), table.size());
  EXPECT_EQ(find_key("KeyQ")->key_code, 12);
  EXPECT_EQ(find_key("KeyQ")->rank, 106);
  EXPECT_EQ(find_key("F10")->key_code, 109);
  EXPECT_EQ(find_key("Digit0")->rank, 79);
  // Lookup is case-sensitive, and an unknown token gives a null pointer.
  EXPECT_EQ(find_key("keyq"), nullptr);
}

}  // namespace
