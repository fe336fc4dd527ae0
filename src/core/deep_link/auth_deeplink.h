#pragma once
// Parsing of the links of the application's own scheme that the account
// subsystem handles: "open" and "auth-callback".
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/result.h"

namespace quor::auth_deeplink {

inline constexpr std::string_view kScheme = "vantor-beta";

struct Open {
  bool operator==(const Open&) const = default;
};
struct AuthCallback {
  std::string code;
  std::string state;
  bool operator==(const AuthCallback&) const = default;
};
using AuthDeepLink = std::variant<Open, AuthCallback>;

// A parsed link; nothing for a link of our scheme with another route (an
// agent link); or the error text.
Result<std::optional<AuthDeepLink>> parse_auth_deeplink(std::string_view url);

}  // namespace quor::auth_deeplink
