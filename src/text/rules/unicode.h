#pragma once
// The few Unicode properties the text stages ask about, beside the shared
// UTF-8 walkers. Internal to the text library.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/utf8.h"

namespace quor::text::uni {

using utf8::append;
using utf8::first;
using utf8::is_white_space;
using utf8::kReplacement;
using utf8::last;
using utf8::next;
using utf8::next_multibyte;
using utf8::prev;
using utf8::trim;
using utf8::trim_end;
using utf8::trim_start;

bool is_alphabetic_slow(char32_t c);
bool is_numeric_slow(char32_t c);  // any Numeric_Type other than None
bool is_uppercase_slow(char32_t c);
bool is_lowercase_slow(char32_t c);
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
