#include <gtest/gtest.h>

#include <string>

#include "core/util/utf8.h"

using namespace quor;

TEST(Utf8, MalformedSequencesDecodeAsOneReplacementPerByte) {
  struct Case {
    std::string in;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xA0", U"\uFFFD\uFFFD"},              // overlong space
      {"\xE0\x80\xA0", U"\uFFFD\uFFFD\uFFFD"},    // overlong space, three bytes
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE2\x80", U"\uFFFD\uFFFD"},              // cut short
      {"\xEF\xBF\xBD", U"\uFFFD"},                // a real U+FFFD
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (std::size_t i = 0; i < c.in.size();) got += utf8::next(c.in, i);
    EXPECT_EQ(got, c.code_points) << c.in;
    std::u32string back;
    for (std::size_t i = c.in.size(); i > 0;) back.insert(back.begin(), utf8::prev(c.in, i));
    EXPECT_EQ(back, c.code_points) << c.in;
    EXPECT_EQ(utf8::length(c.in), c.code_points.size()) << c.in;
  }
}

TEST(Utf8, ValidAndReplacement) {
  EXPECT_TRUE(utf8::valid("plain \xC3\xA9 \xEF\xBF\xBD"));
  EXPECT_FALSE(utf8::valid("key\xFF"));
  EXPECT_FALSE(utf8::valid("\xC0\xAF"));
  EXPECT_FALSE(utf8::valid("\xED\xBF\xBF"));
  EXPECT_EQ(utf8::to_valid("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(utf8::to_valid("a\xFF" "b\xE2\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(utf8::valid(utf8::to_valid("\xC0\xA0\xED\xA0\x80\xF8")));
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnlyFromWellFormedText) {
  // No-break space, ideographic space, NEL, line separator, U+2009 at the ends.
  EXPECT_EQ(utf8::trim("\xC2\xA0\xE3\x80\x80 word \xC2\x85\xE2\x80\xA8\xE2\x80\x89"), "word");
  EXPECT_EQ(utf8::trim("\t\r\n"), "");
  // An overlong space is not white space, and neither is a zero-width space.
  EXPECT_EQ(utf8::trim("\xC0\xA0x"), "\xC0\xA0x");
  EXPECT_EQ(utf8::trim("x\xE2\x80\x8B"), "x\xE2\x80\x8B");
  // A stray continuation byte before a trailing space stays.
  EXPECT_EQ(utf8::trim_end("x\x80 "), "x\x80");
  EXPECT_TRUE(utf8::blank(""));
  EXPECT_TRUE(utf8::blank("\xE2\x80\x82\xC2\xA0"));
  EXPECT_FALSE(utf8::blank("\xC2"));
}
