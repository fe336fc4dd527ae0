/*
 * Builds the account service's HTTP requests, sends them and turns each answer into either JSON or
 * an ApiError of one of three kinds. The `json` and `audio` methods hand their request to `send`
 * and its outcome to `parse_response`; the token calls are built on `json` and pass a successful
 * value to `tokens_from_response`. The class keeps an origin and an optional transport but no
 * sign-in state, so callers pass in bearers, tokens and time limits. The free functions at the end
 * choose the process-wide origin once and derive the WebSocket address from it.
 */
#include "cloud/account/api.h"

#include <strings.h>

#include <array>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "cloud/account/account.h"
#include "core/deep_link/url.h"
#include "core/util/utf8.h"

#ifndef QUOR_SERVICE_ORIGIN
#define QUOR_SERVICE_ORIGIN ""
#endif

namespace quor::account {

// The switch has no default, so a compiler can warn when a new enumerator lacks a path.
std::string_view endpoint_path(PlatformEndpoint e) {
  switch (e) {
    case PlatformEndpoint::AuthExchange: return "/api/v1/auth/desktop/exchange";
    case PlatformEndpoint::AuthLogout: return "/api/v1/auth/logout";
    case PlatformEndpoint::AuthRefresh: return "/api/v1/auth/refresh";
    case PlatformEndpoint::Feedback: return "/api/v1/feedback";
    case PlatformEndpoint::TranscriptRealtime: return "/api/v1/transcript/realtime";
    case PlatformEndpoint::TranscriptRefine: return "/api/v1/transcript/refine";
    case PlatformEndpoint::TranscriptTranscribe: return "/api/v1/transcript/transcribe";
  }
  return "";
}

ApiError ApiError::blocked(std::string code, std::string message, std::optional<std::string> action) {
  ApiError e;
  e.kind = Kind::Blocked;
  e.code = std::move(code);
  e.message = std::move(message);
  e.auth_action = std::move(action);
  return e;
}
ApiError ApiError::network(std::string description) {
  ApiError e;
  e.kind = Kind::Network;
  e.description = std::move(description);
  return e;
}
ApiError ApiError::malformed(std::string description) {
  ApiError e;
  e.kind = Kind::Malformed;
  e.description = std::move(description);
  return e;
}

// Only a Blocked error can show words from the service. The other kinds give fixed texts, which
// keeps transport and parser details out of the user interface.
std::string ApiError::user_message() const {
  switch (kind) {
    case Kind::Blocked:
      // A refusal without a usable message still names its code, for example "Request blocked
      // (http_502)."
      if (!utf8::blank(message)) return message;
      return fmt::format("Request blocked ({}).", code);
    case Kind::Network: return std::string(kNetworkUserText);
    case Kind::Malformed: return std::string(kMalformedUserText);
  }
  return {};
}

std::string ApiError::display() const {
  switch (kind) {
    case Kind::Blocked: return fmt::format("blocked: {} (auth_action: {})", code, auth_action.value_or("none"));
    case Kind::Network: return fmt::format("network: {}", description);
    case Kind::Malformed: return fmt::format("malformed response: {}", description);
  }
  return {};
}

// The match is exact and case-sensitive, so a fallback code such as "http_429" gives nullopt. The
// returned view points at a static literal and may outlive the argument.
std::optional<std::string_view> block_reason_from_code(std::string_view code) {
  static constexpr std::array<std::string_view, 10> kReasons = {
      "auth_required",        "rate_limited",      "invalid_request",      "request_too_large",
      "unsupported_language", "language_mismatch", "provider_unavailable", "service_unavailable",
      "timeout",              "audio_too_long"};
  for (auto r : kReasons)
    if (r == code) return r;
  return std::nullopt;
}

std::string compact_sorted(const json::Json& v) {
  // nlohmann::json keeps object members in name order; invalid UTF-8 in a
  // text is replaced rather than thrown on.
  return v.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

PlatformApi::PlatformApi(std::string origin, std::shared_ptr<const Transport> transport)
    : origin_(std::move(origin)), transport_(std::move(transport)) {}

// The origin check comes before the transport choice, so even a supplied transport is not called
// without an origin. The failure takes the form of a transport error, which lets `parse_response`
// handle it like any other.
http::Fetched PlatformApi::send(const http::Request& r) const {
  if (origin_.empty()) {
    http::Fetched f;
    f.error.message = "no service origin is configured in this build";
    return f;
  }
  if (transport_) return (*transport_)(r);
  return http::platform_agent().fetch(r);
}

ApiResult<json::Json> parse_response(const http::Fetched& sent, std::string_view method, std::string_view path) {
  // This must come first, because the reply is dereferenced right after it.
  if (!sent.ok()) return ApiError::network(sent.error.message);
  const auto& reply = *sent.reply;
  // Only a 2xx answer is a success: a final 3xx (a redirect that could not
  // be followed) delivered nothing.
  if (reply.status >= 200 && reply.status < 300) {
    // A success without a body, such as a 204, becomes JSON null. Callers that need members must
    // check for them.
    if (utf8::blank(reply.body)) return json::Json();
    try {
      return json::Json::parse(reply.body);
    } catch (const std::exception& e) {
      return ApiError::malformed(fmt::format("{} {}: {}", method, path, e.what()));
    }
  }
  // Parsing must not throw here: the body of a failed request may be an HTML page, and the status
  // alone is enough to report.
  json::Json body = json::Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  json::Json error;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end()) error = *it;
  }
  // The fallback when the body names no code: a 503 with an HTML body gives code "http_503", an
  // empty message and no action.
  std::string code = fmt::format("http_{}", reply.status);
  std::string message;
  std::optional<std::string> action;
  if (error.is_object()) {
    // Each member is taken on its own and only if it is a string. With code "rate_limited" and
    // message 5, the code is kept and the message stays empty.
    if (auto c = error.find("code"); c != error.end() && c->is_string()) code = c->get<std::string>();
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    if (auto a = error.find("auth_action"); a != error.end() && a->is_string()) action = a->get<std::string>();
  }
  return ApiError::blocked(std::move(code), std::move(message), std::move(action));
}

// Without a body no content-type header is sent. The limit goes into the request unchanged,
// nullopt included.
ApiResult<json::Json> PlatformApi::json(std::string_view method, PlatformEndpoint endpoint,
                                        const std::optional<std::string>& bearer,
                                        const std::optional<json::Json>& body,
                                        std::optional<std::chrono::milliseconds> limit) const {
  http::Request r;
  r.method = std::string(method);
  r.url = origin_ + std::string(endpoint_path(endpoint));
  r.headers.emplace_back("accept", "application/json");
  r.timeout = limit;
  if (bearer) r.headers.emplace_back("authorization", "Bearer " + *bearer);
  if (body) {
    r.headers.emplace_back("content-type", "application/json");
    r.body = http::body_of(compact_sorted(*body));
  }
  return parse_response(send(r), method, endpoint_path(endpoint));
}

ApiResult<json::Json> PlatformApi::audio(PlatformEndpoint endpoint, const std::string& bearer, const http::Body& body,
                                         const http::Headers& extra,
                                         std::optional<std::chrono::milliseconds> limit) const {
  http::Request r;
  r.method = "POST";
  r.url = origin_ + std::string(endpoint_path(endpoint));
  r.headers = {{"accept", "application/json"}, {"content-type", "audio/wav"}, {"authorization", "Bearer " + bearer}};
  r.timeout = limit;
  // An extra header replaces a base header of the same name in any letter case, so "Content-Type"
  // overrides "content-type" instead of being sent twice. This covers the authorization header
  // too, and of two extras with one name the later wins.
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& h : r.headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
        h.second = value;
        replaced = true;
      }
    if (!replaced) r.headers.emplace_back(name, value);
  }
  r.body = body;
  return parse_response(send(r), "POST", endpoint_path(endpoint));
}

// The values are inserted without percent-encoding, so both must already be URL-safe. Only the
// challenge travels through the browser; the verifier is held back for `exchange`.
std::string PlatformApi::authorize_url(std::string_view challenge, std::string_view state) const {
  return fmt::format("{}/desktop/authorize?code_challenge={}&code_challenge_method=S256&state={}&callback_scheme={}",
                     origin_, challenge, state, "vantor-beta");
}

// The verifier proves to the service that the code is redeemed by whoever started the sign-in. No
// bearer is sent, since no token exists yet.
ApiResult<StoredTokens> PlatformApi::exchange(const std::string& code, const std::string& verifier,
                                              const std::string& device_name, std::int64_t now_ms) const {
  json::Json body = {{"app_version", kAppVersion},
                     {"code_verifier", verifier},
                     {"contract_version", kContractVersion},
                     {"desktop_auth_code", code},
                     {"device_name", device_name}};
  auto r = json("POST", PlatformEndpoint::AuthExchange, std::nullopt, body, std::nullopt);
  if (!r.ok()) return r.error();
  return tokens_from_response(r.value(), now_ms);
}

// The refresh token travels in the body without a bearer, so the call does not depend on an access
// token that may have expired.
ApiResult<StoredTokens> PlatformApi::refresh(const std::string& refresh_token,
                                             std::optional<std::chrono::milliseconds> limit,
                                             std::int64_t now_ms) const {
  json::Json body = {
      {"app_version", kAppVersion}, {"contract_version", kContractVersion}, {"refresh_token", refresh_token}};
  auto r = json("POST", PlatformEndpoint::AuthRefresh, std::nullopt, body, limit);
  if (!r.ok()) return r.error();
  return tokens_from_response(r.value(), now_ms);
}

// Best effort: the result is dropped, so callers cannot tell whether the service ended the
// session. The call blocks and sets no limit of its own.
void PlatformApi::revoke(const std::string& refresh_token) const {
  json::Json body = {{"refresh_token", refresh_token}, {"scope", "current_device"}};
  (void)json("POST", PlatformEndpoint::AuthLogout, std::nullopt, body, std::nullopt);
}

Result<std::string> cloud_websocket_url_from_origin(std::string_view origin, PlatformEndpoint endpoint) {
  const Error refused = err("invalid_relay_url");
  std::string full = std::string(origin) + std::string(endpoint_path(endpoint));
  auto url = deep_link::parse_url(full);
  if (!url) return refused;
  // An https origin only swaps its scheme, keeping everything from the first colon on. The checks
  // below are for plain http, which has no encryption and is accepted for loopback hosts alone.
  if (url->scheme == "https") return "wss" + full.substr(full.find(':'));
  if (url->scheme != "http") return refused;
  // The origin is parsed again by itself because `full` already contains the endpoint path, which
  // would hide a path in the origin.
  auto o = deep_link::parse_url(origin);
  // The default port counts as none: the relay must name its port.
  if (!o || o->scheme != "http" || !o->host || !o->port || *o->port == 80) return refused;
  // The parser keeps no credentials, so they are looked for in the text.
  auto authority = origin.substr(origin.find("//") == std::string_view::npos ? 0 : origin.find("//") + 2);
  // Cutting at the first delimiter limits the search to the authority, so an "@" further on does
  // not count as credentials.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refused;
  // Special URLs have the path "/" when none is written.
  if ((o->path != "/" && !o->path.empty()) || o->query || o->fragment) return refused;
  const std::string& h = *o->host;
  if (h != "localhost" && h != "127.0.0.1" && h != "[::1]" && h != "::1") return refused;
  return "ws" + full.substr(full.find(':'));
}

// A null override means none was given and is not a refusal. Any other value that fails the
// checks, an empty one included, sets `refused` and falls back to the built-in origin.
std::string choose_service_origin(std::string_view built_in, const char* override_value, bool* refused) {
  if (refused) *refused = false;
  if (!override_value) return std::string(built_in);
  std::string_view v = override_value;
  // Endpoint paths begin with a slash, so one trailing slash is dropped. A second one stays and
  // fails the digit check.
  if (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // The five-character cap keeps n at 99999 or below, so it cannot overflow before the range
  // check. "65535" passes; "65536" and "80a" do not.
  auto port_ok = [](std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    long n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 65535;
  };
  // Each prefix ends in the colon, which makes a port mandatory. As the rest must be digits only,
  // no path, query or user name can follow.
  for (std::string_view prefix : {std::string_view("http://127.0.0.1:"), std::string_view("http://[::1]:")})
    if (v.substr(0, prefix.size()) == prefix && port_ok(v.substr(prefix.size()))) return std::string(v);
  if (refused) *refused = true;
  return std::string(built_in);
}

// The static is initialised once, even with concurrent first calls. Later changes to the
// environment variable have no effect, and the warning is logged at most once.
const std::string& service_origin() {
  static const std::string origin = [] {
    bool refused = false;
    auto o = choose_service_origin(QUOR_SERVICE_ORIGIN, std::getenv("QUOR_SERVICE_URL"), &refused);
    if (refused)
      spdlog::warn(
          "[account] QUOR_SERVICE_URL ignored: only a loopback origin (http://127.0.0.1:PORT or "
          "http://[::1]:PORT) may replace the service origin of the build");
    return o;
  }();
  return origin;
}

Result<std::string> cloud_websocket_url(PlatformEndpoint endpoint) {
  return cloud_websocket_url_from_origin(service_origin(), endpoint);
}

}  // namespace quor::account
