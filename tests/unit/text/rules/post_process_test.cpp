/*
 * Covers the rule-based clean-up of a dictation: reading the stored mode, picking a language
 * family from a code, and the pass that then repairs spacing, capitals, accents and end marks.
 * rules_for turns the family into the rule set that local_standard_pass works with, and that
 * function's last argument tells a live segment from a finished dictation. The mode tests also
 * watch the log, since an unknown value falls back to Off and leaves only a warning behind.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "text/rules/text.h"

namespace quor::text {
namespace {

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // Level and message alone, with no time stamp, so whole lines can be compared; the formatter
    // still ends each with a newline.
    sink_->set_pattern("%l %v");
    // The default logger is shared by the whole process and its sink list is not locked, so
    // nothing else may log while a capture is being added or removed.
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  // Takes out just this sink by pointer. The logger shares ownership, so without this the sink
  // would live on and collect the output of later tests.
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// An absent value is normal and silent, but an empty string is a stored value that matches nothing
// and so is logged. The warning shows the value after trimming and lower-casing: " Cloud " appears
// as "cloud".
TEST(PostProcessMode, UnknownStoredValueIsLogged) {
  LogCapture log;
  EXPECT_EQ(post_process_mode_from_store_value(std::nullopt), PostProcessMode::Off);
  EXPECT_EQ(post_process_mode_from_store_value(" Standard "), PostProcessMode::LocalStandard);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(post_process_mode_from_store_value(" Cloud "), PostProcessMode::Off);
  EXPECT_EQ(post_process_mode_from_store_value(""), PostProcessMode::Off);
  const std::vector<std::string> expected{"warning [post-process] unknown post-process mode mode=cloud\n",
                                          "warning [post-process] unknown post-process mode mode=\n"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(PostProcessMode, FromStoreValue) {
  EXPECT_EQ(post_process_mode_from_store_value(std::nullopt), PostProcessMode::Off);
  const std::pair<const char*, PostProcessMode> cases[] = {
      {" Local_Standard ", PostProcessMode::LocalStandard}, {"standard", PostProcessMode::LocalStandard},
      {"AUTO", PostProcessMode::SecureCloud},               {"secure_cloud", PostProcessMode::SecureCloud},
      {"off", PostProcessMode::Off},                        {"", PostProcessMode::Off},
      {"cloud", PostProcessMode::Off},
  };
  for (auto [in, out] : cases) EXPECT_EQ(post_process_mode_from_store_value(in), out) << in;
}

// A code matches when its first two letters, in either case, are the whole code or are followed by
// a hyphen. So "eng" and "en_US" give nothing, and unlike the mode values a leading space is not
// trimmed.
TEST(LanguageFamily, FromCode) {
  const std::pair<const char*, std::optional<LanguageFamily>> cases[] = {
      {"en", LanguageFamily::English}, {"EN", LanguageFamily::English}, {"en-GB", LanguageFamily::English},
      {"cs", LanguageFamily::Czech},   {"cs-CZ", LanguageFamily::Czech}, {"ru-RU", LanguageFamily::Russian},
      {"RU-ru", LanguageFamily::Russian}, {"eng", std::nullopt},        {"en_US", std::nullopt},
      {" en", std::nullopt},           {"de", std::nullopt},            {"", std::nullopt},
      {"e", std::nullopt},
  };
  for (auto [in, out] : cases) EXPECT_EQ(language_family_from_code(in), out) << in;
}

struct Case {
  LanguageFamily family;
  const char* in;
  const char* out;
};

TEST(LocalStandardPass, WholeDictationPerLanguage) {
  const Case cases[] = {
      {LanguageFamily::English, "hello world. i think so", "Hello world. I think so."},
      {LanguageFamily::English, "what time is it ?", "What time is it?"},
      {LanguageFamily::English, "hello , world", "Hello, world."},
      {LanguageFamily::English, "3.5 percent", "3.5 percent."},
      {LanguageFamily::English, "\"quoted\" start", "\"Quoted\" start."},
      {LanguageFamily::English, "\"hello,\" she said", "\"Hello,\" she said."},
      {LanguageFamily::English, "(maybe) later. \u00ab\u00e9t\u00e9\u00bb ok", "(Maybe) later. \u00ab\u00c9t\u00e9\u00bb ok."},
      {LanguageFamily::English, "\"3 cats\" said", "\"3 cats\" said."},
      {LanguageFamily::English, "Really?Yes", "Really? Yes."},
      {LanguageFamily::English, "Hello. ? Bye.", "Hello. Bye."},
      {LanguageFamily::English, "Wait...", "Wait..."},
      {LanguageFamily::English, "open notes.txt now", "Open notes.txt now."},
      {LanguageFamily::English, "?", ""},
      {LanguageFamily::English, "   ", ""},
      {LanguageFamily::English, "\u00e9t\u00e9 ok", "\u00c9t\u00e9 ok."},
      {LanguageFamily::Czech, "ahoj jak se mas", "Ahoj, jak se mas?"},
      {LanguageFamily::Czech, "dekuji zitra.", "D\u011bkuji z\u00edtra."},
      {LanguageFamily::Czech, "jak se m\u00e1te", "Jak se m\u00e1te?"},
      {LanguageFamily::Czech, "ahoj jak se m\u00e1\u0161", "Ahoj, jak se m\u00e1\u0161?"},
      {LanguageFamily::Czech, "\u010dau jak se m\u00e1\u0161", "\u010cau, jak se m\u00e1\u0161?"},
      {LanguageFamily::Czech, "ahoj, jak se m\u00e1te", "Ahoj, jak se m\u00e1te?"},
      {LanguageFamily::Czech, "schuzka zitra v osm", "Sch\u016fzka z\u00edtra v osm."},
      {LanguageFamily::Czech, "prosim", "Pros\u00edm."},
      {LanguageFamily::Czech, "Zdrav\u00edm jak se m\u00e1te", "Zdrav\u00edm, jak se m\u00e1te?"},
      {LanguageFamily::Czech, "ahoj, zitra, priste", "Ahoj, z\u00edtra, p\u0159\u00ed\u0161t\u011b."},
      {LanguageFamily::Czech, "ahoj petre", "Ahoj petre."},
      {LanguageFamily::Czech, "i think", "I think."},
      {LanguageFamily::Russian, "\u043f\u0440\u0438\u0432\u0435\u0442 i \u043c\u0438\u0440",
       "\u041f\u0440\u0438\u0432\u0435\u0442 i \u043c\u0438\u0440."},
  };
  for (const auto& c : cases) EXPECT_EQ(local_standard_pass(c.in, rules_for(c.family), false), c.out) << c.in;
}

// A live segment may begin or end mid-sentence, so the sentence capital and the closing mark are
// held back. Fixes within the segment still apply: the lone "i", the accents and the comma
// spacing.
TEST(LocalStandardPass, LiveSegmentHasNoCapitalOrMark) {
  EXPECT_EQ(local_standard_pass("hello i think so", rules_for(LanguageFamily::English), true), "hello I think so");
  EXPECT_EQ(local_standard_pass("zitra ,ahoj jak", rules_for(LanguageFamily::Czech), true), "z\u00edtra, ahoj jak");
}

TEST(InlinePunctuationSpacing, Table) {
  // A comma between digits is kept tight as part of a number, but a semicolon is not: "1,000"
  // stays and "1;000" gains a space. A comma before a quote gains none. The space before "?" is
  // left here, so the full pass has to remove it itself.
  const std::pair<const char*, const char*> cases[] = {
      {"hello , world", "hello, world"}, {"a,b", "a, b"}, {"wait ;then", "wait; then"},
      {"10:30", "10:30"},                {"1,000", "1,000"}, {"1;000", "1; 000"},
      {"a,\"b\"", "a,\"b\""},            {"end ,", "end,"},  {"  x   y  ", "x y"},
      {"what ?", "what ?"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_inline_punctuation_spacing(in), out) << in;
}

}  // namespace
}  // namespace quor::text
