// Spacing between pasted text and the text around the caret.
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

bool is_alnum(char32_t c) { return uni::is_alphabetic(c) || uni::is_numeric(c); }

// Characters before which pasted text may need a space. Dashes stand in both this list and the one
// in is_word_end, while the straight quote is only here.
bool is_word_start(char32_t c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case 0x22: case 0x28: case 0x5B: case 0x7B: case 0xAB: case 0x2018: case 0x201C: case 0x201E:
    case 0x2013: case 0x2014:
      return true;
    default:
      return false;
  }
}

bool is_word_end(char32_t c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case 0x21: case 0x29: case 0x2C: case 0x2E: case 0x3A: case 0x3B: case 0x3F: case 0x5D: case 0x7D:
    case 0xBB: case 0x2019: case 0x201D: case 0x2013: case 0x2014: case 0x2026:
      return true;
    default:
      return false;
  }
}

// '3.' before '5' or '12:' before '30' continues a number.
bool is_number_continuation(std::string_view text, char32_t last, char32_t after_first) {
  if (last != ',' && last != '.' && last != ':') return false;
  if (!uni::is_ascii_digit(after_first)) return false;
  std::size_t i = text.size();
  // Steps back over the mark, then looks for the nearest character that is not white space. The
  // caller passes the last character of text as last, so text is not empty here.
  uni::prev(text, i);  // the mark itself
  while (i > 0) {
    const char32_t c = uni::prev(text, i);
    if (uni::is_white_space(c)) continue;
    return uni::is_ascii_digit(c);
  }
  return false;
}

// Byte offsets of the extended grapheme cluster boundaries of a text.
std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  // The result starts with 0 and ends with the text size, so a text that is not empty has size() -
  // 1 clusters, and an empty one gives just {0}.
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU reports an error here, the lines after the loop still add both ends, and the whole text
  // counts as one cluster.
  if (U_SUCCESS(status)) {
    it->setText(ut, status);
    // With a UTF-8 UText the iterator reports byte offsets, so they can be used in substr
    // directly.
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
      out.push_back(static_cast<std::size_t>(b));
    }
  }
  utext_close(ut);
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

bool is_no_space_prefix(char32_t c, std::string_view language_code) {
  switch (c) {
    case 0x21: case 0x22: case 0x27: case 0x29: case 0x2C: case 0x2E: case 0x3A: case 0x3B: case 0x3F:
    case 0x5D: case 0x7D: case 0xBB:
      return true;
    case 0x2019: case 0x201D:
      return true;
    case 0x201C:
      // Czech closes a quotation with the high “ („ahoj“).
      return language_family_from_code(language_code) == LanguageFamily::Czech;
    default:
      return false;
  }
}

bool is_opening_delimiter_context(std::string_view before_text, char32_t last) {
  switch (last) {
    case 0x28: case 0x5B: case 0x7B: case 0xAB: case 0x2018: case 0x201C: case 0x201E:
      return true;
    // A straight quote looks the same on both sides, so the count decides. After `say "` there is
    // one quote, so it opens and no space follows; after `say "hi"` there are two, and the pasted
    // text gets its space.
    case 0x22: {
      std::size_t quotes = 0;
      for (char c : before_text) quotes += c == '"';
      return quotes % 2 == 1;
    }
    default:
      return false;
  }
}

// Adds at most one space on each side of the pasted text, and leaves the text itself alone. A side
// with no surrounding text gets none.
std::string apply_insertion_context(std::string_view text, const std::optional<InsertionContext>& context,
                                    std::string_view language_code) {
  if (!context || text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  const std::string_view before = context->before_text;
  const std::string_view after = context->after_text;
  const char32_t first = uni::first(text);
  if (!before.empty()) {
    const char32_t before_last = uni::last(before);
    // The opening-delimiter test sees the whole text before the caret, because a straight quote
    // can only be judged by counting.
    if (!uni::is_white_space(first) && !uni::is_white_space(before_last) &&
        !is_opening_delimiter_context(before, before_last) && !is_no_space_prefix(first, language_code)) {
      out += ' ';
    }
  }
  out += text;
  if (!after.empty()) {
    const char32_t last = uni::last(text);
    const char32_t after_first = uni::first(after);
    // This side needs both a word end and a word start, so nothing goes between "foo" and a
    // following comma. "3." before "5" also stays tight, as it continues a number.
    if (!uni::is_white_space(last) && !is_number_continuation(text, last, after_first) &&
        is_word_start(after_first) && is_word_end(last)) {
      out += ' ';
    }
  }
  return out;
}

// Keeps the last n grapheme clusters, so an accent or a joined emoji is not cut in half. With n =
// 0 the result is empty.
std::string trim_left_context(std::string_view text, std::size_t n) {
  const auto b = grapheme_boundaries(text);
  const std::size_t clusters = b.size() - 1;
  if (clusters <= n) return std::string(text);
  return std::string(text.substr(b[clusters - n]));
}

// Keeps the first n clusters; b[n] is the byte offset at which cluster n begins.
std::string trim_right_context(std::string_view text, std::size_t n) {
  const auto b = grapheme_boundaries(text);
  const std::size_t clusters = b.size() - 1;
  if (clusters <= n) return std::string(text);
  return std::string(text.substr(0, b[n]));
}

}  // namespace quor::text
