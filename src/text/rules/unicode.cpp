/*
 * Answers Unicode property questions, maps case and splits text into tokens, on top of the shared
 * UTF-8 walkers. The property functions serve code points from 0x80 up, because the inline
 * wrappers in the header settle ASCII themselves. Mapping a single code point goes through a small
 * UTF-16 buffer, while a whole text goes through icu::UnicodeString so that neighbouring letters
 * can affect the result.
 */
#include "text/rules/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace quor::text::uni {

bool is_alphabetic_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric_slow(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_uppercase_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

namespace {

template <typename Fn>
void append_mapped(std::string& out, char32_t c, Fn fn) {
  UChar src[2];
  int32_t src_len = 0;
  UBool err_flag = false;
  // ICU's string mappings take UTF-16, where a code point fills one or two units. Values above
  // 0x10FFFF set err_flag and are appended unmapped.
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), err_flag);
  if (err_flag) {
    append(out, c);
    return;
  }
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append(out, c);
    return;
  }
  // One code point may come back as several: U+00DF upper-cased gives "SS", so n is 2 and the loop
  // appends twice.
  for (int32_t k = 0; k < n;) {
    UChar32 cp;
    U16_NEXT(dst, k, n, cp);
    append(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
    return;
  }
  append_mapped(out, c, u_strToUpper);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return;
  }
  append_mapped(out, c, u_strToLower);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.reserve(s.size());
    for (char ch : s) out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// The tokens are views into s, so the caller must keep its bytes alive. For " ab c", start becomes
// 1, the space at 3 closes [1, 3), and "c" is pushed after the loop.
std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size() / 6 + 1);
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    bool ws;
    if (b < 0x80) {
      ws = b == ' ' || (b >= 0x09 && b <= 0x0D);
      ++i;
    } else {
      ws = is_white_space(next_multibyte(s, i));
    }
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace quor::text::uni
