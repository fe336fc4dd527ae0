#pragma once
// The account client: the one owner of the user's sign-in state. It holds the
// service client, the token store, the session state machine and the locks
// that keep keychain writes, session changes and token refreshes in order.
//
// Lock order: refresh lock → write lock → session lock. The session lock is
// never held across a keychain, network or host call, and the host hears of
// changes only after the write lock is released.
//
// Tokens are never logged, never sent to the pages and never part of the
// state payload.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cloud/account/api.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "core/util/poison_mutex.h"
#include "core/util/result.h"

namespace quor::account {

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at_ms = 0;
  std::int64_t refresh_expires_at_ms = 0;
  bool operator==(const StoredTokens&) const = default;
};
// Compact JSON, keys "access_token", "access_expires_at_ms", "refresh_token",
// "refresh_expires_at_ms" in this order.
std::string serialize_tokens(const StoredTokens& t);
// All four keys required, unknown keys ignored; nullopt for anything else.
std::optional<StoredTokens> parse_tokens(std::string_view text);
// The token answer of the exchange and the refresh.
ApiResult<StoredTokens> tokens_from_response(const json::Json& response, std::int64_t now_ms);

// The Unix time in milliseconds of a clock, saturating; 0 before the epoch.
std::int64_t unix_ms(Clock& clock);

struct AccountStatePayload {
  bool signed_in = false;
  bool keychain_unavailable = false;
  bool sign_in_pending = false;
  bool operator==(const AccountStatePayload&) const = default;
  // {"signed_in", "keychain_unavailable", "sign_in_pending"} in this order.
  json::OrderedJson to_json() const;
};

inline constexpr std::string_view kSignInText = "Sign in to use cloud features.";
inline constexpr std::string_view kKeychainText =
    "Your keychain is locked or unavailable, so cloud features are temporarily unavailable.";

// The failure of an operation that needs a token: a sign-in refusal with its
// user text, or a service failure.
struct AuthError {
  std::optional<std::string> refusal;  // set: the sign-in refusal
  ApiError api;                        // otherwise

  static AuthError refused(std::string text) { return AuthError{std::move(text), {}}; }
  static AuthError service(ApiError e) { return AuthError{std::nullopt, std::move(e)}; }
  bool is_refusal() const { return refusal.has_value(); }
};

template <typename T>
class AuthResult {
 public:
  AuthResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}           // NOLINT
  AuthResult(AuthError e) : v_(std::in_place_index<1>, std::move(e)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const AuthError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AuthError> v_;
};

// How the account reaches the application (AppHost in the product).
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  virtual void state_changed(const AccountStatePayload& payload) = 0;
  virtual void sign_in_failed(const std::string& message) = 0;
  virtual void signed_in() = 0;
  virtual void signed_out(bool explicit_sign_out) = 0;
  virtual Result<void> open_browser(const std::string& url) = 0;
  virtual bool sign_out_pending() = 0;
  virtual void set_sign_out_pending(bool pending) = 0;
};

// Where the token pair is kept. `load` answers nullopt for "no tokens".
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<std::optional<StoredTokens>> load() = 0;
  virtual Result<void> save(const StoredTokens& tokens) = 0;
  // A missing item counts as success.
  virtual Result<void> remove() = 0;
};

enum class AuthState { NotRestored, SignedOut, KeychainUnavailable, SignedIn };

struct PendingSignIn {
  std::string verifier;
  std::string state;
  std::int64_t started_at_ms = 0;
};

struct AcceptedCallback {
  std::string verifier;
  std::string state;
  std::int64_t started_at_ms = 0;
  std::uint64_t generation = 0;
  std::uint64_t sign_in_attempt = 0;
};

struct Stale {};

// The outcome of the launch read.
struct LaunchRead {
  enum class Kind { Tokens, NoTokens, KeychainUnavailable };
  Kind kind = Kind::NoTokens;
  StoredTokens tokens;
};

struct Session {
  AuthState auth = AuthState::NotRestored;
  StoredTokens tokens;     // meaningful while SignedIn
  bool persisted = false;  // while SignedIn
  std::optional<PendingSignIn> pending;
  std::uint64_t generation = 0;
  std::uint64_t sign_in_attempt = 0;

  AccountStatePayload payload(std::int64_t now_ms) const;
  // Signs out; the refresh token of a signed-in session it ended.
  std::optional<std::string> clear();
  // Stale when the counters moved since the callback was accepted; otherwise
  // the refresh token of a replaced session.
  std::variant<Stale, std::optional<std::string>> install(StoredTokens tokens, const AcceptedCallback& accepted);
  // Only from NotRestored; then whether the session is now signed in.
  std::optional<bool> restore(const LaunchRead& read);
};

struct TokenGrant {
  std::string access_token;
  std::uint64_t generation = 0;
};

// The request of an authorised call: takes the access token and the time
// left, answers the JSON value or an ApiError.
using AuthorizedOperation =
    std::function<ApiResult<json::Json>(const std::string& token, std::optional<std::chrono::milliseconds> limit)>;

class AccountClient {
 public:
  // `clock` gives both the Unix time and the monotonic time of deadlines;
  // the process-wide clock when null.
  AccountClient(PlatformApi api, std::unique_ptr<TokenStore> store, std::shared_ptr<Clock> clock = nullptr);

  const PlatformApi& api() const { return api_; }

  // ---- state (session lock only; any thread, the main thread included) ----
  AccountStatePayload payload();
  // The sign-in gate of dictation and of every cloud operation: signed in
  // (persisted or not) or a keychain that is only transiently unavailable.
  bool dictation_allowed();
  AuthError signed_out_error();
  AuthResult<std::pair<StoredTokens, std::uint64_t>> current_tokens();

  // Exclusive access for a compound update; never held across keychain,
  // network or host calls.
  template <typename F>
  auto with_session(F&& fn) {
    auto g = session_.lock("account session lock poisoned");
    return fn(*g);
  }

  std::variant<Stale, std::optional<std::string>> clear_if(AccountHost& host,
                                                            std::optional<std::uint64_t> expected_generation);

  // ---- browser sign-in ----
  Result<void> begin_sign_in(AccountHost& host);
  void complete_sign_in(AccountHost& host, const std::string& code, const std::string& state);

  // ---- tokens ----
  AuthResult<TokenGrant> access_token(AccountHost& host, std::optional<Clock::TimePoint> deadline);
  AuthResult<std::string> rotate_locked(AccountHost& host, const std::string& refresh_token,
                                        std::uint64_t expected_generation,
                                        std::optional<std::chrono::milliseconds> remaining);
  void retry_keychain(AccountHost& host);
  std::optional<bool> restore(AccountHost& host);
  void spawn_revoke(std::string refresh_token);

  // ---- authorised requests ----
  AuthResult<json::Json> send_authorized(AccountHost& host, std::optional<Clock::TimePoint> deadline,
                                         const AuthorizedOperation& op);

  Clock& clock() { return *clock_; }
  std::int64_t now_ms() { return unix_ms(*clock_); }

  // The computer name sent with the code exchange (tests replace it).
  void set_device_name_source(std::function<std::string()> source) { device_name_ = std::move(source); }
  // Runs background revocations; a detached thread in the product (tests
  // may run them inline to observe them).
  void set_revoke_runner(std::function<void(std::function<void()>)> runner) { revoke_runner_ = std::move(runner); }

 private:
  PlatformApi api_;
  std::unique_ptr<TokenStore> store_;
  PoisonMutex<Session> session_;
  PoisonLock write_lock_;
  PoisonLock refresh_lock_;
  std::shared_ptr<Clock> clock_;
  std::function<std::string()> device_name_;
  std::function<void(std::function<void()>)> revoke_runner_;
};

// The time left until a deadline; the deadline error when it is now or past.
ApiResult<std::optional<std::chrono::milliseconds>> remaining(Clock& clock, std::optional<Clock::TimePoint> deadline);

// The computer name: the host name, trimmed, at most 64 characters; "Linux"
// when it cannot be read or is blank.
std::string device_name();

// PKCE material of one sign-in.
struct Pkce {
  std::string verifier;
  std::string challenge;
  std::string state;
};
Result<std::string> random_url_safe(std::size_t bytes);
Result<Pkce> generate_pkce();
std::string base64url(const unsigned char* data, std::size_t n);
std::string pkce_challenge(std::string_view verifier);

}  // namespace quor::account
