// The value rules: what each accepts, and the fallback for everything else.
#include <gtest/gtest.h>

#include "settings/preferences/normalize.h"
#include "settings/preferences/values.h"
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;
using namespace quor::settings;

// White space is trimmed at both ends, including Unicode spaces, and ASCII capitals are folded.
// What remains must be a known two-letter code: "xx" has the right shape and is still refused, and
// region tags are not shortened to their language.
TEST(SettingsNormalize, Language) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"fr", "fr"},
      {"\xC2\xA0" "fr\t", "fr"},  // no-break space before, tab after
      {"\xE3\x80\x80" "ja\xE2\x80\xA8", "ja"},  // ideographic space, line separator
      {" EN ", "en"},
      {"EN", "en"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"e n", std::nullopt},
      {"en-US", std::nullopt},
      {"eng", std::nullopt},
      {"pt_BR", std::nullopt},
      {"xx", std::nullopt},
      {"\xC3\x89N", std::nullopt},  // non-ASCII capital is not folded
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_language(in), want) << in;
}

TEST(SettingsNormalize, Favorites) {
  using V = std::vector<std::string>;
  // "DE" becomes "de", "en" stays, the second "de" is a duplicate and "xx" is unknown. Entries
  // keep the order in which they first appear.
  EXPECT_EQ(normalize_language_favorites(V{"DE", "en", "de", "xx"}, "en"), (V{"de", "en"}));
  EXPECT_EQ(normalize_language_favorites(V{"ja", "JA", " ja"}, "en"), (V{"ja"}));
  // When no entry survives, the language given as second argument fills the list, after being
  // normalised itself.
  EXPECT_EQ(normalize_language_favorites(V{"xx"}, "DE"), (V{"de"}));
  EXPECT_EQ(normalize_language_favorites(V{}, "cs"), (V{"cs"}));
  // With no list and an unknown language there is nothing to fall back on, so the result can be
  // empty.
  EXPECT_EQ(normalize_language_favorites(std::nullopt, "klingon"), V{});
}

TEST(SettingsNormalize, InsertionModeWarnsOnlyForPresentInvalidValues) {
  struct Case {
    std::optional<Json> in;
    InsertionMode want;
    bool warns;
  };
  // An absent value quietly gives Batch, while a stored null counts as present and warns. The
  // match is exact, so a capital or a leading space is enough to make "live" invalid.
  std::vector<Case> cases = {
      {std::nullopt, InsertionMode::Batch, false}, {Json("live"), InsertionMode::Live, false},
      {Json("batch"), InsertionMode::Batch, false}, {Json(nullptr), InsertionMode::Batch, true},
      {Json("Live"), InsertionMode::Batch, true},   {Json(" live"), InsertionMode::Batch, true},
      {Json(1), InsertionMode::Batch, true},        {Json::array({"live"}), InsertionMode::Batch, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a warning from an earlier one cannot count here.
    LogCapture log;
    EXPECT_EQ(normalize_insertion_mode(c.in), c.want);
    EXPECT_EQ(log.contains("[settings] Invalid insertion mode; using batch"), c.warns)
        << (c.in ? c.in->dump() : "absent");
  }
}

TEST(SettingsNormalize, BarColorAndPreset) {
  // Colour names must match exactly, without trimming or folding. A hex colour needs the # and
  // exactly six hex digits, and is returned in lower case.
  std::vector<std::pair<std::optional<std::string>, std::string>> colors = {
      {std::nullopt, "gray"}, {"purple", "purple"},   {"#FFFFFF", "#ffffff"}, {"#3A98F2", "#3a98f2"},
      {"Purple", "gray"},     {" blue", "gray"},      {"#abc", "gray"},       {"#12345g", "gray"},
      {"3a98f2", "gray"},     {"#3a98f2ff", "gray"},
  };
  for (const auto& [in, want] : colors) EXPECT_EQ(normalize_overlay_bar_color(in), want) << in.value_or("absent");
  EXPECT_EQ(normalize_audio_feedback_preset(std::string("chime")), "chime");
  EXPECT_EQ(normalize_audio_feedback_preset(std::string("Chime")), "soft");
  EXPECT_EQ(normalize_audio_feedback_preset(std::nullopt), "soft");
}

TEST(SettingsNormalize, FormattingParsers) {
  // Two layers: the outer result says that parsing succeeded, the inner optional that no profile
  // was given. An empty string, by contrast, is an error.
  EXPECT_FALSE(parse_formatting_profile_option(std::nullopt).value().has_value());
  EXPECT_EQ(parse_formatting_profile_option(std::string("code")).value(), FormattingProfile::Code);
  EXPECT_EQ(parse_formatting_profile_option(std::string("")).error(), "Unknown formatting profile: ''");
  EXPECT_EQ(parse_formatting_profile_option(std::string("Formal")).error(), "Unknown formatting profile: 'Formal'");

  struct Case {
    std::optional<Json> in;
    std::string error;  // empty: success
    std::size_t size = 0;
  };
  // In the first case both "Mail" and "Arc" are wrong. The error names "Arc" although it is
  // written last, because entries are visited in key order. The bad value is printed as JSON,
  // hence the quotes around "Formal". App names are case-sensitive, so "mail" and "Mail" make two
  // entries.
  std::vector<Case> cases = {
      {Json::parse(R"({"Zed": "code", "Mail": "fancy", "Arc": 3})"), "Unknown formatting profile for app 'Arc': 3"},
      {Json::parse(R"({"Mail": null})"), "Unknown formatting profile for app 'Mail': null"},
      {Json::parse(R"({"Mail": "Formal"})"), "Unknown formatting profile for app 'Mail': \"Formal\""},
      {Json::array(), "appFormattingCustomMappings must be a JSON object"},
      {Json("x"), "appFormattingCustomMappings must be a JSON object"},
      {Json::object(), "", 0},
      {Json(nullptr), "", 0},
      {std::nullopt, "", 0},
      {Json::parse(R"({"mail": "formal", "Mail": "casual"})"), "", 2},
  };
  for (const auto& c : cases) {
    auto r = parse_custom_mappings(c.in);
    if (c.error.empty()) {
      // Stops the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SettingsValues, StoredValueReaders) {
  // Model names get no trimming or folding, unlike the source, mode and role values below.
  EXPECT_TRUE(is_known_model("large-v3-turbo"));
  EXPECT_FALSE(is_known_model("Small"));
  EXPECT_FALSE(is_known_model(" small"));
  EXPECT_FALSE(is_known_model(""));
  EXPECT_EQ(transcription_source_from_store_value(std::string(" Cloud ")), TranscriptionSource::Cloud);
  EXPECT_EQ(transcription_source_from_store_value(std::string("remote")), TranscriptionSource::LocalModel);
  // "auto" is read as SecureCloud and "standard" as LocalStandard, so these older spellings still
  // work when a store holds them.
  EXPECT_EQ(post_process_mode_from_store_value(std::string(" Auto ")), PostProcessMode::SecureCloud);
  EXPECT_EQ(post_process_mode_from_store_value(std::string("standard")), PostProcessMode::LocalStandard);
  EXPECT_EQ(post_process_mode_from_store_value(std::nullopt), PostProcessMode::Off);
  EXPECT_EQ(cloud_role_from_store_value(std::string(" Prompt_Engineer ")), PlatformCloudRefineRole::PromptEngineer);
  EXPECT_EQ(cloud_role_from_store_value(std::string("custom:abc")), PlatformCloudRefineRole::Refine);
  // Starts after the "custom:abc" check, so the lines captured come from the calls below.
  LogCapture log;
  EXPECT_EQ(cloud_role_from_store_value(std::string("custom:")), PlatformCloudRefineRole::Refine);
  EXPECT_TRUE(log.contains("unrecognized cloud refine role demoting to default refine"));
  // The warning names the stored text as it was read, without its padding.
  EXPECT_EQ(cloud_role_from_store_value(std::string("  Summarise\t")), PlatformCloudRefineRole::Refine);
  // Only the padding is removed; the capital S stays, so the text is not folded for the message.
  EXPECT_EQ(log.lines().back(), "[settings] unrecognized cloud refine role demoting to default refine: Summarise");
}

}  // namespace
}  // namespace quor::test
