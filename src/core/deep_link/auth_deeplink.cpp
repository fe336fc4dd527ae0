/*
 * Turns a URL text into an "open" or "auth-callback" link. The URL is split first, then its scheme
 * is checked, its route is found, and a callback's code and state are taken from the query. Our
 * scheme with another route is a success that holds nullopt, which callers must tell apart from an
 * error.
 */
#include "core/deep_link/auth_deeplink.h"

#include <fmt/format.h>

#include "core/deep_link/url.h"
#include "core/util/utf8.h"

namespace quor::auth_deeplink {

namespace {

std::string route_of(const deep_link::Url& url) {
  if (url.host && !url.host->empty()) return *url.host;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

Result<std::string> required(const deep_link::Url& url, const std::string& route, const char* key) {
  // The first pair with this name decides: if it is blank, a later duplicate is not looked at.
  for (auto& [name, value] : deep_link::form_pairs(url.query.value_or(""))) {
    if (name != key) continue;
    // A no-break space from a form counts as blank, as it would for any trim.
    if (utf8::blank(value)) break;
    return std::string(utf8::trim(value));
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
