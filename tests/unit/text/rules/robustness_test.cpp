/*
 * Feeds generated texts through the text stages, in live and finished form where a stage has both,
 * and gathers the results in one list to be checked together. Rounds that may contain broken bytes
 * only require the calls to return; in the others each output must also be valid UTF-8.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/util/utf8.h"
#include "text/rules/text.h"

namespace quor::text {
namespace {

// Random mixtures of the pieces the stages treat specially: every stage must
// accept any text, and valid UTF-8 must stay valid UTF-8.
TEST(TextStages, AnyTextIsAcceptedAndStaysValid) {
  const std::vector<std::string> pieces = {
      "um", "like", "i", "I'm", "twenty", "five", "hundred", "and", "thousand", "may", "fifth", "music",
      "[BLANK_AUDIO]", "((", "))", "(", ")", "[", "]", "<", ">", "\"", "'", "\u2019s", ",", ".", "!", "?",
      ":", ";", "...", "\u266A", " ", "  ", "\n", "\t", "\u00a0", "\u3000", "\u00df", "\u0130", "\u03a3",
      "\U0001F468\u200D\U0001F469", "e\u0301", "GitHub", "github", "Git", "Hub", "Open", "AI", "macOS",
      "{{date}}", "ahoj", "jak se m\u00e1\u0161", "\u010d", "3.5", "10:30", "1,000", "-", "\u2014", "\u00ab", "\u00bb"};
  const std::vector<std::string> invalid = {"\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  const DictionaryCorrector corrector({"GitHub", "OpenAI", "macOS Ventura", "iPhone"});
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // back on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    // From 0 to 11 pieces, so empty text is tried as well.
    const int n = static_cast<int>(rng() % 12);
    const bool with_invalid = round % 5 == 0;
    for (int k = 0; k < n; ++k) {
      // The second draw happens only in rounds that allow broken bytes. Adding or removing a draw
      // shifts all later texts.
      if (with_invalid && rng() % 4 == 0) {
        text += invalid[rng() % invalid.size()];
      } else {
        text += pieces[rng() % pieces.size()];
      }
      if (rng() % 2) text += ' ';
    }
    std::vector<std::string> outputs;
    for (bool live : {false, true}) {
      outputs.push_back(cleanup_with_capitalization(text, true, true, live));
      outputs.push_back(cleanup_with_capitalization(text, false, false, live));
      for (auto family : {LanguageFamily::English, LanguageFamily::Czech, LanguageFamily::Russian}) {
        outputs.push_back(local_standard_pass(text, rules_for(family), live));
      }
    }
    outputs.push_back(corrector.correct(text));
    for (auto p : {FormattingProfile::Formal, FormattingProfile::Casual, FormattingProfile::Code,
                   FormattingProfile::Plain}) {
      outputs.push_back(apply_formatting_profile(text, p));
    }
    // The same text serves as both neighbours, so the caret rules meet odd characters on either
    // side too.
    outputs.push_back(apply_insertion_context(text, InsertionContext{text, text}, "cs"));
    outputs.push_back(trim_left_context(text, 3));
    outputs.push_back(trim_right_context(text, 3));
    outputs.push_back(normalize_trigger(text));
    (void)count_fixes(text, outputs.front());
    if (!with_invalid) {
      // Checks the input first, so that a malformed entry in the piece list is not blamed on a
      // stage.
      ASSERT_TRUE(utf8::valid(text));
      for (const auto& out : outputs) ASSERT_TRUE(utf8::valid(out)) << "input: " << text << "\noutput: " << out;
    }
  }
}

}  // namespace
}  // namespace quor::text
