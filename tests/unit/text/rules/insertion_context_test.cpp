/*
 * Checks how dictated text is fitted between the characters around the caret.
 * apply_insertion_context adds at most one space on each side, judging by the neighbouring
 * characters and the language, and the trim functions cut the surrounding text to a number of
 * visible characters without splitting one.
 */
#include <gtest/gtest.h>

#include "text/rules/text.h"

namespace quor::text {
namespace {

TEST(InsertionContextSpacing, AroundTheCaret) {
  struct Case {
    const char* before;
    const char* text;
    const char* after;
    const char* lang;
    const char* out;
  };
  // A straight quote is read by its position: in `say "a" and "` the third one opens, so no space
  // follows, while after `say "a"` the pair is closed and a space is added. A full stop or colon
  // between digits may belong to a number, so "3." before "5" stays tight but "a." gets a space.
  // Empty text stays empty, even between two words.
  const Case cases[] = {
      {"Hello", "world", "", "en", " world"},
      {"Hello ", "world", "", "en", "world"},
      {"Hello", ", world", "", "en", ", world"},
      {"Hello", "?", "", "en", "?"},
      {"call(", "x", "", "en", "x"},
      {"say \"", "hi", "", "en", "hi"},
      {"say \"a\" and \"", "hi", "", "en", "hi"},
      {"say \"a\"", "hi", "", "en", " hi"},
      {"\u0159ekl \u201eahoj", "\u201c a ode\u0161el", "", "cs", "\u201c a ode\u0161el"},
      {"\u0159ekl \u201eahoj", "\u201c a ode\u0161el", "", "en", " \u201c a ode\u0161el"},
      {"it", "\u2019s", "", "en", "\u2019s"},
      {"", "Done.", "Next", "en", "Done. "},
      {"", "Done.", " Next", "en", "Done."},
      {"", "Done.", ")", "en", "Done."},
      {"", "Done", "\u201cq\u201d", "en", "Done "},
      {"", "version 3.", "5", "en", "version 3."},
      {"", "at 12:", "30", "en", "at 12:"},
      {"", "version a.", "5", "en", "version a. "},
      {"", "open (", "x", "en", "open ("},
      {"", "wait\u2026", "then", "en", "wait\u2026 "},
      {"Hi", "there", "friend", "en", " there "},
      {"Hi", "", "friend", "en", ""},
      {"Hi\n", "there", "\tnext", "en", "there"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_insertion_context(c.text, InsertionContext{c.before, c.after}, c.lang), c.out)
        << "[" << c.before << "|" << c.text << "|" << c.after << "] " << c.lang;
  }
}

TEST(InsertionContextSpacing, NoContextLeavesTextAlone) {
  EXPECT_EQ(apply_insertion_context(" starts with space", std::nullopt, "en"), " starts with space");
  EXPECT_EQ(apply_insertion_context("word", std::nullopt, "en"), "word");
}

// The same mark closes a quotation in Czech and opens one in English, so the answer needs the
// language; a region suffix as in "cs-CZ" is accepted.
TEST(InsertionContextSpacing, NoSpacePrefixDependsOnLanguage) {
  EXPECT_TRUE(is_no_space_prefix(U'\u201c', "cs-CZ"));
  EXPECT_FALSE(is_no_space_prefix(U'\u201c', "en"));
  EXPECT_TRUE(is_no_space_prefix(U'\u201d', "en"));
  EXPECT_TRUE(is_no_space_prefix(U'\u2019', "cs"));
  EXPECT_TRUE(is_no_space_prefix(U'}', "de"));
  EXPECT_FALSE(is_no_space_prefix(U'(', "en"));
}

TEST(ContextTrimming, CountsGraphemeClusters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  const std::string left = trim_left_context(text, 256);
  // 300 letters less the 256 kept leaves 44 to drop from the front; the right context keeps its
  // beginning instead.
  EXPECT_EQ(left, text.substr(44));
  EXPECT_EQ(trim_right_context(text, 64), text.substr(0, 64));
  EXPECT_EQ(trim_left_context("short", 256), "short");

  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, five code points
  const std::string accented = "e\u0301";                                   // e + combining acute
  // A limit of 1 must return the whole cluster; counting bytes or code points would cut it apart.
  EXPECT_EQ(trim_left_context("ab" + family, 1), family);
  EXPECT_EQ(trim_right_context(family + "cd", 1), family);
  EXPECT_EQ(trim_left_context("x" + accented, 1), accented);
  EXPECT_EQ(trim_right_context(accented + "x", 1), accented);
  EXPECT_EQ(trim_left_context("", 3), "");
}

}  // namespace
}  // namespace quor::text
