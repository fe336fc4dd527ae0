// Spoken commands and snippet triggers that replace a whole transcript.
#include <ctime>

#include <fmt/format.h>

#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

// Proleptic Gregorian date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 1 March of year 0, so a leap day falls at the end of its counting year.
  // Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
}

// Rounds down where C++ division truncates toward zero: -18000 / 86400 gives -1, not 0. This keeps
// the time of day non-negative for moments before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The search resumes after the inserted text, so a replacement is never scanned again. `what` must
// not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string normalize_trigger(std::string_view text) {
  std::string lower = uni::to_lower(text);
  for (char& c : lower) {
    if (c == '.' || c == ',' || c == '!' || c == '?') c = ' ';
  }
  const std::string joined = uni::join(uni::split_tokens(lower));
  // A view into `joined`; the return copies it before `joined` goes away.
  std::string_view s = joined;
  while (!s.empty() && uni::is_ascii_punct(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && uni::is_ascii_punct(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Removing punctuation can expose a space: "- hello -" is " hello " at this point.
  return std::string(uni::trim(s));
}

std::int32_t local_utc_offset_seconds(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // If the conversion fails, the offset falls back to 0, which means UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string fill_snippet_placeholders(std::string_view body, std::int64_t unix_seconds,
                                      std::int32_t utc_offset_seconds) {
  // The clamp comes before the offset, so the local time can still be negative: 0 with -18000
  // gives "1969-12-31" and "19:00".
  const std::int64_t local = std::max<std::int64_t>(unix_seconds, 0) + utc_offset_seconds;
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t in_day = local - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  const std::string time = fmt::format("{:02}:{:02}", in_day / 3600, (in_day / 60) % 60);
  std::string out(body);
  replace_all(out, "{{date}}", date);
  replace_all(out, "{{time}}", time);
  return out;
}

std::optional<std::string> match_transcript(std::string_view transcript,
                                            std::span<const SnippetTrigger> snippets,
                                            std::int64_t unix_seconds) {
  const std::string spoken = normalize_trigger(transcript);
  for (const auto& command : kBuiltinSpokenCommands) {
    // Phrases are compared as stored, so they must already be in normalised form. Built-ins run
    // first, so a snippet triggered by "period" is never reached.
    if (spoken == command.phrase) return std::string(command.output);
  }
  for (const auto& snippet : snippets) {
    const std::string trigger = normalize_trigger(snippet.trigger);
    // A trigger of only punctuation would otherwise fire on every empty text.
    if (trigger.empty() || trigger != spoken) continue;
    // Clamped here too, so the offset is looked up for the same instant that is formatted.
    const std::int64_t now = std::max<std::int64_t>(unix_seconds, 0);
    return fill_snippet_placeholders(snippet.body, now, local_utc_offset_seconds(now));
  }
  return std::nullopt;
}

}  // namespace quor::text
