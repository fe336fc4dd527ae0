/*
 * Covers formatting profiles, from choosing one for an application to applying it to text.
 * choose_formatting_profile works down a fixed order of sources, ending at the built-in table and
 * a last default, and apply_formatting_profile then adjusts the first letter and the end marks.
 * The built-in table is pinned row by row, because names are matched exactly and a changed letter
 * would silently give an application another profile.
 */
#include <gtest/gtest.h>

#include <set>

#include "text/rules/text.h"

namespace quor::text {
namespace {

using P = FormattingProfile;

TEST(FormattingProfiles, TextRules) {
  struct Case {
    std::optional<P> profile;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {P::Casual, "Hello world.", "hello world"},
      {P::Casual, "Hello!", "hello!"},
      {P::Casual, "Wait...", "wait"},
      {P::Casual, "I think so.", "I think so"},
      {P::Casual, "I'm here.", "I'm here"},
      {P::Casual, "I\u2019m here.", "I\u2019m here"},
      {P::Casual, "I", "I"},
      {P::Casual, "Isn't it.", "isn't it"},
      {P::Casual, "iPhone is great.", "iPhone is great"},
      {P::Casual, "JSON works.", "JSON works"},
      {P::Casual, ".", ""},
      {P::Casual, "Done. ", "done. "},
      {P::Casual, "\"Quoted\" text.", "\"Quoted\" text"},
      {P::Casual, "3 Apples.", "3 Apples"},
      {P::Casual, "\u00c9t\u00e9.", "\u00e9t\u00e9"},
      {P::Code, "Run the tests.", "Run the tests"},
      {P::Code, "Really?!", "Really"},
      {P::Code, "Hello world", "Hello world"},
      {P::Plain, "List files.", "list files"},
      {P::Plain, "Is it done?", "is it done"},
      {P::Plain, "I am.", "I am"},
      {P::Formal, "Any text.", "Any text."},
      {std::nullopt, "any Text!", "any Text!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_formatting_profile(c.in, c.profile), c.out)
        << c.in << " / " << (c.profile ? to_string(*c.profile) : "none");
  }
}

// What counts is a capital after the first letter of the first word, so "JSON" qualifies as well
// as "iPhone". Leading spaces are skipped, and the second word of "Hello World" plays no part.
TEST(FormattingProfiles, MixedCaseFirstWord) {
  for (auto t : {"  macOS rocks", "iPhone", "JSON", "McDonald", "\u00e9\u00c9t\u00e9"}) {
    EXPECT_TRUE(starts_with_mixed_case_word(t)) << t;
  }
  for (auto t : {"Hello World", "hello", "I", "", "   ", "\u00c9t\u00e9"}) EXPECT_FALSE(starts_with_mixed_case_word(t)) << t;
}

TEST(FormattingProfiles, DefaultTableHas37DistinctApplications) {
  const auto rows = default_mappings();
  ASSERT_EQ(rows.size(), 37u);
  // A set drops repeats, so a size equal to the row count proves that no name is listed twice.
  std::set<std::string> names;
  std::map<P, int> per_profile;
  for (const auto& [name, profile] : rows) {
    names.insert(name);
    // A missing profile starts at zero. The four totals below, 8, 6, 16 and 7, add up to 37, so no
    // row has a profile outside them.
    ++per_profile[profile];
  }
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(per_profile[P::Casual], 8);
  EXPECT_EQ(per_profile[P::Formal], 6);
  EXPECT_EQ(per_profile[P::Code], 16);
  EXPECT_EQ(per_profile[P::Plain], 7);
  EXPECT_EQ(rows.front().first, "Slack");
  EXPECT_EQ(rows.back().first, "Ghostty");
  const std::pair<const char*, P> spot[] = {{"WhatsApp", P::Casual},      {"Mimestream", P::Formal},
                                            {"IntelliJ IDEA", P::Code},   {"Android Studio", P::Code},
                                            {"Goland", P::Code},          {"iTerm2", P::Plain},
                                            {"kitty", P::Plain}};
  for (auto [name, profile] : spot) EXPECT_EQ(default_mapping_for(name), profile) << name;
  // Lookup does not trim or ignore case: "GoLand" misses the row "Goland", and "Slack " misses
  // because of its space.
  for (auto name : {"GoLand", "slack", "Slack ", "Kitty", ""}) EXPECT_EQ(default_mapping_for(name), std::nullopt) << name;
}

TEST(FormattingProfiles, DefaultTableRowsInOrder) {
  const std::vector<std::pair<std::string, P>> expected{
      {"Slack", P::Casual},         {"Messages", P::Casual},   {"Telegram", P::Casual},
      {"WhatsApp", P::Casual},      {"Discord", P::Casual},    {"Signal", P::Casual},
      {"Beeper", P::Casual},        {"Texts", P::Casual},      {"Mail", P::Formal},
      {"Outlook", P::Formal},       {"Spark", P::Formal},      {"Airmail", P::Formal},
      {"Superhuman", P::Formal},    {"Mimestream", P::Formal}, {"Code", P::Code},
      {"Cursor", P::Code},          {"Windsurf", P::Code},     {"Xcode", P::Code},
      {"Nova", P::Code},            {"Zed", P::Code},          {"RubyMine", P::Code},
      {"IntelliJ IDEA", P::Code},   {"PyCharm", P::Code},      {"WebStorm", P::Code},
      {"Android Studio", P::Code},  {"Fleet", P::Code},        {"Goland", P::Code},
      {"CLion", P::Code},           {"Rider", P::Code},        {"DataGrip", P::Code},
      {"Terminal", P::Plain},       {"iTerm2", P::Plain},      {"Warp", P::Plain},
      {"Alacritty", P::Plain},      {"kitty", P::Plain},       {"Hyper", P::Plain},
      {"Ghostty", P::Plain},
  };
  // Vector comparison covers order as well as content, so moving a row fails here even if each
  // lookup still works.
  EXPECT_EQ(default_mappings(), expected);
  for (const auto& [name, profile] : expected) {
    EXPECT_EQ(default_mapping_for(name), profile) << name;
    // With the switch on, no global profile and no custom mappings, the choice must fall through
    // to the built-in row.
    EXPECT_EQ(choose_formatting_profile(true, std::nullopt, {}, name), profile) << name;
  }
}

// The order is: switch off gives no profile at all, then the global profile, then the custom
// mapping, then the built-in table, then Formal. With the custom map, "Slack" turns from Casual to
// Formal, yet a global Plain still overrides it.
TEST(FormattingProfiles, ProfileChoice) {
  const std::map<std::string, P, std::less<>> custom{{"Slack", P::Formal}, {"MyEditor", P::Code}};
  const std::map<std::string, P, std::less<>> none;
  EXPECT_EQ(choose_formatting_profile(false, P::Casual, custom, "Slack"), std::nullopt);
  EXPECT_EQ(choose_formatting_profile(false, std::nullopt, none, "Terminal"), std::nullopt);
  EXPECT_EQ(choose_formatting_profile(true, P::Plain, custom, "Slack"), P::Plain);
  EXPECT_EQ(choose_formatting_profile(true, P::Plain, custom, "Mail"), P::Plain);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, custom, "Slack"), P::Formal);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, none, "Slack"), P::Casual);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, custom, "slack"), P::Formal);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, custom, "Terminal"), P::Plain);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, custom, "MyEditor"), P::Code);
  EXPECT_EQ(choose_formatting_profile(true, std::nullopt, custom, "Unknown App"), P::Formal);
  // The corrector's gate ignores the switch and the global profile.
  EXPECT_EQ(mapped_profile_for(custom, "MyEditor"), P::Code);
  EXPECT_EQ(mapped_profile_for(none, "Terminal"), P::Plain);
  // An unknown application gives nothing here, whereas choose_formatting_profile would answer
  // Formal. Callers can thus tell "not mapped" from a mapped Formal.
  EXPECT_EQ(mapped_profile_for(none, "Unknown App"), std::nullopt);
}

}  // namespace
}  // namespace quor::text
