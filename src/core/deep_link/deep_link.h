#pragma once
// Deep links of the application's scheme: the launch URLs and those that a
// second start of the program hands over, routed to the account subsystem.
// No URL, code or state ever reaches the log.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/deep_link/auth_deeplink.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::deep_link {

// Receives every parsed sign-in callback and "open" link; must not block.
using AuthLinkHandler =
    std::function<void(shell::AppHandle&, std::shared_ptr<AppState>, const auth_deeplink::AuthDeepLink&)>;

// Hands the launch URLs to `handle` and listens for later ones. An error when
// the shell has no deep-link facility or reading the launch URLs failed.
Result<void> register_deep_links(shell::AppHandle& app, std::shared_ptr<AppState> state, AuthLinkHandler on_auth);

void handle(shell::AppHandle& app, std::shared_ptr<AppState> state, std::vector<std::string> urls,
            const AuthLinkHandler& on_auth);

// The URL texts of one "deep-link://new-url" payload, element by element:
// elements that are not texts are dropped (one warning each) and the others
// kept. Nothing when the payload is not an array.
std::optional<std::vector<std::string>> decode_new_url_payload(const json::Json& payload);

}  // namespace quor::deep_link
