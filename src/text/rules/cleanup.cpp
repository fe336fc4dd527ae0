// Transcript cleanup: the first text stage of every dictation.
#include <algorithm>
#include <array>
#include <limits>

#include "text/rules/text.h"
#include "text/rules/text_internal.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

using uni::next;

// ---------------------------------------------------------------- tokens ---

bool is_edge_punct(char32_t c) {
  // The curly quotes are listed because they lie outside ASCII; with them a word in typographic
  // quotes compares equal to the bare word.
  return uni::is_ascii_punct(c) || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D ||
         c == 0x00B4;
}

// The token without the punctuation and quotes around it; no case change.
std::string_view normalize_token(std::string_view token) {
  // Walks in from both ends, one whole character at a time. Punctuation inside the token stays, so
  // "(don't)," gives "don't". The second loop stops at b, so a token of nothing but punctuation
  // gives an empty view. The result points into the caller's text.
  std::size_t b = 0;
  while (b < token.size()) {
    std::size_t j = b;
    if (!is_edge_punct(next(token, j))) break;
    b = j;
  }
  std::size_t e = token.size();
  while (e > b) {
    std::size_t j = e;
    if (!is_edge_punct(uni::prev(token, j))) break;
    e = j;
  }
  return token.substr(b, e - b);
}

// normalize_token, then A-Z lower-cased; tokens compare equal by this form.
std::string comparison_form(std::string_view token) {
  // Other letters keep their case, so "É" and "é" stay different. A token such as "--" has an
  // empty form, which callers need to tell apart from a real word.
  std::string out(normalize_token(token));
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// --------------------------------------------------------------- markers ---

constexpr std::array<std::string_view, 20> kNonSpeechPhrases{
    "pop",         "music",      "noise",        "laugh",         "cough",
    "silence",     "take_vo",    "popping",      "laughter",      "applause",
    "nospeech",    "inaudible",  "breathing",    "no_speech",     "bell_ding",
    "bell_dings",  "blank_audio", "upbeat_music", "music_playing", "unintelligible"};

// Builds the spelling used in kNonSpeechPhrases. A separator is written only once another letter
// or digit follows, so runs shrink to one underscore and none is left at either end: " Blank -
// Audio." gives "blank_audio". Bytes outside ASCII count as separators.
std::string normalize_marker_phrase(std::string_view text) {
  std::string out;
  bool pending_sep = false;
  for (char ch : text) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (alnum) {
      if (pending_sep && !out.empty()) out += '_';
      pending_sep = false;
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    } else {
      pending_sep = true;
    }
  }
  return out;
}

bool is_known_non_speech_phrase(std::string_view phrase) { return in(kNonSpeechPhrases, phrase); }

// Returns 0 for a character that opens nothing; callers use that as the test for an opening
// bracket.
char closing_for(char open) {
  switch (open) {
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    default: return 0;
  }
}

enum class MarkerKind { None, Tag, BareWord };

// A tag (music symbols, or a whole bracketed non-speech phrase) always goes;
// a bare word such as "music" is a marker only when nothing but markers is left.
MarkerKind classify_marker(std::string_view token) {
  token = uni::trim(token);
  // Without this return an empty token would leave all_music true and pass as a tag.
  if (token.empty()) return MarkerKind::None;
  bool all_music = true;
  for (std::size_t i = 0; i < token.size();) {
    const char32_t c = next(token, i);
    // U+2669 to U+266F are the Unicode note, flat, natural and sharp signs. One character outside
    // that range is enough to rule out this kind of tag.
    if (c < 0x2669 || c > 0x266F) {
      all_music = false;
      break;
    }
  }
  if (all_music) return MarkerKind::Tag;
  if (token.size() > 1) {
    const char close = closing_for(token.front());
    if (close != 0 && token.back() == close &&
        is_known_non_speech_phrase(normalize_marker_phrase(token.substr(1, token.size() - 2)))) {
      return MarkerKind::Tag;
    }
  }
  // The phrase form ignores surrounding punctuation, so "Music." is a bare word as well.
  if (is_known_non_speech_phrase(normalize_marker_phrase(token))) return MarkerKind::BareWord;
  return MarkerKind::None;
}

// Removes bracketed non-speech tags and the punctuation glued to their end.
std::string strip_bracketed_markers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    const char close = closing_for(ch);
    if (close == 0) {
      out += ch;
      ++i;
      continue;
    }
    // Nesting depth for this bracket type alone. The scan starts on the opening bracket itself, so
    // the count is 1 there and the closer that meets a count of 1 is the partner: in "[a [b] c]"
    // the first "]" only lowers the count from 2 to 1.
    int count = 0;
    std::size_t match = std::string_view::npos;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] == ch) {
        ++count;
      } else if (s[k] == close) {
        if (count < 2) {
          match = k;
          break;
        }
        --count;
      }
    }
    if (match != std::string_view::npos &&
        is_known_non_speech_phrase(normalize_marker_phrase(s.substr(i + 1, match - i - 1)))) {
      i = match + 1;
      while (i < s.size() && std::string_view("!,.:;?").find(s[i]) != std::string_view::npos) ++i;
      continue;
    }
    // Only the opening bracket is copied and the scan goes on behind it, so "(well [music] then)"
    // keeps its outer brackets but still loses the inner tag. An opener without a partner ends up
    // here too.
    out += ch;
    ++i;
  }
  return out;
}

// ----------------------------------------------------------- hesitations ---

bool is_quote(char32_t c) {
  return c == 0x22 || c == 0x27 || c == 0x60 || c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D;
}

// A hesitation in quotes is being talked about, not uttered, and is kept. Trailing punctuation is
// cut first so that the closing quote of "um", is seen. The previous token may be null and matters
// only for "mm".
bool is_hesitation_sound(std::string_view token, const std::string& form, const std::string_view* previous) {
  std::string_view core = token;
  while (!core.empty() && std::string_view("!,.;?:").find(core.back()) != std::string_view::npos) {
    core.remove_suffix(1);
  }
  // Counts characters, not bytes, and stops at two. A lone quote mark would otherwise serve as
  // both the opening and the closing one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < core.size() && chars < 2; ++chars) next(core, i);
  if (chars >= 2 && is_quote(uni::first(core)) && is_quote(uni::last(core))) return false;
  if (form == "umm" || form == "uhh" || form == "hmm" || form == "mhm") return true;
  if (form == "um" || form == "uh" || form == "er" || form == "ah" || form == "eh") return true;
  if (form == "mm") {
    // "5 mm" is a unit, not a hum.
    return !(previous && !previous->empty() && uni::is_ascii_digit(static_cast<unsigned char>(previous->back())));
  }
  return false;
}

// ------------------------------------------------------------ the filler ---

constexpr std::array<std::string_view, 52> kFillerKeepList{
    "look",  "looks",  "looked", "seem",   "seems",   "seemed",   "sound",    "sounds", "sounded",
    "feel",  "feels",  "felt",   "would",  "could",   "should",   "might",    "may",    "will",
    "shall", "can",    "must",   "do",     "does",    "did",      "am",       "is",     "are",
    "was",   "were",   "be",     "been",   "being",   "have",     "has",      "had",    "i'd",
    "we'd",  "you'd",  "they'd", "he'd",   "she'd",   "don't",    "didn't",   "doesn't", "won't",
    "wouldn't", "can't", "couldn't", "shouldn't", "not", "never", "to"};
constexpr std::array<std::string_view, 7> kPronouns{"i", "we", "he", "it", "you", "she", "they"};
// "um" and "uh" belong here because the next form is read from the raw tokens, before those
// hesitations have been dropped.
constexpr std::array<std::string_view, 8> kHedges{"really", "basically", "literally", "um",
                                                  "uh",     "just",      "kind",      "sort"};

bool drop_filler_like(std::string_view t, const std::string_view* prev_token, const std::string& prev_form,
                      const std::string& next_form) {
  // A "like" set off by commas on both sides is decided here alone: "it was, like, huge" loses it,
  // although "was" is in the keep list. Before "or" or "and" it stays.
  if (!t.empty() && t.back() == ',' && prev_token && !prev_token->empty() && prev_token->back() == ',') {
    return !(next_form == "or" || next_form == "and");
  }
  // No word has been kept yet, or the last kept token is only punctuation.
  if (prev_form.empty()) return true;
  // The tables spell contractions with a straight apostrophe, so a curly one is replaced before
  // the lookup; otherwise "didn’t" would miss its entry.
  std::string prev;
  prev.reserve(prev_form.size());
  for (std::size_t i = 0; i < prev_form.size();) {
    const std::size_t at = i;
    if (next(prev_form, i) == 0x2019) {
      prev += '\'';
    } else {
      prev.append(prev_form, at, i - at);
    }
  }
  if (in(kPronouns, prev)) return in(kHedges, next_form);
  // After a verb from the keep list the word carries meaning, as in "looks like rain".
  return !in(kFillerKeepList, prev);
}

// ------------------------------------------------------- months, numbers ---

struct Month {
  std::string_view key;
  std::string_view written;
};
// The keys are in comparison form. The written name replaces the spoken token only when a day
// follows it.
constexpr std::array<Month, 12> kMonths{{{"january", "January"},
                                         {"february", "February"},
                                         {"march", "March"},
                                         {"april", "April"},
                                         {"may", "May"},
                                         {"june", "June"},
                                         {"july", "July"},
                                         {"august", "August"},
                                         {"september", "September"},
                                         {"october", "October"},
                                         {"november", "November"},
                                         {"december", "December"}}};

const Month* month_for(std::string_view form) {
  for (const auto& m : kMonths) {
    if (m.key == form) return &m;
  }
  return nullptr;
}

struct Ordinal {
  std::string_view word;
  int day;
};
// Both the hyphenated and the joined spelling are listed because the comparison form leaves a
// hyphen inside a word in place.
constexpr std::array<Ordinal, 41> kOrdinals{{
    {"first", 1},          {"second", 2},         {"third", 3},          {"fourth", 4},
    {"fifth", 5},          {"sixth", 6},          {"seventh", 7},        {"eighth", 8},
    {"ninth", 9},          {"tenth", 10},         {"eleventh", 11},      {"twelfth", 12},
    {"thirteenth", 13},    {"fourteenth", 14},    {"fifteenth", 15},     {"sixteenth", 16},
    {"seventeenth", 17},   {"eighteenth", 18},    {"nineteenth", 19},    {"twentieth", 20},
    {"twenty-first", 21},  {"twentyfirst", 21},   {"twenty-second", 22}, {"twentysecond", 22},
    {"twenty-third", 23},  {"twentythird", 23},   {"twenty-fourth", 24}, {"twentyfourth", 24},
    {"twenty-fifth", 25},  {"twentyfifth", 25},   {"twenty-sixth", 26},  {"twentysixth", 26},
    {"twenty-seventh", 27}, {"twentyseventh", 27}, {"twenty-eighth", 28}, {"twentyeighth", 28},
    {"twenty-ninth", 29},  {"twentyninth", 29},   {"thirtieth", 30},     {"thirty-first", 31},
    {"thirtyfirst", 31},
}};

// Returns 0 for a word that is no ordinal, which lets the caller use the day itself as the
// condition.
int ordinal_day(std::string_view form) {
  for (const auto& o : kOrdinals) {
    if (o.word == form) return o.day;
  }
  return 0;
}

enum class NumberWord { None, Unit, Teen, Tens, Hundred, Thousand, And };

// The value is added up for units, teens and tens; for the other kinds parse_number acts on the
// kind alone.
struct NumberInfo {
  NumberWord kind;
  std::uint32_t value;
};

NumberInfo number_word(std::string_view form) {
  static constexpr std::array<std::string_view, 20> kSmall{
      "zero",    "one",     "two",       "three",    "four",     "five",    "six",
      "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
      "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
  static constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                         "sixty",  "seventy", "eighty", "ninety"};
  // The position in the table is the value: "seven" is at 7 and a unit, "twelve" at 12 and a teen.
  // In kTens "fifty" is at 3, which gives 20 + 10 * 3 = 50.
  for (std::uint32_t v = 0; v < kSmall.size(); ++v) {
    if (kSmall[v] == form) return {v < 10 ? NumberWord::Unit : NumberWord::Teen, v};
  }
  for (std::uint32_t k = 0; k < kTens.size(); ++k) {
    if (kTens[k] == form) return {NumberWord::Tens, 20 + 10 * k};
  }
  if (form == "hundred") return {NumberWord::Hundred, 100};
  if (form == "thousand") return {NumberWord::Thousand, 1000};
  if (form == "and") return {NumberWord::And, 0};
  return {NumberWord::None, 0};
}

// Computed in 64 bits and held at the largest 32-bit value, so a sum cannot wrap round to a small
// number.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t r = std::uint64_t{a} + b;
  return r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(r);
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t r = std::uint64_t{a} * b;
  return r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(r);
}

// Text of punctuation alone fails this test, and the cleanup then answers an empty string for it.
bool has_substantive_content(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next(text, i);
    if (uni::is_alphabetic(c) || uni::is_numeric(c)) return true;
  }
  return false;
}

// Judges the first letter and skips quotes, brackets and digits before it; a token without letters
// is not upper case.
bool starts_upper_case(std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char32_t c = next(token, i);
    if (!is_letter(c)) continue;
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return uni::is_uppercase(c);
  }
  return false;
}

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Reads the longest number at the start of the tokens and reports how many it used. A result needs
// two words and a tens word, "hundred" or "thousand" among them, so "twenty" and "one two" stay
// words while "twenty five" becomes 25. The form source is a template argument so that callers can
// pass ready forms or build them on demand.
template <typename FormOf>
std::optional<SpokenNumber> parse_number(std::size_t count, FormOf form_of) {
  if (count < 2) return std::nullopt;
  // group collects the part below the next "thousand"; total holds the thousands already closed.
  // "two thousand and five" moves 2 into total as 2000, then ends with group 5, giving 2005 from
  // four tokens.
  std::uint32_t group = 0, total = 0;
  bool tens_seen = false, multiplier_seen = false;
  // Which places of the current group (below one thousand) are still open.
  bool tens_open = true, ones_open = true, hundred_in_group = false, thousand_seen = false;
  bool any_word = false, last_was_and = false;
  std::size_t consumed = 0;
  // An "and" joins the number only once a word that continues it follows:
  // "twenty five and then" keeps its "and".
  std::size_t consumed_words = 0;
  for (std::size_t at = 0; at < count; ++at) {
    const auto form = form_of(at);
    if (form.empty()) break;
    const NumberInfo w = number_word(form);
    bool fits = false;
    switch (w.kind) {
      case NumberWord::None: break;
      case NumberWord::And:
        // An "and" can neither open a number nor follow another "and".
        if (any_word && !last_was_and) fits = true;
        break;
      case NumberWord::Unit:
        // "zero" only stands alone, so it never starts a number of two words.
        if (w.value == 0) {
          fits = !any_word;
          if (fits) tens_open = ones_open = false;
        } else if (ones_open) {
          fits = true;
          // A unit closes both places, so "five twenty" is not read as 25.
          group = sat_add(group, w.value);
          tens_open = ones_open = false;
        }
        break;
      case NumberWord::Teen:
        // A teen fills the tens and the ones together, so both have to be free; "twenty fifteen"
        // stops at the teen.
        if (tens_open && ones_open) {
          fits = true;
          group = sat_add(group, w.value);
          tens_open = ones_open = false;
        }
        break;
      case NumberWord::Tens:
        if (tens_open && ones_open) {
          fits = true;
          group = sat_add(group, w.value);
          // Only the tens place closes here; the ones stay open for the "five" of "twenty five".
          tens_open = false;
          tens_seen = true;
        }
        break;
      case NumberWord::Hundred:
        // Up to 99 may stand before "hundred", which allows "nineteen hundred and forty two": 19
        // becomes 1900, the reopened places add 40 and 2, and the result is 1942.
        if (group >= 1 && group <= 99 && !hundred_in_group) {
          fits = true;
          group = sat_mul(group, 100);
          hundred_in_group = true;
          tens_open = ones_open = true;
          multiplier_seen = true;
        }
        break;
      case NumberWord::Thousand:
        // At most one "thousand" is taken, and it needs an amount before it. The group then
        // restarts at zero with its own "hundred" allowed.
        if (group != 0 && !thousand_seen) {
          fits = true;
          total = sat_add(total, sat_mul(group, 1000));
          group = 0;
          thousand_seen = true;
          hundred_in_group = false;
          tens_open = ones_open = true;
          multiplier_seen = true;
        }
        break;
    }
    if (!fits) break;
    last_was_and = w.kind == NumberWord::And;
    if (w.kind != NumberWord::And) any_word = true;
    ++consumed;
    if (!last_was_and) consumed_words = consumed;
  }
  consumed = consumed_words;
  // The count without a trailing "and" decides here, so "twenty and" holds just one number word
  // and is refused.
  if (consumed < 2 || !(tens_seen || multiplier_seen)) return std::nullopt;
  return SpokenNumber{sat_add(total, group), consumed};
}

std::optional<SpokenNumber> parse_number_forms(std::span<const std::string_view> forms) {
  return parse_number(forms.size(), [&](std::size_t k) { return forms[k]; });
}

// ------------------------------------------------------------ live pass ---

std::string live_pass(const std::vector<std::string_view>& tokens) {
  // The caller must pass at least one token. The capital is noted before anything is dropped
  // because the first token may itself be a hesitation.
  const bool upper_start = starts_upper_case(tokens.front());
  std::vector<std::string> kept;
  for (auto tok : tokens) {
    // The view is taken afresh for each token, since growing kept can move the strings it points
    // to.
    std::string_view prev_view;
    const std::string_view* prev = nullptr;
    if (!kept.empty()) {
      prev_view = kept.back();
      prev = &prev_view;
    }
    if (!is_hesitation_sound(tok, comparison_form(tok), prev)) {
      kept.emplace_back(tok);
      continue;
    }
    // The hesitation goes, but a sentence end it carried stays.
    const char32_t last = uni::last(uni::trim_end(tok));
    if (is_sentence_mark(last) && !kept.empty()) {
      // The mark moves to the last kept word: "went, um." becomes "went." with the comma replaced,
      // while "went! um." keeps its own mark.
      std::string& p = kept.back();
      const char mark = static_cast<char>(last);
      if (p.empty()) {
        p += mark;
      } else if (is_sentence_mark(static_cast<unsigned char>(p.back()))) {
      } else if (p.back() == ',' || p.back() == ':' || p.back() == ';') {
        p.back() = mark;
      } else {
        p += mark;
      }
    }
  }
  // Hands the capital on when its word was dropped: "Um, so we" becomes "So we".
  if (upper_start && !kept.empty()) kept.front() = upper_first_letter(kept.front());
  std::string joined = uni::join(uni::split_tokens(uni::join(kept)));
  std::string out = normalize_standalone_i(joined);
  return has_substantive_content(out) ? out : std::string();
}

// ------------------------------------------------------ whole dictation ---

// Pass 1: hesitations, the filler "like", repeated words, phrases and tails.
std::vector<std::size_t> drop_disfluencies(const std::vector<std::string_view>& tokens,
                                           std::vector<std::string>& form) {
  // form is filled for every token, the dropped ones too, so it is indexed like tokens and not
  // like the returned list.
  const std::size_t n = tokens.size();
  form.assign(n, std::string());
  std::vector<std::size_t> form_hash(n);
  for (std::size_t i = 0; i < n; ++i) {
    form[i] = comparison_form(tokens[i]);
    form_hash[i] = std::hash<std::string_view>{}(form[i]);
  }
  // The repetition checks compare up to 20 x 19 token pairs per token; the
  // hashes turn almost all of them into one integer compare.
  auto same = [&](std::size_t a, std::size_t b) { return form_hash[a] == form_hash[b] && form[a] == form[b]; };
  std::vector<std::size_t> kept;  // indices into tokens
  kept.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::string_view t = tokens[i];
    // Each check looks back at the last kept token, not the last spoken one. In "the um the" the
    // second "the" therefore meets the first and goes.
    const std::string_view* prev = kept.empty() ? nullptr : &tokens[kept.back()];
    const std::size_t r = n - i;
    if (is_hesitation_sound(t, form[i], prev)) {
      ++i;
      continue;
    }
    if (form[i] == "like") {
      static const std::string kEmpty;
      const std::string& prev_form = kept.empty() ? kEmpty : form[kept.back()];
      const std::string& next_form = i + 1 < n ? form[i + 1] : kEmpty;
      if (drop_filler_like(t, prev, prev_form, next_form)) {
        ++i;
        continue;
      }
    }
    // The first of two equal words stays, with its own case and punctuation. The test for an empty
    // form keeps two punctuation-only tokens from counting as a repeated word.
    if (prev && !form[i].empty() && form[kept.back()] == form[i]) {
      ++i;
      continue;
    }
    const std::size_t k_len = kept.size();
    std::size_t repeated = 0;
    for (std::size_t m = 20; m >= 2; --m) {
      if (k_len < m || r < m) continue;
      bool equal = true;
      for (std::size_t k = 0; k < m && equal; ++k) equal = same(kept[k_len - m + k], i + k);
      if (equal) {
        repeated = m;
        break;
      }
    }
    if (repeated) {
      i += repeated;
      continue;
    }
    bool tail = false;
    // Looks for everything still to come as a run further back in kept, with at least one kept
    // word after that run. With "send it now please" kept and "send it" left, r = 2 and a = 3
    // match at index 0, so the dictation ends at "please". The check on k_len keeps the
    // subtraction from going below zero.
    if (r >= 2 && r <= 19) {
      for (std::size_t a = r; a <= 19 && !tail; ++a) {
        if (k_len <= a) continue;
        bool equal = true;
        for (std::size_t k = 0; k < r && equal; ++k) equal = same(kept[k_len - a - 1 + k], i + k);
        tail = equal;
      }
    }
    if (tail) break;
    kept.push_back(i);
    ++i;
  }
  return kept;
}

// Pass 2: a month with its day, and spoken numbers.
std::vector<std::string> write_dates_and_numbers(const std::vector<std::string_view>& k,
                                                 const std::vector<std::string_view>& forms) {
  // k and forms run in parallel: forms[j] has to be the comparison form of k[j].
  std::vector<std::string> e;
  e.reserve(k.size());
  std::size_t j = 0;
  const std::span<const std::string_view> all(forms);
  while (j < k.size()) {
    if (j + 1 < k.size()) {
      // The month is rewritten only together with a day, so "may" and "march" as ordinary words
      // keep their spoken form.
      if (const Month* month = month_for(forms[j])) {
        if (const int day = ordinal_day(forms[j + 1])) {
          e.emplace_back(month->written);
          e.push_back(std::to_string(day));
          j += 2;
          continue;
        }
        // Handles a day spoken as a plain number: "may twenty five" gives "May" and "25". A value
        // past 31 is no day, so "march two hundred" falls through, copies "march" and writes 200
        // on the next round.
        if (auto num = parse_number_forms(all.subspan(j + 1)); num && num->value >= 1 && num->value <= 31) {
          e.emplace_back(month->written);
          e.push_back(std::to_string(num->value));
          j += 1 + num->tokens_consumed;
          continue;
        }
      }
    }
    if (auto num = parse_number_forms(all.subspan(j))) {
      e.push_back(std::to_string(num->value));
      j += num->tokens_consumed;
      continue;
    }
    // A token that is part of no date or number is copied as spoken, with its case and
    // punctuation.
    e.emplace_back(k[j]);
    ++j;
  }
  return e;
}

// Pass 4: sentence capitals and the closing mark.
std::string capitalize_sentences(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool sentence_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next(text, i);
    if (sentence_start && is_letter(c)) {
      uni::append_upper(out, c);
      sentence_start = false;
      continue;
    }
    out.append(text, at, i - at);
    // An opening quote or bracket keeps the sentence start open for the
    // letter behind it; a digit closes it ("3.5 percent." stays).
    if (sentence_start && !uni::is_numeric(c) && !is_sentence_mark(c)) continue;
    if (is_sentence_mark(c)) {
      // "notes.txt" and "3.5" are not sentence ends.
      std::size_t j = i;
      // A mark ends the sentence only before white space or at the end of the text. The end is
      // tested first so that next is not asked to read past it.
      sentence_start = i == text.size() || uni::is_white_space(next(text, j));
    } else if (!uni::is_white_space(c)) {
      sentence_start = false;
    }
  }
  std::string result(uni::trim(out));
  // The check for an empty result comes first because there is then no last character to look at.
  if (!result.empty() && !is_sentence_mark(uni::last(result))) result += '.';
  return result;
}

}  // namespace

// Splits into tokens and joins them again with one space each, so the original spacing is not
// preserved.
std::string normalize_standalone_i(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (auto tok : uni::split_tokens(text)) {
    if (!first) out += ' ';
    first = false;
    out += capitalize_pronoun_i_token(tok);
  }
  return out;
}

// ----------------------------------------------------------------- shared ---

bool is_letter(char32_t c) {
  // ASCII takes the short path. U+00AA is the first alphabetic character above ASCII, so the range
  // below it needs no table lookup.
  if (c < 0x80) return uni::is_ascii_letter(c);
  return c >= 0xAA && uni::is_alphabetic(c);
}

std::string upper_first_letter(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  // Skips whatever stands before the first letter, digits included: "3 apples" becomes "3 Apples".
  // Text without a letter comes back unchanged.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next(text, i);
    if (is_letter(c)) {
      out.append(text, 0, at);
      uni::append_upper(out, c);
      out.append(text, i);
      return out;
    }
  }
  return std::string(text);
}

std::string upper_sentence_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next(text, i);
    if (is_letter(c)) {
      std::string out;
      out.reserve(text.size() + 2);
      out.append(text, 0, at);
      uni::append_upper(out, c);
      out.append(text, i);
      return out;
    }
    // This is the difference from upper_first_letter: a digit already opens the sentence, so "3
    // apples" stays as it is.
    if (uni::is_numeric(c)) break;
  }
  return std::string(text);
}

std::string capitalize_pronoun_i_token(std::string_view token) {
  // Byte offsets of the first and last letter; first_end is the offset just behind the first one.
  std::size_t first = std::string_view::npos, first_end = 0, last = std::string_view::npos;
  for (std::size_t i = 0; i < token.size();) {
    const std::size_t at = i;
    if (is_letter(next(token, i))) {
      if (first == std::string_view::npos) {
        first = at;
        first_end = i;
      }
      last = at;
    }
  }
  if (first == std::string_view::npos) return std::string(token);
  const char f = token[first];
  if (f != 'i' && f != 'I') return std::string(token);
  bool upper = false;
  // One letter in the whole token means the pronoun, even in "(i),". With more letters an
  // apostrophe must follow directly, so "i'm" changes while "it" and "i.e." do not.
  if (first == last) {
    upper = true;
  } else if (first_end < token.size()) {
    std::size_t j = first_end;
    const char32_t after = next(token, j);
    upper = after == '\'' || after == 0x2019;
  }
  if (!upper) return std::string(token);
  std::string out(token);
  // Both spellings are a single byte, so the letter can be replaced in place.
  out[first] = 'I';
  return out;
}

bool is_english_language(std::string_view code) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // Accepts "en" alone or before a hyphen in any case, such as "EN-us"; "eng" and "en_US" are
  // refused.
  if (code.size() < 2 || lower(code[0]) != 'e' || lower(code[1]) != 'n') return false;
  return code.size() == 2 || code[2] == '-';
}

// Takes raw tokens, so case and outer punctuation do not matter: "Twenty five," reads as 25 with
// two tokens used.
std::optional<SpokenNumber> parse_conservative_number(std::span<const std::string_view> tokens) {
  // Forms are taken lazily: the reader usually stops at the first token.
  return parse_number(tokens.size(), [&](std::size_t k) { return comparison_form(tokens[k]); });
}

// Non-speech markers go in every mode. After that the text is returned as joined, sent through the
// short live pass, or taken through the four passes for a whole dictation.
std::string cleanup_with_capitalization(std::string_view text, bool cleanup_enabled, bool english,
                                        bool live) {
  text = uni::trim(text);
  if (text.empty()) return {};
  // Runs on the whole text because a tag such as "[blank audio]" would be cut apart by the token
  // split. The string has to live to the end of the function, as the token views below point into
  // it.
  const std::string unmarked = strip_bracketed_markers(text);
  const std::string_view trimmed = uni::trim(unmarked);
  if (trimmed.empty()) return {};

  std::vector<std::string_view> tokens = uni::split_tokens(trimmed);
  std::vector<MarkerKind> kinds(tokens.size());
  bool only_markers = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    kinds[i] = classify_marker(tokens[i]);
    if (kinds[i] == MarkerKind::None) only_markers = false;
  }
  // All tokens must be classified before a bare word can be judged: "music" alone gives nothing,
  // but "the music stopped" keeps it. Past this line at least one token is real speech, which
  // live_pass relies on for its first token.
  if (only_markers) return {};
  std::vector<std::string_view> speech;
  speech.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (kinds[i] != MarkerKind::Tag) speech.push_back(tokens[i]);
  }
  tokens = std::move(speech);

  // With cleanup off or another language the wording, case and numbers stay as they were; only the
  // tags are gone.
  if (!cleanup_enabled || !english) {
    std::string joined = uni::join(tokens);
    return has_substantive_content(joined) ? joined : std::string();
  }
  if (live) return live_pass(tokens);

  std::vector<std::string> forms;
  // Hesitations have to go before numbers are read: "twenty um five" becomes "twenty five" here
  // and 25 in the next pass.
  const std::vector<std::size_t> kept_at = drop_disfluencies(tokens, forms);
  // Both lists hold views, into unmarked and forms, so neither string store may change before the
  // next pass has finished.
  std::vector<std::string_view> kept, kept_forms;
  kept.reserve(kept_at.size());
  kept_forms.reserve(kept_at.size());
  for (auto k : kept_at) {
    kept.push_back(tokens[k]);
    kept_forms.push_back(forms[k]);
  }
  const std::vector<std::string> written = write_dates_and_numbers(kept, kept_forms);
  // This is pass 3, the pronoun "I". It and the capitals work on the joined text, after the pass
  // that needs separate tokens and their forms.
  const std::string joined = normalize_standalone_i(uni::join(written));
  std::string out = capitalize_sentences(joined);
  return has_substantive_content(out) ? out : std::string();
}

std::string cleanup_transcript(std::string_view text, bool cleanup_enabled, bool english) {
  return cleanup_with_capitalization(text, cleanup_enabled, english, false);
}

std::string cleanup_live_transcript(std::string_view text, bool cleanup_enabled, bool english) {
  // A live text keeps its repeated words and spoken numbers and gets no closing mark of its own.
  return cleanup_with_capitalization(text, cleanup_enabled, english, true);
}

}  // namespace quor::text
