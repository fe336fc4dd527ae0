// The "local standard" post-processing pass and its per-language rules.
#include <array>

#include <spdlog/spdlog.h>

#include "text/rules/text.h"
#include "text/rules/text_internal.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct CzechWord {
  std::string_view plain;
  std::string_view written;
};
// The lookup is an exact match, so the capitalized form of each word needs its own entry.
constexpr std::array<CzechWord, 12> kCzechWords{{
    {"veta", "věta"},       {"Veta", "Věta"},       {"zitra", "zítra"},     {"Zitra", "Zítra"},
    {"dekuji", "děkuji"},   {"Dekuji", "Děkuji"},   {"prosim", "prosím"},   {"Prosim", "Prosím"},
    {"priste", "příště"},   {"Priste", "Příště"},   {"schuzka", "schůzka"}, {"Schuzka", "Schůzka"},
}};
// Entries must be in lower case, because the text is lower-cased before it is compared with them.
// The same holds for kCzechQuestions.
constexpr std::array<std::string_view, 6> kCzechGreetings{"ahoj", "čau", "čus", "cus", "nazdar", "zdravím"};
constexpr std::array<std::string_view, 3> kCzechQuestions{"jak se máš", "jak se máte", "jak se mas"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  for (auto e : table) {
    if (e == s) return true;
  }
  return false;
}

}  // namespace

// Maps the stored setting to a mode after trimming and ASCII lower-casing, so " Auto " gives
// SecureCloud. A missing value turns the pass off silently, an unknown one with a warning.
PostProcessMode post_process_mode_from_store_value(std::optional<std::string_view> value) {
  if (!value) return PostProcessMode::Off;
  const std::string mode = ascii_lower(uni::trim(*value));
  if (mode == "off") return PostProcessMode::Off;
  if (mode == "local_standard" || mode == "standard") return PostProcessMode::LocalStandard;
  if (mode == "secure_cloud" || mode == "auto") return PostProcessMode::SecureCloud;
  spdlog::warn("[post-process] unknown post-process mode mode={}", mode);
  return PostProcessMode::Off;
}

// Reads the first two letters and accepts only the end of the code or a hyphen after them. "en-US"
// and "EN" are English, while "eng" and "en_US" give no family.
std::optional<LanguageFamily> language_family_from_code(std::string_view code) {
  if (code.size() < 2) return std::nullopt;
  if (code.size() > 2 && code[2] != '-') return std::nullopt;
  const std::string base = ascii_lower(code.substr(0, 2));
  if (base == "en") return LanguageFamily::English;
  if (base == "cs") return LanguageFamily::Czech;
  if (base == "ru") return LanguageFamily::Russian;
  return std::nullopt;
}

// ------------------------------------------------------------ rule sets ---

std::string EnglishRules::normalize_word(std::string_view word) const { return std::string(word); }
void EnglishRules::after_words(std::vector<std::string>&) const {}
std::string EnglishRules::after_join(std::string text) const { return normalize_standalone_i(text); }
std::string_view EnglishRules::terminal_punctuation(std::string_view) const { return "."; }

// Looks the word up without its closing marks and then puts them back, so "zitra," becomes
// "zítra,".
std::string CzechRules::normalize_word(std::string_view word) const {
  std::size_t end = word.size();
  while (end > 0 && std::string_view("!,.:;?").find(word[end - 1]) != std::string_view::npos) --end;
  // A token made only of these marks has no core to look up.
  if (end == 0) return std::string(word);
  const std::string_view core = word.substr(0, end);
  for (const auto& w : kCzechWords) {
    if (w.plain == core) return std::string(w.written) + std::string(word.substr(end));
  }
  return std::string(word);
}

// Sets a comma after an opening greeting once the sentence has three words or more: "ahoj jak se
// máš" becomes "ahoj, jak se máš". A greeting that already carries a mark does not match the table
// and stays as it is.
void CzechRules::after_words(std::vector<std::string>& words) const {
  if (words.size() < 3) return;
  std::string& first = words.front();
  if (in(kCzechGreetings, uni::to_lower(first)) && (first.empty() || first.back() != ',')) first += ',';
}

std::string CzechRules::after_join(std::string text) const { return text; }

// Returns a question mark for a known question, alone or after a greeting and ", ". It counts on
// after_words having run first, since that step adds the comma. "Ahoj, jak se máš" gets "?", while
// other sentences get a full stop.
std::string_view CzechRules::terminal_punctuation(std::string_view sentence) const {
  const std::string lower = uni::to_lower(sentence);
  const std::string_view s = uni::trim(lower);
  if (in(kCzechQuestions, s)) return "?";
  for (auto greeting : kCzechGreetings) {
    // The size test comes first, so the cuts after the greeting and its two separator bytes stay
    // within s.
    if (s.size() > greeting.size() + 2 && s.substr(0, greeting.size()) == greeting &&
        s.substr(greeting.size(), 2) == ", " && in(kCzechQuestions, s.substr(greeting.size() + 2))) {
      return "?";
    }
  }
  return ".";
}

std::string RussianRules::normalize_word(std::string_view word) const { return std::string(word); }
void RussianRules::after_words(std::vector<std::string>&) const {}
std::string RussianRules::after_join(std::string text) const { return text; }
std::string_view RussianRules::terminal_punctuation(std::string_view) const { return "."; }

const LocalStandardRules& rules_for(LanguageFamily family) {
  // The rule sets are built once and live until the program ends, so callers may keep the returned
  // reference.
  static const EnglishRules english;
  static const CzechRules czech;
  static const RussianRules russian;
  switch (family) {
    case LanguageFamily::English: return english;
    case LanguageFamily::Czech: return czech;
    case LanguageFamily::Russian: return russian;
  }
  return english;
}

// ------------------------------------------------------------- the pass ---

std::string normalize_inline_punctuation_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = uni::next(text, i);
    if (uni::is_white_space(c)) {
      // A run of white space becomes one space, and leading white space is dropped.
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c == ',' || c == ':' || c == ';') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      // Read after the spaces before the mark are gone, so it is the last byte of the word itself.
      const char before = out.empty() ? '\0' : out.back();
      out += static_cast<char>(c);
      if (i < text.size()) {
        std::size_t j = i;
        const char32_t following = uni::next(text, j);
        // A comma or colon between two digits gets no space, so "3,5" and "12:30" stay whole,
        // while "foo ,bar" becomes "foo, bar". A semicolon does not count as part of a number.
        const bool number = c != ';' && uni::is_ascii_digit(static_cast<unsigned char>(before)) &&
                            uni::is_ascii_digit(following);
        if (!uni::is_white_space(following) && !uni::is_ascii_punct(following) && !number) out += ' ';
      }
      continue;
    }
    out.append(text, at, i - at);
  }
  return std::string(uni::trim(out));
}

// Takes one sentence with or without its end mark and returns it cleaned, capitalized and closed.
// The order matters: after_words works on the separate words, after_join on the joined text, and
// the end mark is chosen from the finished text.
std::string format_sentence(std::string_view sentence, const LocalStandardRules& rules) {
  std::string_view body = uni::trim(sentence);
  if (body.empty()) return {};
  char own_mark = 0;
  // The last byte of a multi-byte UTF-8 character is 0x80 or above, so it cannot be mistaken for
  // one of these marks.
  if (is_sentence_mark(static_cast<unsigned char>(body.back()))) {
    own_mark = body.back();
    // Only the last mark is taken off. "wait..." keeps two dots in the body and gets the third
    // back at the end.
    body = uni::trim(body.substr(0, body.size() - 1));
  }
  // A sentence that was only a mark gives an empty result, which local_standard_pass leaves out.
  if (body.empty()) return {};
  std::vector<std::string> words;
  for (auto tok : uni::split_tokens(body)) words.push_back(rules.normalize_word(tok));
  rules.after_words(words);
  std::string text = normalize_inline_punctuation_spacing(uni::join(words));
  // Leading quotes, brackets and symbols are skipped to the first letter or
  // digit; only a letter gets a capital ("3.5 percent" stays).
  text = upper_sentence_start(text);
  text = rules.after_join(std::move(text));
  // The speaker's own mark wins; the language rules choose one only when there was none.
  if (own_mark) {
    text += own_mark;
  } else {
    text += rules.terminal_punctuation(text);
  }
  return text;
}

std::string local_standard_pass(std::string_view text, const LocalStandardRules& rules, bool live) {
  const std::vector<std::string_view> tokens = uni::split_tokens(text);
  // Live text may be unfinished, so it is not split into sentences and gets no capital, no end
  // mark and no after_words step.
  if (live) {
    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (auto tok : tokens) words.push_back(rules.normalize_word(tok));
    return rules.after_join(normalize_inline_punctuation_spacing(uni::join(words)));
  }
  // The sentence views below point into this string, so it must outlive them.
  const std::string joined = uni::join(tokens);
  const std::string_view all = uni::trim(joined);
  if (all.empty()) return {};

  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < all.size()) {
    const char32_t c = uni::next(all, i);
    if (!is_sentence_mark(c)) continue;
    if (i == all.size()) {
      sentences.push_back(uni::trim_end(all.substr(start, i - start)));
      start = i;
      break;
    }
    std::size_t j = i;
    const char32_t following = uni::next(all, j);
    // White space after a mark ends the sentence. A full stop with none after it does not, which
    // keeps "3.5" in one piece.
    if (uni::is_white_space(following)) {
      sentences.push_back(uni::trim_end(all.substr(start, i - start)));
      while (i < all.size()) {
        std::size_t k = i;
        if (!uni::is_white_space(uni::next(all, k))) break;
        i = k;
      }
      // "!" and "?" end a sentence even without a space, so "what?yes" comes out of the English
      // rules as "What? Yes."
      start = i;
    } else if (c == '!' || c == '?') {
      sentences.push_back(all.substr(start, i - start));
      start = i;
    }
  }
  // Text after the last end mark is a sentence too; format_sentence will add its closing mark.
  if (start < all.size()) {
    const std::string_view rest = uni::trim(all.substr(start));
    if (!rest.empty()) sentences.push_back(rest);
  }
  if (sentences.empty()) sentences.push_back(all);

  std::string out;
  out.reserve(all.size() + 8);
  for (auto s : sentences) {
    std::string formatted = format_sentence(s, rules);
    // Skipped before the separator is added, so an empty result leaves no double space.
    if (formatted.empty()) continue;
    if (!out.empty()) out += ' ';
    out += formatted;
  }
  return out;
}

}  // namespace quor::text
