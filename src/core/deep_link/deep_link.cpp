/*
 * Brings deep-link URLs to the sign-in handler, from the launch and from later deliveries alike.
 * register_deep_links handles the launch URLs first and then subscribes; each later payload is
 * decoded to texts and goes through the same handle function, which sorts the URLs by what
 * parse_auth_deeplink returns. A malformed URL is logged and skipped.
 */
#include "core/deep_link/deep_link.h"

#include <spdlog/spdlog.h>

namespace quor::deep_link {

void handle(shell::AppHandle& app, std::shared_ptr<AppState> state, std::vector<std::string> urls,
            const AuthLinkHandler& on_auth) {
  std::vector<std::string> agent_links;
  for (auto& url : urls) {
    auto parsed = auth_deeplink::parse_auth_deeplink(url);
    if (!parsed) {
      spdlog::warn("[deep-link] ignoring malformed deep link: {}", parsed.error());
      continue;
    }
    if (!parsed.value()) {
      agent_links.push_back(std::move(url));
      continue;
    }
    if (on_auth) on_auth(app, state, *parsed.value());
  }
  // Agent links are reported after the whole batch, one warning each, with a fixed text in place
  // of the URL.
  for (std::size_t i = 0; i < agent_links.size(); ++i)
    spdlog::warn("[deep-link] ignored agent deeplink: {}", "agent companion is unavailable in the beta build");
}

std::optional<std::vector<std::string>> decode_new_url_payload(const json::Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& v : payload) {
    if (v.is_string())
      urls.push_back(v.get<std::string>());
    else
      spdlog::warn("[deep-link] ignoring malformed deep link: {}", "not a URL text");
  }
  return urls;
}

Result<void> register_deep_links(shell::AppHandle& app, std::shared_ptr<AppState> state, AuthLinkHandler on_auth) {
  shell::DeepLinkFacility* links = app.deep_links();
  if (!links) return err("the deep-link plugin is not installed");
  auto launch = links->get_current();
  if (!launch) return std::move(launch).take_error();
  if (launch.value()) handle(app, state, *launch.value(), on_auth);
  // The listener refers to app, which must outlive it, but owns copies of on_auth and of the
  // shared pointer that keeps the state alive.
  links->on_new_url([&app, state, on_auth](const json::Json& payload) {
    // Each URL of a delivery stands alone: one malformed URL does not take a
    // valid sign-in callback beside it down with it.
    auto urls = decode_new_url_payload(payload);
    if (urls) handle(app, state, std::move(*urls), on_auth);
  });
  return ok();
}

}  // namespace quor::deep_link
