/*
 * Holds the account's session in memory and mirrors its tokens in the token store, through browser
 * sign-in, restore at launch, token rotation, sign-out and requests that carry the access token.
 * Signing in or clearing raises the session's generation, so an answer that returns from the
 * network after such a change is recognised as stale and its new refresh token is revoked. Locks
 * are taken in the order refresh, write, session; any of them may be skipped. The store is used
 * under the write lock with the session lock released, and state_changed is called after both are
 * free.
 */
#include "cloud/account/account.h"

#include <unistd.h>

#include <limits>
#include <thread>

#include <openssl/rand.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "core/util/panic.h"
#include "core/util/utf8.h"

namespace quor::account {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Ten minutes, counted from begin_sign_in to the callback.
constexpr std::int64_t kPendingLimitMs = 600'000;
// A token counts as expired 30 seconds early, so that it does not run out while a request is under
// way.
constexpr std::int64_t kRefreshMarginMs = 30'000;
constexpr const char* kSessionPoison = "account session lock poisoned";
constexpr const char* kWritePoison = "account write lock poisoned";
constexpr const char* kRefreshPoison = "account refresh lock poisoned";

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
// Subtracting a negative number can only pass the upper limit, hence the reversed test: 0 minus
// kMin gives kMax.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// A lifetime in milliseconds: an integer of 1 second or more, else the default.
std::int64_t lifetime_ms(const json::Json& obj, const char* key, std::int64_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  std::int64_t seconds;
  // The JSON library keeps non-negative integers as unsigned. A value above the signed maximum
  // would turn negative when converted, so it gets the fallback instead.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return fallback;
    seconds = static_cast<std::int64_t>(u);
  } else {
    seconds = it->get<std::int64_t>();
  }
  if (seconds < 1) return fallback;
  std::int64_t ms;
  // 3600 seconds become 3,600,000 ms. A count too large to multiply is clamped to the maximum and
  // does not get the fallback.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return kMax;
  return ms;
}

// The pointer refers into obj, so it is valid only while obj lives unchanged. A non-object, a
// missing key, another type and an empty string all give null.
const std::string* nonempty_string(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

}  // namespace

// Rounds down to whole milliseconds, so 1,999,999 ns give 1; a clock at or before the epoch gives
// 0.
std::int64_t unix_ms(Clock& clock) {
  auto ns = clock.unix_nanos();
  return ns <= 0 ? 0 : ns / 1'000'000;
}

// The key names must stay the ones parse_tokens looks up, or saved sessions can no longer be read.
// The replace handler keeps dump from throwing when a token holds invalid UTF-8.
std::string serialize_tokens(const StoredTokens& t) {
  json::OrderedJson j = json::OrderedJson::object();
  j["access_token"] = t.access_token;
  j["access_expires_at_ms"] = t.access_expires_at_ms;
  j["refresh_token"] = t.refresh_token;
  j["refresh_expires_at_ms"] = t.refresh_expires_at_ms;
  return j.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// Needs all four fields with the right types; one bad field rejects the whole text. Unlike
// tokens_from_response it accepts empty token strings.
std::optional<StoredTokens> parse_tokens(std::string_view text) {
  auto j = json::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> const std::string* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto num = [&](const char* k) -> std::optional<std::int64_t> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto a = str("access_token");
  auto r = str("refresh_token");
  auto ae = num("access_expires_at_ms");
  auto re = num("refresh_expires_at_ms");
  if (!a || !r || !ae || !re) return std::nullopt;
  return StoredTokens{*a, *r, *ae, *re};
}

// Turns lifetimes relative to now_ms into absolute times: with now_ms 1,000,000 and a lifetime of
// 3600 seconds, the token expires at 4,600,000. Without a usable lifetime the access token gets 15
// minutes and the refresh token 30 days. The first lookup also rejects a response that is not an
// object.
ApiResult<StoredTokens> tokens_from_response(const json::Json& response, std::int64_t now_ms) {
  auto access = nonempty_string(response, "access_token");
  if (!access) return ApiError::malformed("token response missing access_token");
  std::int64_t access_life = lifetime_ms(response, "access_token_expires_in_seconds", 900'000);
  auto refresh = nonempty_string(response, "refresh_token");
  if (!refresh) return ApiError::malformed("token response missing refresh_token");
  std::int64_t refresh_life = lifetime_ms(response, "refresh_token_expires_in_seconds", 2'592'000'000);
  return StoredTokens{*access, *refresh, sat_add(now_ms, access_life), sat_add(now_ms, refresh_life)};
}

json::OrderedJson AccountStatePayload::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["signed_in"] = signed_in;
  j["keychain_unavailable"] = keychain_unavailable;
  j["sign_in_pending"] = sign_in_pending;
  return j;
}

// ---- Session ----------------------------------------------------------------

AccountStatePayload Session::payload(std::int64_t now_ms) const {
  AccountStatePayload p;
  p.signed_in = auth == AuthState::SignedIn;
  // Also true while signed in with tokens that exist only in memory because the last save failed.
  p.keychain_unavailable = auth == AuthState::SignedIn ? !persisted : auth == AuthState::KeychainUnavailable;
  // Equals "at most the limit", which matches the expiry test in complete_sign_in: at 600,000 ms
  // the sign-in is still pending, at 600,001 it is not.
  p.sign_in_pending = pending && sat_sub(now_ms, pending->started_at_ms) < kPendingLimitMs + 1;
  return p;
}

// Returns the refresh token of a signed-in session so that the caller can revoke it, and nullopt
// from the other states. The new generation makes results of calls already under way stale.
std::optional<std::string> Session::clear() {
  ++generation;
  pending.reset();
  bool was_signed_in = auth == AuthState::SignedIn;
  auth = AuthState::SignedOut;
  persisted = false;
  std::optional<std::string> refresh;
  // Must come before the reset of tokens below, which would wipe it.
  if (was_signed_in) refresh = std::move(tokens.refresh_token);
  tokens = StoredTokens{};
  return refresh;
}

// The generation catches a sign-out or another completed sign-in since the callback was accepted;
// the attempt number catches a newer begin_sign_in. The caller must have saved the tokens first,
// because persisted is set without a check. Returns the refresh token of the session it replaced,
// if there was one.
std::variant<Stale, std::optional<std::string>> Session::install(StoredTokens t, const AcceptedCallback& accepted) {
  if (generation != accepted.generation || sign_in_attempt != accepted.sign_in_attempt) return Stale{};
  ++generation;
  std::optional<std::string> replaced;
  if (auth == AuthState::SignedIn) replaced = std::move(tokens.refresh_token);
  auth = AuthState::SignedIn;
  tokens = std::move(t);
  persisted = true;
  return replaced;
}

// Acts only on a session that was not restored yet, so a launch read cannot overwrite a sign-in
// that finished first. Answers whether the session is now signed in, or nullopt if it changed
// nothing.
std::optional<bool> Session::restore(const LaunchRead& read) {
  if (auth != AuthState::NotRestored) return std::nullopt;
  switch (read.kind) {
    case LaunchRead::Kind::Tokens:
      auth = AuthState::SignedIn;
      tokens = read.tokens;
      persisted = true;
      break;
    case LaunchRead::Kind::NoTokens: auth = AuthState::SignedOut; break;
    case LaunchRead::Kind::KeychainUnavailable: auth = AuthState::KeychainUnavailable; break;
  }
  return auth == AuthState::SignedIn;
}

// ---- AccountClient: state ---------------------------------------------------

AccountClient::AccountClient(PlatformApi api, std::unique_ptr<TokenStore> store, std::shared_ptr<Clock> clock)
    : api_(std::move(api)), store_(std::move(store)), clock_(std::move(clock)) {
  // The default clock is not owned here, so the shared pointer gets a deleter that does nothing.
  if (!clock_) clock_ = std::shared_ptr<Clock>(&default_clock(), [](Clock*) {});
}

AccountStatePayload AccountClient::payload() {
  auto now = now_ms();
  auto s = session_.lock(kSessionPoison);
  return s->payload(now);
}

// An unreadable keychain may still hold a session, so it does not block dictation. A session that
// is signed out or not yet restored does.
bool AccountClient::dictation_allowed() {
  auto s = session_.lock(kSessionPoison);
  return s->auth == AuthState::SignedIn || s->auth == AuthState::KeychainUnavailable;
}

// Takes the session lock itself, so callers must have released it.
AuthError AccountClient::signed_out_error() {
  auto s = session_.lock(kSessionPoison);
  bool keychain = s->auth == AuthState::KeychainUnavailable || (s->auth == AuthState::SignedIn && !s->persisted);
  return AuthError::refused(std::string(keychain ? kKeychainText : kSignInText));
}

AuthResult<std::pair<StoredTokens, std::uint64_t>> AccountClient::current_tokens() {
  {
    auto s = session_.lock(kSessionPoison);
    // Tokens and generation are copied under one lock so that they belong to the same session;
    // callers compare the generation later to detect a change.
    if (s->auth == AuthState::SignedIn) return std::make_pair(s->tokens, s->generation);
  }
  return signed_out_error();
}

// With an expected generation it clears only that session and answers Stale if another has taken
// its place; with nullopt it clears whatever is there. The write lock spans the clearing and the
// store's delete, so no other path can save tokens between them.
std::variant<Stale, std::optional<std::string>> AccountClient::clear_if(
    AccountHost& host, std::optional<std::uint64_t> expected_generation) {
  auto w = write_lock_.lock(kWritePoison);
  std::optional<std::string> refresh;
  {
    auto s = session_.lock(kSessionPoison);
    if (expected_generation && *expected_generation != s->generation) return Stale{};
    refresh = s->clear();
  }
  auto removed = store_->remove();
  if (!removed.ok()) spdlog::warn("[account] keychain delete during sign-out failed: {}", removed.error());
  // If the delete failed, the tokens are still stored. The flag makes restore() try the delete
  // again instead of loading them.
  host.set_sign_out_pending(!removed.ok());
  w.unlock();
  host.state_changed(payload());
  // True when the caller named no generation, false when a refused request or rotation ended the
  // session.
  host.signed_out(!expected_generation.has_value());
  return refresh;
}

// ---- browser sign-in --------------------------------------------------------

std::string base64url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Output length without padding: 32 bytes give (128 + 2) / 3 = 43 characters, 16 bytes give 22.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three; no "=" is added.
  if (n - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> random_url_safe(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return errf("secure randomness unavailable: {}", text);
  }
  auto s = base64url(buf.data(), buf.size());
  // Wipes the raw bytes before the buffer is freed; the encoded string is left to the caller.
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

// Hashes the verifier's text as it is later sent, not the random bytes behind it. The 32-byte
// digest encodes to 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

Result<Pkce> generate_pkce() {
  auto verifier = random_url_safe(32);
  if (!verifier) return std::move(verifier).take_error();
  auto state = random_url_safe(16);
  if (!state) return std::move(state).take_error();
  Pkce p;
  // Must come before the verifier is moved into the result.
  p.challenge = pkce_challenge(verifier.value());
  p.verifier = std::move(verifier.value());
  p.state = std::move(state.value());
  return p;
}

std::string device_name() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, because a truncated host name may come
  // back without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "Linux";
  std::string name = utf8::to_valid(std::string_view(buf));
  std::string_view t = utf8::trim(name);
  std::size_t i = 0, count = 0;
  // Counts decoded characters rather than bytes, so the cut at 64 does not split a multi-byte
  // character.
  while (i < t.size() && count < 64) {
    utf8::next(t, i);
    ++count;
  }
  std::string out(t.substr(0, i));
  return out.empty() ? "Linux" : out;
}

Result<void> AccountClient::begin_sign_in(AccountHost& host) {
  // Without a configured service the page would be opened on no host at all.
  if (api_.origin().empty()) return err("No Vantor service is configured in this build.");
  auto pkce = generate_pkce();
  if (!pkce) return std::move(pkce).take_error();
  std::uint64_t attempt;
  {
    // complete_sign_in checks the attempt, saves and installs under this same lock, so a new
    // attempt cannot begin in the middle of that.
    auto w = write_lock_.lock(kWritePoison);
    auto s = session_.lock(kSessionPoison);
    auto now = now_ms();
    // A newer attempt replaces the pending one, so the callback of an earlier browser tab no
    // longer matches.
    attempt = ++s->sign_in_attempt;
    s->pending = PendingSignIn{pkce->verifier, pkce->state, now};
  }
  host.state_changed(payload());
  auto opened = host.open_browser(api_.authorize_url(pkce->challenge, pkce->state));
  if (!opened) {
    {
      auto s = session_.lock(kSessionPoison);
      // While the browser was being opened, another call may have begun a newer attempt; its
      // pending entry must stay.
      if (s->sign_in_attempt == attempt) s->pending.reset();
    }
    host.state_changed(payload());
    return std::move(opened).take_error();
  }
  return ok();
}

// Works in three stages: judge the callback under the session lock, exchange the code with no lock
// held, then save and install under the write lock. What the host is told follows after the locks
// are released.
void AccountClient::complete_sign_in(AccountHost& host, const std::string& code, const std::string& state) {
  enum class Outcome { NoPending, Mismatch, Expired, Accepted } outcome;
  AcceptedCallback accepted;
  bool signed_in = false;
  {
    auto now = now_ms();
    auto s = session_.lock(kSessionPoison);
    signed_in = s->auth == AuthState::SignedIn;
    if (!s->pending) {
      outcome = Outcome::NoPending;
    } else if (s->pending->state.size() != state.size() || s->pending->state != state) {
      // The pending entry stays, so the callback from the right tab can still complete.
      outcome = Outcome::Mismatch;
    } else if (sat_sub(now, s->pending->started_at_ms) > kPendingLimitMs) {
      s->pending.reset();
      outcome = Outcome::Expired;
    } else {
      // Takes the pending entry out, so a second callback with the same link finds none and the
      // code is not exchanged twice. The generation and attempt noted here are compared again
      // after the exchange.
      accepted = AcceptedCallback{std::move(s->pending->verifier), std::move(s->pending->state),
                                  s->pending->started_at_ms, s->generation, s->sign_in_attempt};
      s->pending.reset();
      outcome = Outcome::Accepted;
    }
  }
  switch (outcome) {
    case Outcome::NoPending:
      // A link opened again after a successful sign-in is ignored without a message.
      if (!signed_in) host.sign_in_failed("No sign-in in progress. Start the sign-in from the app.");
      return;
    case Outcome::Mismatch:
      spdlog::warn("[account] auth callback state mismatch; ignoring callback");
      host.sign_in_failed("That sign-in link was stale. Use the most recent browser tab, or start the sign-in again.");
      return;
    case Outcome::Expired:
      host.state_changed(payload());
      host.sign_in_failed("Sign-in took too long. Please try again.");
      return;
    case Outcome::Accepted: break;
  }

  std::string name = device_name_ ? device_name_() : device_name();
  auto exchanged = api_.exchange(code, accepted.verifier, name, now_ms());
  if (!exchanged.ok()) {
    spdlog::warn("[account] desktop token exchange failed: {}", exchanged.error().display());
    bool report = false;
    {
      auto s = session_.lock(kSessionPoison);
      // A failure is reported only if no sign-out and no newer attempt came in between. The
      // pending entry is then put back with its original start time, so the same page can be tried
      // again within what is left of the ten minutes.
      if (s->generation == accepted.generation && s->sign_in_attempt == accepted.sign_in_attempt) {
        report = true;
        if (!s->pending) s->pending = PendingSignIn{accepted.verifier, accepted.state, accepted.started_at_ms};
      }
    }
    if (report) host.sign_in_failed(exchanged.error().user_message());
    return;
  }

  StoredTokens tokens = std::move(exchanged.value());
  // Copied before the tokens are moved into the session, because the stale and failed outcomes
  // still have to revoke it.
  std::string new_refresh = tokens.refresh_token;
  enum class Done { Stale, KeychainFailed, Installed } done;
  std::optional<std::string> replaced;
  {
    auto w = write_lock_.lock(kWritePoison);
    bool current;
    {
      auto s = session_.lock(kSessionPoison);
      current = s->generation == accepted.generation && s->sign_in_attempt == accepted.sign_in_attempt;
    }
    if (!current) {
      done = Done::Stale;
    } else if (auto saved = store_->save(tokens); !saved.ok()) {
      spdlog::warn("[account] keychain write during sign-in failed: {}", saved.error());
      done = Done::KeychainFailed;
    } else {
      // Comes after the save, so a failed save leaves the session in memory as it was.
      auto installed = with_session([&](Session& s) { return s.install(std::move(tokens), accepted); });
      if (std::holds_alternative<Stale>(installed)) {
        done = Done::Stale;
      } else {
        replaced = std::move(std::get<1>(installed));
        // Clears a flag left by an earlier failed delete; otherwise restore() would delete the
        // tokens just saved.
        host.set_sign_out_pending(false);
        done = Done::Installed;
      }
    }
  }
  switch (done) {
    // The service has issued a pair that nobody will use, so it is revoked and the newer state is
    // left alone.
    case Done::Stale: spawn_revoke(std::move(new_refresh)); return;
    case Done::KeychainFailed:
      spawn_revoke(std::move(new_refresh));
      host.state_changed(payload());
      host.sign_in_failed("Couldn't securely save your sign-in. Unlock your keychain and try again.");
      return;
    case Done::Installed:
      // Signing in over an existing session leaves the old refresh token unused.
      if (replaced) spawn_revoke(std::move(*replaced));
      host.state_changed(payload());
      host.signed_in();
      return;
  }
}

// ---- tokens -----------------------------------------------------------------

ApiResult<std::optional<std::chrono::milliseconds>> remaining(Clock& clock,
                                                              std::optional<Clock::TimePoint> deadline) {
  // No deadline means no time limit, which is not an error.
  if (!deadline) return std::optional<std::chrono::milliseconds>{};
  auto left = *deadline - clock.now();
  if (left <= Clock::Duration::zero()) return ApiError::network(std::string(kDeadlineExpired));
  // Rounds up so that 0.4 ms left becomes 1 ms and not a limit of zero.
  return std::optional<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(left));
}

// Holds the refresh lock throughout, so callers that find an expired token at the same time rotate
// it once: the next one waits and then reads the new token.
AuthResult<TokenGrant> AccountClient::access_token(AccountHost& host, std::optional<Clock::TimePoint> deadline) {
  auto r = refresh_lock_.lock(kRefreshPoison);
  // Comes before the tokens are read, since it can turn an unreadable keychain into a signed-in
  // session.
  retry_keychain(host);
  auto current = current_tokens();
  if (!current.ok()) return current.error();
  auto [tokens, generation] = std::move(current.value());
  std::int64_t threshold = sat_add(now_ms(), kRefreshMarginMs);
  auto left = remaining(*clock_, deadline);
  if (!left.ok()) return AuthError::service(left.error());
  // With an expiry at 1,000,000 ms the token is still handed out at 969,999 and rotated from
  // 970,000 on. A deadline that has passed fails even when the token is good.
  if (threshold < tokens.access_expires_at_ms) return TokenGrant{tokens.access_token, generation};
  auto rotated = rotate_locked(host, tokens.refresh_token, generation, left.value());
  if (!rotated.ok()) return rotated.error();
  // A rotation keeps the generation, so the one read before it still names this session.
  return TokenGrant{std::move(rotated.value()), generation};
}

// The caller must hold the refresh lock; two rotations at once would both spend the same refresh
// token. The lock stays held during the network call, while the write and session locks are free,
// so a sign-out need not wait for the service.
AuthResult<std::string> AccountClient::rotate_locked(AccountHost& host, const std::string& refresh_token,
                                                     std::uint64_t expected_generation,
                                                     std::optional<std::chrono::milliseconds> remaining_time) {
  auto refreshed = api_.refresh(refresh_token, remaining_time, now_ms());
  if (!refreshed.ok()) {
    const auto& e = refreshed.error();
    // The service has refused this session for good. The expected generation keeps a newer sign-in
    // from being cleared in its place.
    if (e.is_blocked_with("clear_tokens") || e.is_blocked_with("sign_in")) (void)clear_if(host, expected_generation);
    return AuthError::service(e);
  }
  StoredTokens fresh = std::move(refreshed.value());
  std::string access = fresh.access_token;
  bool saved_ok;
  bool shown_before;
  {
    auto w = write_lock_.lock(kWritePoison);
    {
      auto s = session_.lock(kSessionPoison);
      // A sign-out or new sign-in came during the call, so the fresh pair is revoked and not
      // stored.
      if (s->generation != expected_generation) {
        // signed_out_error takes the session lock again.
        s.unlock();
        spawn_revoke(fresh.refresh_token);
        return signed_out_error();
      }
    }
    auto saved = store_->save(fresh);
    saved_ok = saved.ok();
    if (!saved_ok) {
      spdlog::warn("[account] keychain write after token rotation failed: {}", saved.error());
      // The old pair's refresh token was just invalidated by the service.
      if (auto removed = store_->remove(); !removed.ok())
        spdlog::warn("[account] could not quarantine stale rotated token: {}", removed.error());
    }
    {
      auto s = session_.lock(kSessionPoison);
      // Whether the session was shown as stored before this rotation. Compared with saved_ok
      // below, it lets the host hear only of a change, not of each rotation.
      shown_before = s->auth == AuthState::SignedIn             ? s->persisted
                     : s->auth == AuthState::KeychainUnavailable ? false
                                                                 : true;
      if (s->auth == AuthState::SignedIn && s->generation == expected_generation) {
        s->tokens = std::move(fresh);
        // After a failed save the fresh tokens go on working from memory, and retry_keychain tries
        // to save them on the next access_token call.
        s->persisted = saved_ok;
      }
    }
    // After a failed save the store may still hold the old pair, so restore() must delete it
    // rather than load it.
    host.set_sign_out_pending(!saved_ok);
  }
  if (shown_before != saved_ok) host.state_changed(payload());
  return access;
}

// Repairs either a session that could not be read at launch or tokens that could not be saved. If
// the keychain fails again, the state is unchanged and the next call tries once more.
void AccountClient::retry_keychain(AccountHost& host) {
  {
    auto s = session_.lock(kSessionPoison);
    bool wanted = s->auth == AuthState::KeychainUnavailable || (s->auth == AuthState::SignedIn && !s->persisted);
    // The usual case ends here without waiting for the write lock.
    if (!wanted) return;
  }
  bool changed = false;
  {
    auto w = write_lock_.lock(kWritePoison);
    AuthState auth;
    StoredTokens tokens;
    bool persisted;
    {
      // Read again, because the state may have changed before the write lock was obtained.
      auto s = session_.lock(kSessionPoison);
      auth = s->auth;
      persisted = s->persisted;
      if (auth == AuthState::SignedIn) tokens = s->tokens;
    }
    if (auth == AuthState::SignedIn && !persisted) {
      if (store_->save(tokens).ok()) {
        {
          auto s = session_.lock(kSessionPoison);
          if (s->auth == AuthState::SignedIn) s->persisted = true;
        }
        host.set_sign_out_pending(false);
        changed = true;
      }
    } else if (auth == AuthState::KeychainUnavailable) {
      auto loaded = store_->load();
      if (loaded.ok()) {
        auto s = session_.lock(kSessionPoison);
        if (s->auth == AuthState::KeychainUnavailable) {
          if (loaded.value()) {
            s->auth = AuthState::SignedIn;
            s->tokens = std::move(*loaded.value());
            s->persisted = true;
          } else {
            // The keychain can be read again but holds no session, so dictation is no longer
            // allowed.
            s->auth = AuthState::SignedOut;
          }
        }
        changed = true;
      }
    }
  }
  if (changed) host.state_changed(payload());
}

// Answers nullopt if the session left its initial state earlier, for example through a sign-in.
// The write lock covers the check, the store and the change, so no sign-in can be installed in
// between.
std::optional<bool> AccountClient::restore(AccountHost& host) {
  std::optional<bool> result;
  {
    auto w = write_lock_.lock(kWritePoison);
    {
      auto s = session_.lock(kSessionPoison);
      if (s->auth != AuthState::NotRestored) return std::nullopt;
    }
    LaunchRead read;
    // An unfinished sign-out comes first: the tokens are not loaded even when the delete fails
    // again, and the flag then stays set for the next launch.
    if (host.sign_out_pending()) {
      auto removed = store_->remove();
      if (removed.ok())
        host.set_sign_out_pending(false);
      else
        spdlog::warn("[account] retried sign-out keychain delete failed: {}", removed.error());
      read.kind = LaunchRead::Kind::NoTokens;
    } else {
      auto loaded = store_->load();
      if (!loaded.ok()) {
        spdlog::warn("[account] keychain unavailable at launch (treated as transient): {}", loaded.error());
        // Kept apart from "no tokens", so that retry_keychain can still find the session later.
        read.kind = LaunchRead::Kind::KeychainUnavailable;
      } else if (loaded.value()) {
        read.kind = LaunchRead::Kind::Tokens;
        read.tokens = std::move(*loaded.value());
      }
    }
    result = with_session([&](Session& s) { return s.restore(read); });
  }
  host.state_changed(payload());
  return result;
}

void AccountClient::spawn_revoke(std::string refresh_token) {
  // The job gets its own copy, so the detached thread does not depend on this client's lifetime.
  // Callers do not learn how the revocation went.
  PlatformApi api = api_;
  auto job = [api = std::move(api), token = std::move(refresh_token)] { api.revoke(token); };
  if (revoke_runner_) {
    revoke_runner_(std::move(job));
    return;
  }
  try {
    std::thread([job = std::move(job)] { run_thread_entry("quor-account-revoke", job); }).detach();
  } catch (const std::system_error&) {
    throw Panic("failed to spawn thread");
  }
}

// ---- authorised requests ----------------------------------------------------

AuthResult<json::Json> AccountClient::send_authorized(AccountHost& host, std::optional<Clock::TimePoint> deadline,
                                                      const AuthorizedOperation& op) {
  // Runs the operation at most twice: once with the current token and, if the service answers
  // "refresh", once more with another. Later changes are tied to the generation of this first
  // grant.
  auto grant = access_token(host, deadline);
  if (!grant.ok()) return grant.error();
  const std::uint64_t generation = grant.value().generation;
  std::string token = grant.value().access_token;

  auto left = remaining(*clock_, deadline);
  if (!left.ok()) return AuthError::service(left.error());
  auto result = op(token, left.value());

  if (!result.ok() && result.error().is_blocked_with("refresh")) {
    std::string retry_token;
    {
      auto r = refresh_lock_.lock(kRefreshPoison);
      auto current = current_tokens();
      if (!current.ok()) return current.error();
      auto& [stored, stored_generation] = current.value();
      // Another session is in place by now; repeating the request would send it with that
      // session's token.
      if (stored_generation != generation) return signed_out_error();
      // If the stored token is still the refused one, it is rotated here. If it differs, another
      // request has already rotated it, and a second rotation would be wasted.
      if (stored.access_token == token) {
        auto rem = remaining(*clock_, deadline);
        if (!rem.ok()) return AuthError::service(rem.error());
        auto rotated = rotate_locked(host, stored.refresh_token, generation, rem.value());
        if (!rotated.ok()) return rotated.error();
        retry_token = std::move(rotated.value());
      } else {
        retry_token = stored.access_token;
      }
    }
    // Measured again, since waiting for the lock and rotating have used up part of the time.
    auto rem = remaining(*clock_, deadline);
    if (!rem.ok()) return AuthError::service(rem.error());
    result = op(retry_token, rem.value());
  }
  // Applies to the first or the repeated result. If the session has changed since the grant,
  // clear_if answers Stale and leaves the new one in place.
  if (!result.ok() && (result.error().is_blocked_with("clear_tokens") || result.error().is_blocked_with("sign_in")))
    (void)clear_if(host, generation);
  if (!result.ok()) return AuthError::service(result.error());
  return std::move(result.value());
}

}  // namespace quor::account
