/*
 * Checks which dictionary words DictionaryCorrector takes in and where it puts their spelling into
 * running text. The tables go through expect_corrections, which builds one corrector per word list
 * and runs each input through it, so a row passes only if the whole output string matches,
 * untouched parts included. The remaining tests look at the layer below: key_chars makes the
 * lower-case key that entries and text are matched by, is_camel_case tells whether a word has a
 * hump, and find returns the stored entry for a key.
 */
#include <gtest/gtest.h>

#include "text/rules/text.h"

namespace quor::text {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// The corrector is built once and is const, so rows of one call share the dictionary but cannot
// influence each other. On failure the input names the row.
void expect_corrections(const std::vector<std::string>& words, std::initializer_list<Case> cases) {
  const DictionaryCorrector corrector(words);
  for (const auto& c : cases) EXPECT_EQ(corrector.correct(c.in), c.out) << c.in;
}

// Neither "Kubernetes" nor "hello world" has a capital right after a small letter, so they correct
// nothing, even where the text differs from them only in case.
TEST(DictionaryCorrector, EmptyOrHumplessDictionaryChangesNothing) {
  expect_corrections({}, {{"i pushed to github", "i pushed to github"}});
  expect_corrections({"Kubernetes", "hello world"}, {{"kubernetes and Hello World", "kubernetes and Hello World"}});
}

TEST(DictionaryCorrector, SingleTokenCaseShapes) {
  // Punctuation around a token and a possessive ending survive the replacement, but a hyphen or an
  // inner apostrophe makes it another word. One trailing colon counts as punctuation, two do not:
  // "github:" changes and "github::" stays. All capitals are left as typed.
  expect_corrections({"GitHub"}, {
                                     {"i pushed to github today", "i pushed to GitHub today"},
                                     {"Github is down", "GitHub is down"},
                                     {"GITHUB", "GITHUB"},
                                     {"(github),", "(GitHub),"},
                                     {"github\u2019s", "GitHub\u2019s"},
                                     {"github's repo", "GitHub's repo"},
                                     {"github-actions", "github-actions"},
                                     {"git\u2019hub", "git\u2019hub"},
                                     {"GitHub GitHub", "GitHub GitHub"},
                                     {"\u00abgithub\u00bb\u2026", "\u00abGitHub\u00bb\u2026"},
                                     {"github:: x", "github:: x"},
                                     {"github:", "GitHub:"},
                                     {"  github\t", "  GitHub\t"},
                                 });
}

// Two ordinary words may stand side by side by chance, so joining needs more evidence than fixing
// a single token: both parts capitalised, not at a sentence start, and no line break between them.
// A no-break space joins like a plain one.
TEST(DictionaryCorrector, SplitNamesJoinOnlyMidSentenceWithCapitals) {
  expect_corrections({"GitHub"}, {
                                     {"I use Git Hub", "I use GitHub"},
                                     {"I use git hub", "I use git hub"},
                                     {"Git Hub is great", "Git Hub is great"},
                                     {"I use Git\nHub", "I use Git\nHub"},
                                     {"I use Git\u00a0Hub", "I use GitHub"},
                                 });
  // A colon before the pair blocks the join just as the start of the text does, while the comma
  // after "Slack" does not. A comma inside the pair keeps it apart.
  expect_corrections({"OpenAI"}, {
                                     {"I asked Open AI about it", "I asked OpenAI about it"},
                                     {"we use Slack, Open AI and Jira", "we use Slack, OpenAI and Jira"},
                                     {"Open AI said so", "Open AI said so"},
                                     {"I asked open ai", "I asked open ai"},
                                     {"I asked Open, AI", "I asked Open, AI"},
                                     {"we said: Open AI", "we said: Open AI"},
                                 });
  // "I Phone" stays apart even mid-sentence with both capitals, though the single token is still
  // corrected.
  expect_corrections({"iPhone"}, {{"my I Phone", "my I Phone"}, {"my iphone", "my iPhone"}});
}

TEST(DictionaryCorrector, EntriesThatAreNotTakenIn) {
  const DictionaryCorrector corrector({"XMLParser", "Kubernetes", "iOS", "WiFi-Direct", "aB cD eF gH iJ", "myXMLParser"});
  // Only "myXMLParser" gets in. "iOS", "WiFi-Direct" and the five-word entry have humps too, so a
  // hump is needed but is not enough.
  EXPECT_EQ(corrector.size(), 1u);
  EXPECT_EQ(corrector.correct("xmlparser ios wifi-direct wifidirect"), "xmlparser ios wifi-direct wifidirect");
  EXPECT_EQ(corrector.correct("use myxmlparser"), "use myXMLParser");
  const Term* term = corrector.find(key_chars("myXMLParser"));
  ASSERT_NE(term, nullptr);
  // Breaks are offsets into the key: 2 is the X after "my", and 5 is the P, where the run of
  // capitals ends and a new word begins.
  EXPECT_EQ(term->camel_breaks, (std::vector<std::size_t>{2, 5}));
}

// "Ventura" has no hump, so it must appear exactly as written before the humped part is touched:
// "Macos Ventura" is fixed, "macos ventura" is not. A match is replaced by the entry's own text,
// which is why the double space shrinks to one.
TEST(DictionaryCorrector, MultiWordEntriesNeedTheirFixedPartsAsWritten) {
  expect_corrections({"macOS Ventura"}, {
                                            {"upgrade to Macos Ventura", "upgrade to macOS Ventura"},
                                            {"upgrade to macos ventura", "upgrade to macos ventura"},
                                            {"upgrade to MacosVentura", "upgrade to MacosVentura"},
                                            {"upgrade to Mac OS Ventura", "upgrade to macOS Ventura"},
                                            {"upgrade to macOS  Ventura", "upgrade to macOS Ventura"},
                                        });
}

TEST(DictionaryCorrector, WindowAlreadyWrittenRightIsConsumed) {
  // "macOS Ventura" needs no change, but its tokens are used up: "Ventura Kit"
  // must not be joined into the second entry.
  expect_corrections({"macOS Ventura", "VenturaKit"},
                     {{"upgrade to macOS Ventura Kit", "upgrade to macOS Ventura Kit"},
                      {"upgrade to Ventura Kit", "upgrade to VenturaKit"}});
  // Only the matched token is used up, so the next one is still corrected.
  expect_corrections({"GitHub"}, {{"GitHub github", "GitHub GitHub"}});
}

// Both spellings share the key "github", and the one nearer the front of the list wins. Callers
// must therefore put newer entries first; appending them would reverse the outcome.
TEST(DictionaryCorrector, NewerEntryWinsAKeyClash) {
  expect_corrections({"GitHub", "GItHub"}, {{"github", "GitHub"}});
  expect_corrections({"GItHub", "GitHub"}, {{"github", "GItHub"}});
}

TEST(DictionaryCorrector, KeysAndHumps) {
  EXPECT_EQ(key_chars("Stra\u00dfe-Ok 1"), U"stra\u00dfeok1");
  EXPECT_EQ(key_chars("\u0130x"), U"i\u0307x");
  EXPECT_TRUE(is_camel_case("iPhone"));
  EXPECT_TRUE(is_camel_case("\u010d\u0158"));
  EXPECT_FALSE(is_camel_case("XMLParser"));
  EXPECT_FALSE(is_camel_case("Hello"));
}

TEST(DictionaryCorrector, UnicodeNames) {
  expect_corrections({"\u010ceskoDigital"}, {{"jsem v \u010deskodigital", "jsem v \u010ceskoDigital"},
                                             {"jsem v \u010cesko Digital", "jsem v \u010ceskoDigital"}});
}

}  // namespace
}  // namespace quor::text
