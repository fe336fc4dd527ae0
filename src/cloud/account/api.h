#pragma once
// The client of the maker's service: the endpoint table, JSON and audio
// requests over the process-wide service agent, the mapping of answers to
// values or ApiError, and the realtime relay address.
//
// The service origin is a setting of the build (QUOR_SERVICE_ORIGIN). For
// tests and local trials the environment variable QUOR_SERVICE_URL may replace
// it, but only with a loopback origin, so that a token can never be sent to a
// host chosen outside the build.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/http.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::account {

inline constexpr std::string_view kAppVersion = "0.8.0-beta.137.1";
inline constexpr std::string_view kContractVersion = "2026-08-02.realtime-r2";

enum class PlatformEndpoint {
  AuthExchange,
  AuthLogout,
  AuthRefresh,
  Feedback,
  TranscriptRealtime,
  TranscriptRefine,
  TranscriptTranscribe,
};
std::string_view endpoint_path(PlatformEndpoint e);

struct ApiError {
  enum class Kind { Blocked, Network, Malformed };
  Kind kind = Kind::Network;
  std::string code;                        // Blocked
  std::string message;                     // Blocked: the service's text (may be empty)
  std::optional<std::string> auth_action;  // Blocked
  std::string description;                 // Network / Malformed: for logs only

  static ApiError blocked(std::string code, std::string message, std::optional<std::string> action = std::nullopt);
  static ApiError network(std::string description);
  static ApiError malformed(std::string description);

  bool is_blocked_with(std::string_view action) const {
    return kind == Kind::Blocked && auth_action && *auth_action == action;
  }
  // The text for the user.
  std::string user_message() const;
  // The diagnostic form, for logs.
  std::string display() const;
};

inline constexpr std::string_view kNetworkUserText =
    "Couldn't reach the Vantor service. Check your connection \xE2\x80\x94 a VPN, proxy, or firewall can block "
    "this. Try disconnecting a VPN or proxy, or ask IT for access, then retry.";
inline constexpr std::string_view kMalformedUserText = "Unexpected response from the Vantor service.";
inline constexpr std::string_view kDeadlineExpired = "cloud request deadline expired before send";

// The service reason codes the system knows; nullopt for any other code.
std::optional<std::string_view> block_reason_from_code(std::string_view code);

// A value or an ApiError.
template <typename T>
class ApiResult {
 public:
  ApiResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}          // NOLINT
  ApiResult(ApiError e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  ApiError& error() { return std::get<1>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

// Sends one request and reads its whole answer. The product sends through
// http::platform_agent(); tests put a fake in its place.
using Transport = std::function<http::Fetched(const http::Request&)>;

struct StoredTokens;

class PlatformApi {
 public:
  explicit PlatformApi(std::string origin, std::shared_ptr<const Transport> transport = nullptr);

  const std::string& origin() const { return origin_; }

  ApiResult<json::Json> json(std::string_view method, PlatformEndpoint endpoint,
                             const std::optional<std::string>& bearer, const std::optional<json::Json>& body,
                             std::optional<std::chrono::milliseconds> limit) const;
  ApiResult<json::Json> audio(PlatformEndpoint endpoint, const std::string& bearer, const http::Body& body,
                              const http::Headers& extra, std::optional<std::chrono::milliseconds> limit) const;

  std::string authorize_url(std::string_view challenge, std::string_view state) const;
  ApiResult<StoredTokens> exchange(const std::string& code, const std::string& verifier,
                                   const std::string& device_name, std::int64_t now_ms) const;
  ApiResult<StoredTokens> refresh(const std::string& refresh_token, std::optional<std::chrono::milliseconds> limit,
                                  std::int64_t now_ms) const;
  void revoke(const std::string& refresh_token) const;

 private:
  http::Fetched send(const http::Request& r) const;
  std::string origin_;
  std::shared_ptr<const Transport> transport_;
};

// The answer of one exchange as a value or an ApiError. `sent` failed means
// no answer arrived.
ApiResult<json::Json> parse_response(const http::Fetched& sent, std::string_view method, std::string_view path);

// Compact JSON with object members in ascending name order at every depth.
std::string compact_sorted(const json::Json& v);

// The relay address for an origin: "wss" for https, "ws" only for an http
// loopback origin with an explicit port; otherwise "invalid_relay_url".
// The error text is that code.
Result<std::string> cloud_websocket_url_from_origin(std::string_view origin, PlatformEndpoint endpoint);
// For the service origin of this process.
Result<std::string> cloud_websocket_url(PlatformEndpoint endpoint);

// The service origin of the build, or the loopback origin of QUOR_SERVICE_URL.
// The decision is made (and a refused value warned about) once per process.
const std::string& service_origin();
// The rule behind service_origin(), for tests: `override_value` is the
// environment variable's value. `refused` is set when a value was given and refused.
std::string choose_service_origin(std::string_view built_in, const char* override_value, bool* refused);

}  // namespace quor::account
