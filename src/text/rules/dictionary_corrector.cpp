// Restores the written shape of the user's camel-case dictionary names.
#include <algorithm>
#include <array>

#include "text/rules/text.h"
#include "text/rules/unicode.h"

namespace quor::text {

namespace {

bool is_alnum(char32_t c) { return uni::is_alphabetic(c) || uni::is_numeric(c); }
// ASCII is settled by range tests. Above it the Unicode tables are asked only from U+00C0, the
// first upper-case letter past ASCII. is_lower and is_digit start at U+00AA and U+00B2 for the
// same reason.
bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && uni::is_uppercase(c)); }
bool is_lower(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0xAA && uni::is_lowercase(c)); }
bool is_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xB2 && uni::is_numeric(c)); }

// Adds the lower-case form of one character to a key. Past ASCII the result comes back as UTF-8
// and is decoded in a loop, because lower-casing can yield more than one code point. Break offsets
// are therefore measured in key length, not in source characters.
void append_key_char(std::u32string& key, char32_t c) {
  if (c < 0x80) {
    key += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return;
  }
  std::string lower;
  uni::append_lower(lower, c);
  for (std::size_t i = 0; i < lower.size();) key += uni::next(lower, i);
}

bool is_opening_mark(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case '*': case '[': case 0x2018: case 0x201C: case 0x201E: case 0xAB:
      return true;
    default:
      return false;
  }
}

bool is_closing_mark(char32_t c) {
  switch (c) {
    case '!': case '"': case '\'': case ')': case '*': case ',': case '.': case ':': case ';': case '?':
    case ']': case 0x2019: case 0x201C: case 0x201D: case 0x2026: case 0xBB:
      return true;
    default:
      return false;
  }
}

// Line breaks are not gap characters, so words on two lines never match as one name.
bool is_gap_char(char32_t c) { return c == ' ' || c == '\t' || c == 0xA0; }

struct Candidate {
  std::size_t begin = 0;  // core byte range in the text
  std::size_t end = 0;
  std::u32string key;
  // Apostrophes are left out of the key, so this flag is what lets a window refuse words such as
  // "don't".
  bool has_apostrophe = false;
  bool starts_upper = false;
};

// A token that may take part in a match: its core (first to last alphanumeric)
// holds only alphanumerics and apostrophes, with opening marks before it and
// closing marks after it.
std::optional<Candidate> candidate_of(std::string_view text, std::size_t tok_begin, std::size_t tok_end) {
  const std::string_view tok = text.substr(tok_begin, tok_end - tok_begin);
  // core_e ends up just past the last alphanumeric. For "(foo's)," the core is bytes 1 to 6, which
  // is "foo's".
  std::size_t core_b = std::string_view::npos, core_e = 0;
  for (std::size_t i = 0; i < tok.size();) {
    const std::size_t at = i;
    if (is_alnum(uni::next(tok, i))) {
      if (core_b == std::string_view::npos) core_b = at;
      core_e = i;
    }
  }
  if (core_b == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < core_b;) {
    if (!is_opening_mark(uni::next(tok, i))) return std::nullopt;
  }
  char32_t previous = 0;
  for (std::size_t i = core_e; i < tok.size();) {
    const char32_t c = uni::next(tok, i);
    // A single colon may close a word, but a double one rejects the token, so "foo::" is left as
    // it is.
    if (!is_closing_mark(c) || (c == ':' && previous == ':')) return std::nullopt;
    previous = c;
  }
  Candidate cand;
  cand.begin = tok_begin + core_b;
  cand.end = tok_begin + core_e;
  bool first = true;
  for (std::size_t i = core_b; i < core_e;) {
    const char32_t c = uni::next(tok, i);
    if (first) cand.starts_upper = is_upper(c);
    first = false;
    if (is_alnum(c)) {
      append_key_char(cand.key, c);
    } else if (c == '\'' || c == 0x2019) {
      cand.has_apostrophe = true;
    } else {
      // Any other character inside the core, such as the dot in "foo.bar", rules out the whole
      // token.
      return std::nullopt;
    }
  }
  return cand;
}

}  // namespace

std::u32string key_chars(std::string_view text) {
  std::u32string key;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = uni::next(text, i);
    if (is_alnum(c)) append_key_char(key, c);
  }
  return key;
}

// Needs a lower-case letter directly followed by an upper-case one. "fooBar" passes, while "Foo",
// "FOOBar" and "foo Bar" do not.
bool is_camel_case(std::string_view part) {
  char32_t p = 0;
  for (std::size_t i = 0; i < part.size();) {
    const char32_t c = uni::next(part, i);
    if (p && is_lower(p) && is_upper(c)) return true;
    p = c;
  }
  return false;
}

std::size_t DictionaryCorrector::KeyHash::operator()(const std::u32string& k) const noexcept {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the code points
  for (char32_t c : k) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}

// Packs the key length and first character, six bits each, into an index below 4096. For "foobar"
// that is 6 * 64 + 38 = 422. Different keys may share a bit, so a set bit means only "maybe",
// while a clear bit proves that no term has this key.
std::size_t DictionaryCorrector::shape_bit(const std::u32string& key) {
  return ((key.size() & 63) << 6) | (key.empty() ? 0 : (key.front() & 63));
}

DictionaryCorrector::DictionaryCorrector(const std::vector<std::string>& words) {
  table_.reserve(words.size());
  std::u32string chars;
  std::u32string key;
  for (const auto& word : words) {
    if (!is_camel_case(word)) continue;  // no part can have a hump either
    // At most four parts, each only letters and digits.
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    bool clean = true;
    const std::string_view w = word;
    for (std::size_t i = 0; i < w.size() && clean;) {
      const std::size_t at = i;
      const char32_t c = uni::next(w, i);
      if (uni::is_white_space(c)) continue;
      std::size_t end = i;
      clean = is_alnum(c);
      while (end < w.size() && clean) {
        std::size_t j = end;
        const char32_t d = uni::next(w, j);
        if (uni::is_white_space(d)) break;
        clean = is_alnum(d);
        end = j;
      }
      // A fifth part drops the whole entry. Four is also the longest window that correct() tries.
      if (count == parts.size()) {
        clean = false;
        break;
      }
      parts[count++] = w.substr(at, end - at);
      i = end;
    }
    if (!clean || count == 0) continue;

    Term term;
    term.fixed_chars.reserve(word.size());
    key.clear();
    for (std::size_t p = 0; p < count; ++p) {
      // Parts are joined by one space, whatever white space the entry had. The break is the key
      // offset at which the next part starts: "fooBar Baz" gives key "foobarbaz" and word break 6.
      if (p > 0) {
        term.canonical += ' ';
        term.word_breaks.push_back(key.size());
      }
      term.canonical += parts[p];
      chars.clear();
      for (std::size_t i = 0; i < parts[p].size();) chars += uni::next(parts[p], i);
      const bool camel = is_camel_case(parts[p]);
      for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        // A hump starts at a capital after a lower-case letter or digit, or at the last capital of
        // a run when a lower-case letter follows. "myHTTPServer" gets camel breaks 2 and 6. The
        // offset is taken before the character joins the key, so it points at the capital itself.
        if (i > 0 && is_upper(c)) {
          const char32_t prev = chars[i - 1];
          if (is_lower(prev) || is_digit(prev) ||
              (is_upper(prev) && i + 1 < chars.size() && is_lower(chars[i + 1]))) {
            term.camel_breaks.push_back(key.size());
          }
        }
        // One slot for each source character. Characters of a part without a hump must appear in
        // the text exactly as written here; those of a camel-case part may differ in case.
        term.fixed_chars.push_back(camel ? std::nullopt : std::optional<char32_t>(c));
        append_key_char(key, c);
      }
    }
    if (key.size() < 4 || table_.count(key)) continue;  // an earlier (newer) word keeps its place
    // max_key_ and shapes_ must cover each key put in the table, since correct() uses both to
    // reject a window before it looks the key up.
    max_key_ = std::max(max_key_, key.size());
    shapes_.set(shape_bit(key));
    table_.emplace(key, std::move(term));
  }
}

const Term* DictionaryCorrector::find(const std::u32string& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// Splits the text at white space, keeps the tokens that can be part of a name, then walks them
// from left to right and replaces windows of one to four. Only core bytes are replaced, so the
// marks and spacing around a match stay as they were.
std::string DictionaryCorrector::correct(std::string_view text) const {
  if (table_.empty()) return std::string(text);

  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (uni::is_white_space(uni::next(text, i))) continue;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t j = end;
      if (uni::is_white_space(uni::next(text, j))) break;
      end = j;
    }
    if (auto c = candidate_of(text, at, end)) cands.push_back(std::move(*c));
    i = end;
  }

  // One window of candidates [u, u + n): the replacement, or none. The key is
  // looked up before the costlier checks, since almost every window misses.
  std::u32string key;
  auto longest_match = [&](std::size_t u, std::size_t n) -> std::optional<std::string> {
    for (std::size_t k = u; k + 1 < u + n; ++k) {
      // The gap runs from core to core, so it holds closing and opening marks as well as tokens
      // that gave no candidate. "foo, bar" and "foo - bar" are thus never joined.
      const std::string_view gap = text.substr(cands[k].end, cands[k + 1].begin - cands[k].end);
      for (std::size_t i = 0; i < gap.size();) {
        if (!is_gap_char(uni::next(gap, i))) return std::nullopt;
      }
    }
    const std::size_t w_begin = cands[u].begin;
    const std::size_t w_end = cands[u + n - 1].end;
    std::string_view body = text.substr(w_begin, w_end - w_begin);
    std::string_view possessive;
    // The possessive ending is set aside here and put back unchanged after the name. The curly
    // apostrophe takes three bytes in UTF-8, hence four with the "s". The size tests make sure
    // something is left before the ending.
    if (body.size() > 2 && body[body.size() - 2] == '\'' && (body.back() == 's' || body.back() == 'S')) {
      possessive = body.substr(body.size() - 2);
    } else if (body.size() > 4 && (body.back() == 's' || body.back() == 'S') &&
               body.substr(body.size() - 4, 3) == "\u2019") {
      possessive = body.substr(body.size() - 4);
    }
    body.remove_suffix(possessive.size());

    key.clear();
    std::array<std::size_t, 4> key_lengths{};
    std::array<std::size_t, 3> breaks{};
    for (std::size_t k = u; k < u + n; ++k) {
      const std::size_t before = key.size();
      // The stored key of the last word includes the possessive "s", so it is built again from the
      // shortened core. A further apostrophe in that core refuses the window.
      if (k + 1 == u + n && !possessive.empty()) {
        const std::string_view core =
            text.substr(cands[k].begin, cands[k].end - cands[k].begin - possessive.size());
        if (core.find('\'') != std::string_view::npos || core.find("\u2019") != std::string_view::npos) {
          return std::nullopt;
        }
        for (std::size_t i = 0; i < core.size();) {
          const char32_t c = uni::next(core, i);
          if (is_alnum(c)) append_key_char(key, c);
        }
      } else {
        if (cands[k].has_apostrophe) return std::nullopt;
        key += cands[k].key;
      }
      // breaks holds the key offset at which each word after the first begins, in the same units
      // as the break lists of a term.
      if (k > u) breaks[k - u - 1] = before;
      key_lengths[k - u] = key.size() - before;
      if (key.size() > max_key_) return std::nullopt;
    }
    if (key.size() < 4 || !shapes_.test(shape_bit(key))) return std::nullopt;
    const Term* term = find(key);
    if (!term) return std::nullopt;

    std::size_t letters = 0;
    bool all_upper = true;
    for (std::size_t i = 0; i < body.size();) {
      const char32_t c = uni::next(body, i);
      if (uni::is_alphabetic(c)) {
        ++letters;
        all_upper = all_upper && is_upper(c);
      }
    }
    // The possessive is not part of body, so "FOOBAR's" counts as capitals too. A letter without
    // case makes all_upper false.
    if (letters >= 2 && all_upper) return std::nullopt;  // text in capitals

    bool mid_sentence = false;
    {
      std::size_t i = w_begin;
      char32_t found = 0;
      while (i > 0) {
        const char32_t c = uni::prev(text, i);
        if (!is_gap_char(c)) {
          found = c;
          break;
        }
      }
      // Joining words at a hump needs a word, comma or semicolon before the window and a capital
      // on each of its words. With the term "FooBar", "open Foo Bar" becomes "open FooBar", but
      // "Foo Bar" at the start of the text stays.
      if (found && (is_alnum(found) || found == ',' || found == ';')) {
        mid_sentence = true;
        for (std::size_t k = u; k < u + n; ++k) mid_sentence = mid_sentence && cands[k].starts_upper;
      }
    }

    auto contains = [](const std::vector<std::size_t>& v, std::size_t x) {
      return std::find(v.begin(), v.end(), x) != v.end();
    };
    // Each space in the window must fall on a word break of the term or, in mid-sentence, on a
    // hump with at least two key characters on both sides.
    for (std::size_t b = 0; b + 1 < n; ++b) {
      if (contains(term->word_breaks, breaks[b])) continue;
      if (mid_sentence && contains(term->camel_breaks, breaks[b]) && key_lengths[b] >= 2 &&
          key_lengths[b + 1] >= 2) {
        continue;
      }
      return std::nullopt;
    }
    for (auto wb : term->word_breaks) {
      // The reverse check: a space of the term must be present in the text, so "foobarbaz" does
      // not become "fooBar Baz". Only the first n - 1 slots are searched, since the rest are still
      // zero.
      if (std::find(breaks.begin(), breaks.begin() + (n - 1), wb) == breaks.begin() + (n - 1)) return std::nullopt;
    }
    if (std::any_of(term->fixed_chars.begin(), term->fixed_chars.end(), [](auto& s) { return s.has_value(); })) {
      std::u32string written;
      for (std::size_t i = 0; i < body.size();) {
        const char32_t c = uni::next(body, i);
        if (is_alnum(c)) written += c;
      }
      // Equal keys can come from different numbers of characters when lower-casing expands one, so
      // the lengths must agree before the arrays are compared. With the term "fooBar Baz", "foobar
      // Baz" is accepted and "foobar baz" is not.
      if (written.size() != term->fixed_chars.size()) return std::nullopt;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (term->fixed_chars[i] && *term->fixed_chars[i] != written[i]) return std::nullopt;
      }
    }
    std::string replacement = term->canonical;
    replacement += possessive;
    return replacement;
  };

  std::string out;
  out.reserve(text.size() + 16);
  // End of the part of text already written to out. Unchanged text is copied only when a later
  // replacement or the end of the text calls for it.
  std::size_t copied = 0;
  std::size_t u = 0;
  while (u < cands.size()) {
    bool matched = false;
    // longest_match tests one window length, so starting from the widest is what makes the longest
    // name win. The upper bound must stay within the fixed arrays in longest_match.
    for (std::size_t n = std::min<std::size_t>(cands.size() - u, 4); n >= 1; --n) {
      auto replacement = longest_match(u, n);
      if (!replacement) continue;
      const std::size_t b = cands[u].begin, e = cands[u + n - 1].end;
      // A name that is already right is not rewritten, but its words are still used up, so no
      // shorter match can start inside it.
      if (text.substr(b, e - b) != *replacement) {
        out.append(text, copied, b - copied);
        out += *replacement;
        copied = e;
      }
      u += n;
      matched = true;
      break;
    }
    if (!matched) ++u;
  }
  out.append(text, copied);
  return out;
}

}  // namespace quor::text
