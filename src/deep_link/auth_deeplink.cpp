/*
 * Turns a deep-link text into an action: Open, or AuthCallback with its code and state. Text that
 * does not parse, has another scheme or lacks a parameter gives an error, while a well-formed link
 * with an unknown route gives an empty optional, so callers must tell the two apart.
 */
#include "deep_link/auth_deeplink.h"

#include <fmt/format.h>

#include "deep_link/url.h"

namespace quor::auth_deeplink {

namespace {

std::string route_of(const deep_link::Url& url) {
  // The host names the route when there is one; otherwise the first path segment does, so
  // "/open/x" gives "open".
  if (url.host && !url.host->empty()) return *url.host;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Blank: nothing but white space in the Unicode sense (a no-break space from
// a form counts, as it would for any trim of the text). Values are UTF-8.
bool blank(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    // The lead byte gives the length and its payload bits: C2 A0 has length 2, starts at 2 and
    // becomes (2 << 6) | 0x20 = 0xA0, a no-break space.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (i + len > n) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (!unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

Result<std::string> required(const deep_link::Url& url, const std::string& route, const char* key) {
  for (auto& [name, value] : deep_link::form_pairs(url.query.value_or(""))) {
    if (name != key) continue;
    // The first pair with this name decides: a blank value ends the search, even if a later
    // duplicate has text.
    if (blank(value)) break;
    return value;
  }
  return errf("{} missing {}", route, key);
}

}  // namespace

Result<std::optional<AuthDeepLink>> parse_auth_deeplink(std::string_view text) {
  auto url = deep_link::parse_url(text);
  if (!url) return errf("invalid deeplink URL: {}", url.error());
  if (url->scheme != kScheme) return err("unsupported deeplink scheme");
  std::string route = route_of(*url);
  if (route == "open") return std::optional<AuthDeepLink>(Open{});
  if (route == "auth-callback") {
    auto code = required(*url, route, "code");
    if (!code) return std::move(code).take_error();
    auto state = required(*url, route, "state");
    if (!state) return std::move(state).take_error();
    return std::optional<AuthDeepLink>(AuthCallback{std::move(code.value()), std::move(state.value())});
  }
  return std::optional<AuthDeepLink>();
}

}  // namespace quor::auth_deeplink
