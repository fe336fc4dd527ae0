/*
 * Checks that count_fixes gives the smallest number of word insertions, deletions and replacements
 * between two texts, comparing words by their normalize_token key.
 */
#include <gtest/gtest.h>

#include "text/rules/text.h"

namespace quor::text {
namespace {

TEST(FixCounting, WordEditDistanceIgnoringCaseAndPunctuation) {
  struct Case {
    const char* a;
    const char* b;
    std::uint32_t fixes;
  };
  // Tokens with an empty key, such as a lone dash, do not count. "twenty five" against "25" costs
  // 2, one replacement and one deletion; swapping "a" and "c" also costs 2, as there is no move.
  const Case cases[] = {
      {"", "", 0},
      {"", "one two", 2},
      {"Hello, world.", "hello world", 0},
      {"um so we go", "So we go.", 1},
      {"twenty five apples", "25 apples", 2},
      {"the the cat", "The cat.", 1},
      {"a b c", "c b a", 2},
      {"\u00abDog\u00bb \u2014", "dog ...", 0},
      {"STRASSE", "stra\u00dfe", 1},
      {"\u00c9t\u00c9", "\u00e9t\u00e9", 0},
      {"one\ntwo\u00a0three", "one two three", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_fixes(c.a, c.b), c.fixes) << c.a << " | " << c.b;
    EXPECT_EQ(count_fixes(c.b, c.a), c.fixes) << "reversed: " << c.a << " | " << c.b;
  }
}

TEST(FixCounting, TokenKey) {
  EXPECT_EQ(fixes::normalize_token("Hello,"), "hello");
  EXPECT_EQ(fixes::normalize_token("\u00abDog\u00bb"), "dog");
  EXPECT_EQ(fixes::normalize_token("\u2014"), "");
  EXPECT_EQ(fixes::normalize_token("(it's)"), "it's");
}

}  // namespace
}  // namespace quor::text
