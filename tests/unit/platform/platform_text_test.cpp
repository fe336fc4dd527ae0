// Text conversions the X11 ports apply to what other applications hand over.
#include <gtest/gtest.h>

#include "platform/linux/atspi_context.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"
#include "support/platform/fake_app_focus.h"
#include "support/platform/fake_insertion_context.h"
#include "support/platform/fake_key_injector.h"
#include "support/platform/fake_pasteboard.h"

namespace quor::platform::x11 {
namespace {

// A Latin-1 byte has the same number as its code point, so 0xE9 becomes é. Going back, a character
// above U+00FF turns into a single '?', however many UTF-8 bytes it takes: ✓ has three.
TEST(Latin1, BothWays) {
  EXPECT_EQ(latin1_to_utf8("caf\xe9 \xff"), "café ÿ");
  EXPECT_EQ(utf8_to_latin1("café ÿ ✓ 日"), "caf\xe9 \xff ? ?");
  EXPECT_EQ(utf8_to_latin1(latin1_to_utf8(std::string("\x01\x7f\x80\xa0\xfe", 5))), std::string("\x01\x7f\x80\xa0\xfe", 5));
}

// The text is 15 bytes but six clusters: a, b, é, the flag, c and d. Three from the end therefore
// gives the flag and "cd", although the flag alone is two code points and eight bytes.
TEST(Graphemes, CutsNeverSplitAClusterOrACombiningSequence) {
  const std::string e_acute = "e\xcc\x81";        // e + combining acute
  const std::string flag = "\xf0\x9f\x87\xa8\xf0\x9f\x87\xbf";  // CZ regional indicators
  const std::string text = "ab" + e_acute + flag + "cd";
  EXPECT_EQ(last_graphemes(text, 3), flag + "cd");
  EXPECT_EQ(last_graphemes(text, 4), e_acute + flag + "cd");
  EXPECT_EQ(first_graphemes(text, 3), "ab" + e_acute);
  EXPECT_EQ(first_graphemes(text, 4), "ab" + e_acute + flag);
  EXPECT_EQ(last_graphemes(text, 100), text);
  EXPECT_EQ(first_graphemes("", 5), "");
  EXPECT_EQ(last_graphemes("xyz", 0), "");
}

// A plain Ctrl+C interrupts the program in a terminal instead of copying, so a terminal taken for
// an ordinary window would get the wrong chord. The word "terminal" in a name is not enough, as
// "terminal-notes" shows.
TEST(KeyInjection, TerminalClassesTakeTheShiftedChord) {
  struct Case {
    const char* name;
    const char* cls;
    bool terminal;
  } cases[] = {{"xterm", "XTerm", true},         {"gnome-terminal-server", "Gnome-terminal", true},
               {"kitty", "kitty", true},         {"Alacritty", "Alacritty", true},
               {"urxvt", "URxvt", true},         {"chromium", "Chromium", false},
               {"gtk_target.py", "Gtk_target.py", false}, {"terminal-notes", "Notes", false},
               {"", "", false}};
  for (const auto& c : cases) EXPECT_EQ(is_terminal_window_class(c.name, c.cls), c.terminal) << c.name;
}

TEST(Fakes, PasteboardCountsLikeTheRealOne) {
  testing::FakePasteboard pb;
  auto before = pb.snapshot();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->items.empty());
  ASSERT_TRUE(pb.stage_text("one"));
  EXPECT_EQ(*pb.change_count(), 1);
  EXPECT_EQ(*pb.read_text(), "one");
  pb.fail_stage = true;
  // The failed stage still moves the count from 1 to 2 and loses the old text, like a write that
  // breaks off after clearing.
  pb.failed_stage_count_step = 1;
  EXPECT_FALSE(pb.stage_text("two"));
  EXPECT_EQ(*pb.change_count(), 2);
  EXPECT_EQ(pb.read_text().error(), kNoPlainText);
  ASSERT_TRUE(pb.restore(testing::FakePasteboard::text_snapshot("one")).ok());
  EXPECT_EQ(*pb.read_text(), "one");
  EXPECT_EQ(*pb.change_count(), 3);
  // Nothing in this snapshot can be restored. The call fails, yet the pasteboard ends up empty
  // instead of keeping "one".
  ClipboardSnapshot unusable;
  unusable.items.push_back({{{"", {1}}}});
  EXPECT_EQ(pb.restore(std::move(unusable)).error(), kNothingRestored);
  EXPECT_TRUE(pb.contents().items.empty());

  testing::FakeKeyInjector keys;
  // The hook runs during post_shortcut and plays the application that answers the copy chord, so
  // the text is there once the call returns.
  keys.on_post = [&](Shortcut s) {
    if (s == Shortcut::Copy) pb.external_copy_text("selected");
  };
  ASSERT_TRUE(keys.post_shortcut(Shortcut::Copy).ok());
  EXPECT_EQ(*pb.read_text(), "selected");
  keys.fail = "no keyboard";
  EXPECT_EQ(keys.post_shortcut(Shortcut::Paste).error(), "no keyboard");
  // The refused paste is not recorded; only the copy counts.
  EXPECT_EQ(keys.posted().size(), 1u);

  testing::FakeAppFocus focus;
  EXPECT_EQ(focus.frontmost_pid(), -1);
  focus.set(42, "Editor");
  EXPECT_EQ(focus.frontmost_app().name, "Editor");
  testing::FakeInsertionContextProvider ctx;
  ctx.set(42, {"before", "after"});
  EXPECT_EQ(ctx.capture(42)->before_text, "before");
  EXPECT_FALSE(ctx.capture(7).has_value());
}

}  // namespace
}  // namespace quor::platform::x11
