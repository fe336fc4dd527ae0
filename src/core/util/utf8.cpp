/*
 * Walks UTF-8 text one code point at a time, forwards with next() and backwards with prev();
 * length, validation, repair and trimming are loops over these two. Each walker moves the caller's
 * byte offset by at least one byte, so the loops end on malformed input too. next() needs i below
 * the size and prev() needs i above 0, because neither checks.
 */
#include "core/util/utf8.h"

namespace quor::utf8 {

char32_t next_multibyte(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they fall to
  // the last branch with stray continuation bytes.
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
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 would decode to 0 and fails the minimum of 0x800; ED A0 80 gives the surrogate
  // 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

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
  // For "a" followed by a stray 0x80, the walk back lands on "a", which ends at 1 and not at 2, so
  // the 0x80 is taken alone.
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

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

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

namespace {
// A real U+FFFD in the input decodes like a bad byte; tell them apart by length.
bool bad_at(std::string_view s, std::size_t at, std::size_t after, char32_t c) {
  return c == kReplacement && after - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80;
}
}  // namespace

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next(s, i);
    if (bad_at(s, at, i, c)) return false;
  }
  return true;
}

std::string to_valid(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // A replaced byte grows from one byte to three, hence the spare room; more bad bytes just make
  // the string grow.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next(s, i);
    if (bad_at(s, at, i, c))
      append(out, kReplacement);
    else
      out.append(s.substr(at, i - at));
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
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
    if (!is_white_space(prev(s, j))) break;
    i = j;
  }
  return s.substr(0, i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace quor::utf8
