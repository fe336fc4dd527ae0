// Word-level fix counting for the history entry.
#include <algorithm>

#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

bool is_alnum(char32_t c) {
  if (c < 0x80) return uni::is_ascii_letter(c) || uni::is_ascii_digit(c);
  return c >= 0xAA && (uni::is_alphabetic(c) || uni::is_numeric(c));
}

}  // namespace

// Strips everything but letters and digits from both ends and lower-cases the rest. Inner marks
// stay, so "Don't," gives "don't"; a token of marks alone gives an empty string.
std::string fixes::normalize_token(std::string_view word) {
  std::size_t b = 0;
  while (b < word.size()) {
    std::size_t j = b;
    if (is_alnum(uni::next(word, j))) break;
    b = j;
  }
  std::size_t e = word.size();
  while (e > b) {
    std::size_t j = e;
    if (is_alnum(uni::prev(word, j))) break;
    e = j;
  }
  return uni::to_lower(word.substr(b, e - b));
}

// Counts the fewest words inserted, deleted or replaced to turn raw into processed. Words are
// compared in normalized form, so "hello world" against "Hello, World." counts 0. If one side is
// empty, each word of the other counts.
std::uint32_t count_fixes(std::string_view raw, std::string_view processed) {
  const auto a = uni::split_tokens(raw);
  const auto b = uni::split_tokens(processed);
  const std::size_t m = a.size(), n = b.size();
  if (m == 0) return static_cast<std::uint32_t>(n);
  if (n == 0) return static_cast<std::uint32_t>(m);
  std::vector<std::string> ka(m), kb(n);
  for (std::size_t i = 0; i < m; ++i) ka[i] = fixes::normalize_token(a[i]);
  for (std::size_t j = 0; j < n; ++j) kb[j] = fixes::normalize_token(b[j]);
  std::vector<std::uint32_t> prev(n + 1), cur(n + 1);
  for (std::size_t j = 0; j <= n; ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= m; ++i) {
    cur[0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t replace = prev[j] + (ka[i - 1] == kb[j] ? 0 : 1);
      cur[j + 1] = std::min({prev[j + 1] + 1, cur[j] + 1, replace});
    }
    // After the swap prev holds the row just finished, which is why the result is read from prev
    // and not from cur.
    std::swap(prev, cur);
  }
  return prev[n];
}

}  // namespace quor::text
