#pragma once
// UTF-8 walking and the few Unicode properties the text stages ask about.
// Internal to the text library: the stages copy untouched input byte for
// byte, so the walkers hand out byte offsets rather than decoded strings.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quor::text::uni {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point that starts at s[i] and moves i past it. A byte that
// does not start a well-formed sequence decodes as U+FFFD and advances one byte,
// so callers that copy s[start, i) keep the original bytes.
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

bool is_white_space_slow(char32_t c);
bool is_alphabetic_slow(char32_t c);
bool is_numeric_slow(char32_t c);  // any Numeric_Type other than None
bool is_uppercase_slow(char32_t c);
bool is_lowercase_slow(char32_t c);
inline bool is_white_space(char32_t c) {
  return c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0D)) : is_white_space_slow(c);
}
inline bool is_alphabetic(char32_t c) {
  return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : is_alphabetic_slow(c);
}
inline bool is_numeric(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : is_numeric_slow(c); }
inline bool is_uppercase(char32_t c) { return c < 0x80 ? (c >= 'A' && c <= 'Z') : is_uppercase_slow(c); }
inline bool is_lowercase(char32_t c) { return c < 0x80 ? (c >= 'a' && c <= 'z') : is_lowercase_slow(c); }
// The 32 ASCII punctuation code points 33-47, 58-64, 91-96, 123-126.
inline bool is_ascii_punct(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Full (possibly multi-character) case mappings of one code point, root locale.
void append_upper(std::string& out, char32_t c);
void append_lower(std::string& out, char32_t c);
// Full lower-case mapping of a whole text (context rules such as final sigma apply).
std::string to_lower(std::string_view s);

// Trims White_Space from both ends / one end.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_start(std::string_view s);
// Maximal runs of non-White_Space characters.
std::vector<std::string_view> split_tokens(std::string_view s);
template <typename Seq>
std::string join(const Seq& parts, std::string_view sep = " ") {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace quor::text::uni
