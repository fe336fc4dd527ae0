/*
 * Walks UTF-8 text by byte offset in both directions, encodes code points, and builds trimming,
 * token splitting and case mapping on those steps. next_multibyte is the strict decoder beneath
 * the forward walk, and prev finds a candidate start and lets next confirm it. A malformed byte
 * counts as one replacement character of length one, so the walks keep moving and offsets stay
 * usable for slicing the original text. ICU supplies the property data and the case mappings
 * beyond ASCII.
 */
#include "text/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace quor::text::uni {

// Requires i < s.size() and a byte of 0x80 or more at i, since next handles ASCII before calling.
// An ASCII byte would fall into the last branch below and decode as U+FFFD.
char32_t next_multibyte(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upward would exceed U+10FFFF, so they
  // are refused along with stray continuation bytes. For E2 82 AC, cp starts at 0x02, becomes 0x82
  // and ends as 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence gets its own turn: E2
      // 41 decodes as U+FFFD, then 'A'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms the lead byte lets through, such as E0 80 80, which yields 0. The
  // other tests refuse ED A0 80, a surrogate, and F4 90 80 80, which yields 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Requires i > 0, because the first step reads the byte before i.
char32_t prev(std::string_view s, std::size_t& i) {
  // Step back over at most three continuation bytes, then check that the
  // sequence found really ends at i; otherwise the last byte stands alone.
  std::size_t start = i - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t j = start;
  char32_t c = next(s, j);
  // With E2 82 AC 80 and i at 4, start goes back to 0 but decoding ends at 3, so the stray 80 is
  // returned alone as U+FFFD and i becomes 3. The next call then finds U+20AC whole.
  if (j == i) {
    i = start;
    return c;
  }
  --i;
  return static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char32_t>(s[i]) : kReplacement;
}

char32_t first(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = 0;
  return next(s, i);
}

char32_t last(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t i = s.size();
  return prev(s, i);
}

// The value is not checked, so callers must pass a valid code point. U+20AC takes the three-byte
// branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric_slow(char32_t c) {
  // Wider than decimal digits: U+00BD, the one-half sign, counts as numeric too.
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
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), err_flag);
  if (err_flag) {
    append(out, c);
    return;
  }
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = fn(dst, 8, src, src_len, "", &status);
  // On failure, or when the mapping needs more than the eight units of dst, the code point goes
  // out unmapped rather than cut short.
  if (U_FAILURE(status) || n > 8) {
    append(out, c);
    return;
  }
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
  // The root locale keeps the result independent of the user's language settings, so Turkish rules
  // for dotted and dotless i do not apply.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // j runs ahead and i follows only once the character proves to be white space, so i ends on
    // the first character to keep.
    std::size_t j = i;
    if (!is_white_space(next(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0) {
    std::size_t j = i;
    // Stepping with prev keeps the cut on a character boundary, also after multi-byte spaces such
    // as U+3000.
    if (!is_white_space(prev(s, j))) break;
    i = j;
  }
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size() / 6 + 1);
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // Decoding moves i past the character, so its start is saved first; a token ends at this
    // offset, before the white space.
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
