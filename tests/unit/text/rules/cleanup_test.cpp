/*
 * Pins the text rules that turn a raw transcript into readable text, mostly as tables of input and
 * expected output. The full clean-up is tested with its two switches on, then with at least one
 * off, then in its variant for live segments. The number parser, the pronoun fix and the language
 * check are also called directly, which shows the reason behind several results of the full
 * clean-up.
 */
#include <gtest/gtest.h>

#include "text/rules/text.h"

namespace quor::text {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// GoogleTest finds this by argument lookup because it sits in the namespace of Case. A failing
// case is then named by its input and not by raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class WholeEnglish : public ::testing::TestWithParam<Case> {};

TEST_P(WholeEnglish, Cleans) {
  EXPECT_EQ(cleanup_transcript(GetParam().in, true, true), GetParam().out);
}

// Some results depend on neighbouring words. A single number word stays a word, but two that fit
// together become digits: twenty five gives 25, while five twenty stays. A trailing and is not
// swallowed, so two hundred and gives 200 and. After a month even one word is converted, and the
// day is not checked against the calendar, as June 32 shows. Marker words such as music vanish
// when they stand alone or in brackets and stay inside a sentence. Capitalising ß gives SS, so the
// text can change its length.
INSTANTIATE_TEST_SUITE_P(
    Cleanup, WholeEnglish,
    ::testing::Values(
        // hesitations
        Case{"um", ""}, Case{"mm that's good", "That's good."}, Case{"5 mm", "5 mm."},
        Case{"\"um\"", "\"Um\"."},
        // markers
        Case{"[BLANK_AUDIO]", ""}, Case{"((music)) hello", "Hello."},
        Case{"Hello [laughter], world", "Hello world."}, Case{"\u266A\u266A", ""},
        Case{"(music) silence", ""}, Case{"Music.", ""}, Case{"hello \u266A", "Hello."},
        Case{"hello (not a tag) there", "Hello (not a tag) there."},
        Case{"open [bracket", "Open [bracket."},
        // bare marker words are speech when other words surround them
        Case{"I like music", "I like music."}, Case{"turn up the noise please", "Turn up the noise please."},
        // the filler "like"
        Case{"so like it was great", "So it was great."}, Case{"it was like amazing", "It was like amazing."},
        Case{"I like really want it", "I really want it."}, Case{"I like pizza", "I like pizza."},
        Case{"Like, I said", "I said."}, Case{"we went, like, or maybe not", "We went, like, or maybe not."},
        Case{"we went, like, home", "We went, home."}, Case{"I\u2019d like tea", "I\u2019d like tea."},
        // repetitions
        Case{"the the cat", "The cat."}, Case{"I think I think we should go", "I think we should go."},
        Case{"we should go to the park we should go", "We should go to the park."},
        // dates and numbers
        Case{"may fifth", "May 5."}, Case{"january twenty five", "January 25."},
        Case{"on march 5", "On march 5."}, Case{"in may", "In may."},
        Case{"june thirty two", "June 32."},
        Case{"twenty five", "25."}, Case{"five", "Five."}, Case{"one two three", "One two three."},
        Case{"two hundred and five", "205."}, Case{"twenty and then", "Twenty and then."},
        Case{"twenty five and then", "25 and then."}, Case{"two hundred and", "200 and."},
        Case{"nineteen ninety nine", "Nineteen 99."}, Case{"five twenty", "Five twenty."},
        Case{"three thousand four hundred twenty one", "3421."},
        Case{"I went and twenty people came", "I went and twenty people came."},
        // capitals and the final mark
        Case{"i'm sure i can", "I'm sure I can."}, Case{"hello. how are you", "Hello. How are you."},
        Case{"Thanks!!", "Thanks!!"}, Case{"well,", "Well,."}, Case{"open notes.txt now", "Open notes.txt now."},
        Case{"\"hello,\" she said", "\"Hello,\" she said."}, Case{"done. (really) yes", "Done. (Really) yes."},
        Case{"3 apples. \"4 pears\"", "3 apples. \"4 pears\"."},
        Case{"it is 3.5 now. ok", "It is 3.5 now. Ok."}, Case{"\u00e9t\u00e9 ici", "\u00c9t\u00e9 ici."},
        Case{"stra\u00dfe. \u00dfo", "Stra\u00dfe. SSo."}, Case{"hello\nthere\u2003you", "Hello there you."}));

TEST(Cleanup, OffOrNotEnglishOnlyRemovesMarkersAndWhiteSpace) {
  // The three pairs are all the settings with at least one switch off. Hesitations, capitals and
  // the final mark are then left alone.
  for (auto [enabled, english] : {std::pair{false, true}, {true, false}, {false, false}}) {
    EXPECT_EQ(cleanup_transcript("um hello  there", enabled, english), "um hello there");
    EXPECT_EQ(cleanup_transcript("[BLANK_AUDIO]", enabled, english), "");
    EXPECT_EQ(cleanup_transcript("hello\n[music] there", enabled, english), "hello there");
    EXPECT_EQ(cleanup_transcript("I like music", enabled, english), "I like music");
    // A transcript that is nothing but a marker word is dropped even with the clean-up off, while
    // the same word in the sentence above stays.
    EXPECT_EQ(cleanup_transcript("music", enabled, english), "");
    EXPECT_EQ(cleanup_transcript("...", enabled, english), "");
  }
}

TEST(Cleanup, LiveSegmentKeepsMarksOfDroppedHesitations) {
  // A segment may start or stop in mid-sentence, so no capital or full stop is added. A dropped
  // hesitation hands on what it carried: in Okay, um. its full stop replaces the comma, and the
  // capital of Um moves to so. After done. the second full stop is not doubled.
  const Case cases[] = {
      {"Okay, um.", "Okay."},
      {"Um, so we go", "So we go"},
      {"hello i think so", "hello I think so"},
      {"so um. then", "so. then"},
      {"done. uh.", "done."},
      {"um", ""},
      {"hello\nthere", "hello there"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_live_transcript(c.in, true, true), c.out) << c.in;
}

TEST(SpokenNumbers, TakeAWordOnlyWhereItFitsItsPlace) {
  struct N {
    std::vector<std::string_view> tokens;
    std::optional<SpokenNumber> expected;
  };
  // The expected pair is the value and the number of tokens used, so the caller knows where to go
  // on. Two hundred twenty five six gives 2 * 100 + 20 + 5 = 225 with 4 tokens, and six is left
  // over. The word and is used up only if a fitting number follows it. Nineteen ninety nine gives
  // nothing at its first word, while ninety nine alone gives 99, which is why the full clean-up
  // writes Nineteen 99.
  const N cases[] = {
      {{"twenty", "five"}, SpokenNumber{25, 2}},
      {{"twenty", "five", "six"}, SpokenNumber{25, 2}},
      {{"nineteen", "ninety", "nine"}, std::nullopt},
      {{"ninety", "nine"}, SpokenNumber{99, 2}},
      {{"five", "twenty"}, std::nullopt},
      {{"twenty", "thirty"}, std::nullopt},
      {{"one", "hundred"}, SpokenNumber{100, 2}},
      {{"two", "hundred", "and", "five"}, SpokenNumber{205, 4}},
      {{"two", "hundred", "twenty", "five", "six"}, SpokenNumber{225, 4}},
      {{"twenty", "five", "hundred"}, SpokenNumber{2500, 3}},
      {{"one", "hundred", "hundred"}, SpokenNumber{100, 2}},
      {{"five", "thousand", "and", "one"}, SpokenNumber{5001, 4}},
      {{"five", "thousand", "thousand"}, SpokenNumber{5000, 2}},
      {{"twenty", "and", "then"}, std::nullopt},
      {{"twenty", "and", "and"}, std::nullopt},
      {{"twenty", "five", "and", "then"}, SpokenNumber{25, 2}},
      {{"two", "hundred", "and"}, SpokenNumber{200, 2}},
      {{"two", "hundred", "and", "six", "seven"}, SpokenNumber{206, 4}},
      {{"and", "twenty", "five"}, std::nullopt},
      {{"hundred", "five"}, std::nullopt},
      {{"zero", "five"}, std::nullopt},
      {{"Twenty,", "Five."}, SpokenNumber{25, 2}},
      {{"twenty"}, std::nullopt},
      {{"ninety", "nine", "thousand", "nine", "hundred", "ninety", "nine"}, SpokenNumber{99999, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_conservative_number(c.tokens), c.expected) << ::testing::PrintToString(c.tokens);
  }
}

TEST(PronounI, FixesOnlyThePronoun) {
  // The letter may be wrapped in punctuation or followed by a straight or curly apostrophe. In
  // i.e. more letters follow after the dot, so it is left as it is.
  const Case cases[] = {{"i", "I"},         {"i,", "I,"},     {"(i)", "(I)"},
                        {"i'm", "I'm"},     {"i\u2019d", "I\u2019d"}, {"it", "it"},
                        {"i.e.", "i.e."},   {"...", "..."},   {"Ii", "Ii"}};
  for (const auto& c : cases) EXPECT_EQ(capitalize_pronoun_i_token(c.in), c.out) << c.in;
}

TEST(Cleanup, EnglishFlagFromLanguageCode) {
  // The code must be en in any letter case, alone or followed by a hyphen. An underscore, a
  // leading space or a longer word such as eng does not count.
  for (auto code : {"en", "EN", "en-GB", "En-us"}) EXPECT_TRUE(is_english_language(code)) << code;
  for (auto code : {"", "e", "eng", "en_US", " en", "de", "english"}) EXPECT_FALSE(is_english_language(code)) << code;
}

TEST(Cleanup, InvalidUtf8PassesThrough) {
  // The byte FF cannot occur in valid UTF-8. It must come through unchanged and must not stop the
  // rules from working on the words around it.
  const std::string bad = "hello \xff world";
  EXPECT_EQ(cleanup_transcript(bad, false, true), bad);
  EXPECT_EQ(cleanup_transcript(bad, true, true), "Hello \xff world.");
}

}  // namespace
}  // namespace quor::text
