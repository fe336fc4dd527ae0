// The custom Transform records and Roles: the rules every name and instruction
// passes, the stored forms that load, who owns which shortcut, the free
// Alt+digit a new Transform gets, the sticky Role and the busy flags.
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "dictation/hotkey/key_monitor.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform/shortcut_context.h"

namespace quor::transform {
namespace {

using json::Json;

// n counts copies of s, not bytes, so a multi-byte character can be repeated whole.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a record directly, past all validation, so tests can also set up shortcuts and names that
// the commands would refuse.
CustomTransform record(std::string id, std::string name, std::vector<std::string> shortcut = {}) {
  CustomTransform t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.instruction = "Shorten it.";
  t.shortcut = std::move(shortcut);
  t.origin = "user";
  return t;
}

// Folds both outcomes into one string for the tables; the "ok:" prefix keeps an accepted text from
// being mistaken for an error.
std::string message(const Result<std::string>& r) { return r ? "ok:" + r.value() : r.error(); }

TEST(TransformRecords, NamesAndInstructionsAreTrimmedAndCountedInUtf16Units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // The limit of 60 is counted after trimming. Thirty astral characters are 60 units and pass, and
  // one more letter makes 61 and fails, although that is only 31 code points. Sixty two-byte
  // letters pass too, so bytes are not what is counted.
  struct Row {
    std::string name;
    std::string expected;
  } names[] = {
      {"  Shorten \t", "ok:Shorten"},
      {" \u2003 ", "Give the Transform a name."},  // only Unicode white space
      {repeat("a", 60), "ok:" + repeat("a", 60)},
      {repeat("a", 61), "Transform names can have up to 60 characters."},
      {repeat(astral, 30), "ok:" + repeat(astral, 30)},
      {repeat(astral, 30) + "a", "Transform names can have up to 60 characters."},
      {repeat("\xC3\xA9", 60), "ok:" + repeat("\xC3\xA9", 60)},  // 120 bytes, 60 units
  };
  for (const auto& row : names) EXPECT_EQ(message(validate_name(row.name)), row.expected) << row.name;

  const char* control = "The instruction contains unsupported control characters.";
  // Tabs and line breaks are allowed inside an instruction, while other control characters are
  // refused. The two markers are matched case-sensitively, so "begin instruction" passes. When
  // both are present the BEGIN marker is reported, even if END comes first in the text.
  struct Row2 {
    std::string instruction;
    std::string expected;
  } instructions[] = {
      {"\n \t", "Write an instruction for the Transform."},
      {" Make it\tshort.\r\nKeep names. ", "ok:Make it\tshort.\r\nKeep names."},
      {repeat("b", 2000), "ok:" + repeat("b", 2000)},
      {repeat("b", 2001), "Instructions can have up to 2000 characters."},
      {"a\x01z", control},
      {"a\x7Fz", control},
      {"a\xC2\x85z", control},  // U+0085 inside: trimming leaves it in
      {"Please begin instruction here", "ok:Please begin instruction here"},
      {"Say BEGIN INSTRUCTION and go", "The instruction cannot contain \"BEGIN INSTRUCTION\"."},
      {"END INSTRUCTION first, BEGIN INSTRUCTION later",
       "The instruction cannot contain \"BEGIN INSTRUCTION\"."},
      {"stop at END INSTRUCTION", "The instruction cannot contain \"END INSTRUCTION\"."},
  };
  for (const auto& row : instructions)
    EXPECT_EQ(message(validate_instruction(row.instruction)), row.expected) << row.instruction;
}

TEST(TransformRecords, DuplicateNamesCompareByFullUnicodeLowerCase) {
  // Full lower-casing turns the last capital sigma into its word-final form. Mapping letter by
  // letter would end the stored name in the ordinary small sigma and miss the match in the second
  // check.
  const std::vector<CustomTransform> list{record("a", "Éclair"), record("b", "ΣΟΦΟΣ")};
  EXPECT_EQ(reject_duplicate_name(list, "éCLAIR", std::nullopt).error(), kDuplicateName);
  EXPECT_EQ(reject_duplicate_name(list, "σοφος", std::nullopt).error(), kDuplicateName);  // final sigma mapped
  EXPECT_TRUE(reject_duplicate_name(list, "ÉCLAIR", std::string("a")));  // its own name in another case
  // Only the record with the given id is left out, so editing "b" still collides with the name of
  // "a".
  EXPECT_FALSE(reject_duplicate_name(list, "ÉCLAIR", std::string("b")));
  // Case is folded but accents are not: the plain E makes this a different name.
  EXPECT_TRUE(reject_duplicate_name(list, "Eclair", std::nullopt));
}

TEST(TransformRecords, StoredFormsLoadAndBadElementsAreSkipped) {
  // A record may be an object or an array of eight values in field order. Elements "one" and
  // "three" load. The others are dropped one by one: "two" lacks created_at, "four" has a fraction
  // and "five" a negative number there, and "six" stops one value short.
  const Json stored = Json::parse(R"([
    {"id":"one","name":"A","instruction":"i","origin":"user","created_at":1,"updated_at":2,"extra":true},
    {"id":"two","name":"B","instruction":"i","origin":"user","updated_at":2},
    ["three","C","i",["AltLeft","Digit3"],false,"shared",5,6],
    {"id":"four","name":"D","instruction":"i","origin":"user","created_at":1.5,"updated_at":2},
    {"id":"five","name":"E","instruction":"i","origin":"user","created_at":-1,"updated_at":2},
    ["six","F","i",[],true,"user",1]
  ])");
  auto list = decode_custom_transforms(stored);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "one");
  // Element "one" has neither a shortcut nor a review flag: the missing fields load as no keys and
  // review switched on, and its unknown member is ignored.
  EXPECT_TRUE(list[0].shortcut.empty());
  EXPECT_TRUE(list[0].review_before_paste);
  EXPECT_EQ(list[1], (CustomTransform{"three", "C", "i", {"AltLeft", "Digit3"}, false, "shared", 5, 6}));
  // Written back, a record is the object form with its members in field order.
  EXPECT_EQ(encode_record(list[1]).dump(),
            R"({"id":"three","name":"C","instruction":"i","shortcut":["AltLeft","Digit3"],)"
            R"("review_before_paste":false,"origin":"shared","created_at":5,"updated_at":6})");

  // A value that is no list, a null and an absent value all give an empty list, not an error.
  EXPECT_TRUE(decode_custom_transforms(Json::object({{"id", "x"}})).empty());
  EXPECT_TRUE(decode_custom_transforms(Json(nullptr)).empty());
  EXPECT_TRUE(decode_custom_transforms(std::nullopt).empty());
}

// Works on a bare AppState with no app or settings file, so what these tests see happens in memory
// alone.
class Owners : public ::testing::Test {
 protected:
  Owners() {
    // The monitor is never activated here; it is needed for its wakeup count, which the load test
    // compares.
    state.hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
  }
  AppState state;
};

TEST_F(Owners, CollisionsNameTheFirstOwnerInFixedOrder) {
  state.hotkey.transform.set(*hotkey::HotkeyBinding::from_tokens({"F9"}));
  state.transform.custom_records.set({record("a", "A", {"AltLeft", "Digit1"}), record("b", "B", {"F8"})});
  // Built after the hotkey and records are set, because the context carries its own lists of keys.
  const auto ctx = ShortcutContext::from_state(state);
  // The owner is the id of the Transform being edited, whose own keys do not count against it. F8
  // belongs to "b", so it is refused for "a" and accepted for "b".
  struct Row {
    std::vector<std::string> keys;
    std::optional<std::string> owner;
    std::string expected;
  } rows[] = {
      // Dictation and the double-tap trigger are both Right Alt: dictation wins.
      {{"AltRight"}, std::nullopt, "This shortcut is already used for dictation."},
      {{"F9"}, std::nullopt, "This shortcut is already used for the Transform shortcut."},
      {{"F8"}, std::string("a"), "This shortcut is already used by another Transform."},
      {{"F8"}, std::string("b"), "ok"},
      {{"AltLeft", "Digit2"}, std::nullopt, "ok"},
  };
  for (const auto& row : rows) {
    auto r = ctx.reject_collision(row.keys, row.owner);
    EXPECT_EQ(r ? "ok" : r.error(), row.expected) << row.keys[0];
  }
  // Filled in by hand to reach the recording mode keys, which none of the rows above touch.
  ShortcutContext mode_only;
  mode_only.dictation_keys = {"F1"};
  mode_only.recording_mode_keys = std::vector<std::string>{"F2"};
  EXPECT_EQ(mode_only.reject_collision({"F2"}, std::nullopt).error(),
            "This shortcut is already used for recording mode.");
}

TEST_F(Owners, NewTransformsTakeTheLowestFreeAltDigit) {
  ShortcutContext ctx;
  ctx.dictation_keys = {"AltRight"};
  ctx.transform_keys = {"ControlLeft", "ShiftLeft", "F12"};
  // Digits 1, 2 and 4 are taken, so the gap at 3 is chosen and not the 5 after the last one.
  for (int n : {1, 2, 4}) ctx.custom_owners.emplace_back("t" + std::to_string(n), option_digit_tokens(n));
  EXPECT_EQ(auto_assign_shortcut(ctx), (std::vector<std::string>{"AltLeft", "Digit3"}));
  // Removes the owner of digit 1. Both 1 and 3 are free now, and the lower one wins.
  ctx.custom_owners.erase(ctx.custom_owners.begin());
  EXPECT_EQ(auto_assign_shortcut(ctx), (std::vector<std::string>{"AltLeft", "Digit1"}));
  // A fixed hotkey on a digit takes that digit too.
  ctx.custom_owners.clear();
  ctx.transform_keys = option_digit_tokens(1);
  EXPECT_EQ(auto_assign_shortcut(ctx), option_digit_tokens(2));
  // The fixed hotkey holds digit 1 and the Transforms hold 2 to 9, so there is nothing left to
  // assign and the result is empty.
  for (int n = 2; n <= 9; ++n) ctx.custom_owners.emplace_back("t" + std::to_string(n), option_digit_tokens(n));
  EXPECT_EQ(auto_assign_shortcut(ctx), std::nullopt);
  EXPECT_EQ(hotkey::HotkeyBinding::from_tokens(option_digit_tokens(1))->label(), "Left Option + 1");
}

TEST_F(Owners, LoadClearsCollidingShortcutsInMemoryAndBindsTheRestAndWakesTheHotkeyThread) {
  // Records are taken in list order and the earlier one keeps contested keys. "first" and "second"
  // name the same two keys in different order, so "second" loses them. "fixed" loses its keys to
  // the Transform hotkey's default, which this test leaves in place.
  state.transform.custom_records.set({
      record("first", "A", {"Digit5", "AltLeft"}),   // hand-edited order, same keys as "second"
      record("second", "B", {"AltLeft", "Digit5"}),
      record("fixed", "C", {"ControlLeft", "ShiftLeft", "F12"}),
      record("invalid", "D", {"KeyA"}),
      record("free", "E", {"F8"}),
  });
  const auto wakeups = state.hotkey.key_monitor->wakeups();
  drop_colliding_custom_shortcuts(state);
  auto records = state.transform.custom_records.get();
  EXPECT_FALSE(records[0].shortcut.empty());
  EXPECT_TRUE(records[1].shortcut.empty());
  EXPECT_TRUE(records[2].shortcut.empty());
  // KeyA collides with nothing, so the record is not cleared, but it is no valid binding and is
  // skipped when the bindings are built.
  EXPECT_EQ(records[3].shortcut, (std::vector<std::string>{"KeyA"}));  // kept, never bound
  std::vector<std::string> bound;
  for (const auto& b : state.transform.custom_bindings.get()) bound.push_back(b.transform_id);
  // The bindings follow the order of the records.
  EXPECT_EQ(bound, (std::vector<std::string>{"first", "free"}));
  EXPECT_NE(state.hotkey.key_monitor->wakeups(), wakeups);
}

// While a custom id is set and its record exists, the record wins over cloud_role; without an id,
// cloud_role decides alone.
TEST_F(Owners, StickyRoleResolvesToTheRecordOrFallsBackToTheBuiltInSlot) {
  state.transform.custom_records.set({record("c1", "Mine")});
  state.post_process.cloud_role.set(PlatformCloudRefineRole::Autofix);
  EXPECT_EQ(resolve_sticky_transform_role(state), TransformRole::builtin(PlatformCloudRefineRole::Autofix));

  state.post_process.cloud_role.set(PlatformCloudRefineRole::Refine);
  state.post_process.cloud_custom_transform_id.set("c1");
  auto role = resolve_sticky_transform_role(state);
  // Must be an ASSERT, because the next line dereferences the record pointer, which only a custom
  // Role can be expected to have.
  ASSERT_TRUE(role.is_custom());
  EXPECT_EQ(role.custom_record()->name, "Mine");
  // A resolved Role keeps its own copy of the record.
  state.transform.custom_records.set({});
  EXPECT_EQ(role.custom_record()->name, "Mine");
  // Dangling: refine, and the slot stays as it was.
  EXPECT_EQ(resolve_sticky_transform_role(state), TransformRole::builtin(PlatformCloudRefineRole::Refine));
  EXPECT_EQ(state.post_process.cloud_custom_transform_id.get(), "c1");
}

TEST_F(Owners, ReviewFlagsComeFromTheRecordOrTheOptInMap) {
  auto mine = record("c1", "Mine");
  mine.review_before_paste = false;
  EXPECT_FALSE(review_before_paste(TransformRole::custom(mine), state));
  mine.review_before_paste = true;
  EXPECT_TRUE(review_before_paste(TransformRole::custom(mine), state));
  // An entry stored as false and a role missing from the map, such as PromptEngineer, both mean no
  // review.
  state.transform.builtin_review.set({{"autofix", true}, {"refine", false}});
  EXPECT_TRUE(review_before_paste(TransformRole::builtin(PlatformCloudRefineRole::Autofix), state));
  EXPECT_FALSE(review_before_paste(TransformRole::builtin(PlatformCloudRefineRole::Refine), state));
  EXPECT_FALSE(review_before_paste(TransformRole::builtin(PlatformCloudRefineRole::PromptEngineer), state));
}

// A run and a preview action exclude each other as well as themselves. Each successful try has to
// be paired with its own release, end() for a run and end_preview_action() for a preview action,
// before anything else can begin.
TEST_F(Owners, OneTransformRunOrOnePreviewActionAtATime) {
  auto& t = state.transform;
  EXPECT_TRUE(t.try_begin());
  EXPECT_FALSE(t.try_begin());
  EXPECT_FALSE(t.try_begin_preview_action());
  t.end();
  EXPECT_TRUE(t.try_begin_preview_action());
  EXPECT_FALSE(t.try_begin());
  EXPECT_FALSE(t.try_begin_preview_action());
  t.end_preview_action();
  EXPECT_TRUE(t.try_begin());
  t.end();
}

}  // namespace
}  // namespace quor::transform
