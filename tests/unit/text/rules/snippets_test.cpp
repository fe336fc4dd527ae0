/*
 * Checks how spoken text becomes a snippet. A transcript is normalised and compared as a whole,
 * first with built-in commands and then with the user's triggers in list order; no match gives
 * nullopt. A matched body then has its date and time placeholders filled from the passed timestamp
 * and the local UTC offset, so a test of that last step must pin TZ.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "text/rules/text.h"

namespace quor::text {
namespace {

// 2026-12-14 21:30:00 UTC.
constexpr std::int64_t kEvening = 1797283800;

// Runs a test body under a fixed TZ and restores the previous one.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; localtime_r, for one, need not do so itself.
    tzset();
  }
  ~LocalZone() {
    // An unset TZ is put back as unset, since an empty value would mean UTC rather than the
    // system's default zone.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SnippetMatching, NormalisedTriggers) {
  // Hyphens survive inside a word but not standing alone, curly quotes stay, and a capital sigma
  // ending a word lowers to its final form.
  const std::pair<const char*, const char*> cases[] = {
      {"New line.", "new line"},
      {"  Question   mark? ", "question mark"},
      {"\"insert email\"", "insert email"},
      {"- insert, email!", "insert email"},
      {"\u201cinsert email\u201d", "\u201cinsert email\u201d"},
      {"sign-off", "sign-off"},
      {"\u00c9T\u00c9 \u03a3\u039f\u03a3", "\u00e9t\u00e9 \u03c3\u03bf\u03c2"},
      {"...", ""},
      {"?!", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_trigger(in), out) << in;
}

TEST(SnippetMatching, BuiltinCommandsComeFirstAndMatchOnlyTheWholeText) {
  // Normalises to the same text as a built-in, so getting "\n" proves the built-in wins.
  const SnippetTrigger user[] = {{"New line", "should never fire"}};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"New line.", "\n"},       {"New paragraph!", "\n\n"}, {"  Question   mark? ", "?"},
      {"Comma,", ","},           {"period", "."},            {"period period", std::nullopt},
      {"send it new line", std::nullopt},
  };
  for (auto [in, out] : cases) EXPECT_EQ(match_transcript(in, user, kEvening), out) << in;
}

TEST(SnippetMatching, UserTriggersInListOrder) {
  // The first two triggers both normalise to "insert email"; the earlier one must answer.
  const SnippetTrigger user[] = {
      {"insert email", "me@example.com"},
      {"Insert Email", "older body"},
      {"sign-off", "Best regards"},
      {"...", "punctuation only"},
      {"", "empty"},
  };
  for (auto t : {"Insert email.", "insert, email", "INSERT EMAIL!", "\"insert email\""}) {
    EXPECT_EQ(match_transcript(t, user, kEvening), "me@example.com") << t;
  }
  // Near misses: a kept hyphen, kept curly quotes, a space for a hyphen, an extra word.
  for (auto t : {"insert e-mail", "\u201cinsert email\u201d", "sign off", "please insert email"}) {
    EXPECT_EQ(match_transcript(t, user, kEvening), std::nullopt) << t;
  }
  EXPECT_EQ(match_transcript("Sign-off.", user, kEvening), "Best regards");
  // A trigger that normalises to nothing never fires, not even on an empty text.
  for (auto t : {"?!", "", "..."}) EXPECT_EQ(match_transcript(t, user, kEvening), std::nullopt) << t;
  EXPECT_EQ(match_transcript("hello", {}, kEvening), std::nullopt);
  EXPECT_EQ(match_transcript("New line.", {}, kEvening), "\n");
}

TEST(SnippetMatching, PlaceholdersUseTheLocalTimeZone) {
  EXPECT_EQ(fill_snippet_placeholders("Today is {{date}} at {{time}}", kEvening, 2 * 3600),
            "Today is 2026-12-14 at 23:30");
  // 22:30 UTC plus two hours passes midnight, so the date must move with the time.
  EXPECT_EQ(fill_snippet_placeholders("{{date}} {{time}}", kEvening + 3600, 2 * 3600), "2026-12-15 00:30");
  EXPECT_EQ(fill_snippet_placeholders("{{date}} {{time}}", kEvening, -9 * 3600), "2026-12-14 12:30");
  // Names are case-sensitive, and adjacent placeholders are each replaced.
  EXPECT_EQ(fill_snippet_placeholders("{{DATE}} {{date}}{{date}}\nx", kEvening, 0),
            "{{DATE}} 2026-12-142026-12-14\nx");
  // Times before the epoch clamp to it instead of giving 1969-12-31 23:59.
  EXPECT_EQ(fill_snippet_placeholders("{{date}} {{time}}", -5, 0), "1970-01-01 00:00");
  EXPECT_EQ(fill_snippet_placeholders("{{date}}", 951782400, 0), "2000-02-29");

  const SnippetTrigger user[] = {{"stamp", "{{date}} {{time}}"}};
  {
    LocalZone zone("XXX-2");  // two hours east of UTC
    EXPECT_EQ(local_utc_offset_seconds(kEvening), 7200);
    EXPECT_EQ(match_transcript("Stamp.", user, kEvening), "2026-12-14 23:30");
    EXPECT_EQ(match_transcript("Stamp.", user, kEvening + 3600), "2026-12-15 00:30");
  }
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(match_transcript("Stamp.", user, kEvening), "2026-12-14 21:30");
  }
}

}  // namespace
}  // namespace quor::text
