#pragma once
// UTF-8 walking and Unicode white space, shared by every place that reads
// text from users, pages, links or files. Walkers hand out byte offsets so a
// caller can copy untouched input byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace quor::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at s[i] and moves i past it. A byte that
// does not start a well-formed sequence (overlong forms, surrogates and values
// past U+10FFFF included) decodes as U+FFFD and advances one byte.
char32_t next_multibyte(std::string_view s, std::size_t& i);
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_multibyte(s, i);
}
// Decodes the code point that ends at s[i - 1] and moves i to its start.
char32_t prev(std::string_view s, std::size_t& i);
// First / last code point (0 for an empty text).
char32_t first(std::string_view s);
char32_t last(std::string_view s);

void append(std::string& out, char32_t c);

// Code points in the text, as the walker reads them: a byte that does not
// start a well-formed sequence counts as the one U+FFFD it decodes to.
std::size_t length(std::string_view s);

bool valid(std::string_view s);
// The text with every byte that does not start a well-formed sequence
// replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid(std::string_view s);

// The White_Space property (Unicode 15): ASCII blanks and controls, NEL,
// no-break spaces, U+1680, U+2000..U+200A, line/paragraph separators,
// narrow no-break space, medium mathematical space, ideographic space.
constexpr bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims White_Space from both ends / one end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when the text holds nothing but White_Space (an empty text included).
bool blank(std::string_view s);

}  // namespace quor::utf8
