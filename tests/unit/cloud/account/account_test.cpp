// The account client against an in-memory token store, a recording host and
// a scripted service, with a clock that only moves when told to.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/account/account.h"
#include "cloud/account/commands.h"
#include "cloud/account/keyring_store.h"
#include "support/account/fakes.h"
#include "support/fake_clock.h"

namespace quor {
namespace {

using account::AccountClient;
using account::ApiError;
using account::AuthState;
using account::StoredTokens;
using json::Json;
using namespace std::chrono_literals;

// These paths are the keys of the scripted service: answer() sets what a path replies, seen()
// returns the requests that arrived there.
constexpr const char* kExchange = "/api/v1/auth/desktop/exchange";
constexpr const char* kRefresh = "/api/v1/auth/refresh";
constexpr const char* kLogout = "/api/v1/auth/logout";

// Builds the body of a successful exchange or refresh. A small access_s, such as 1, puts the token
// inside the 30 s refresh margin from the start, so the next access_token call has to refresh.
std::string token_answer(const std::string& access, const std::string& refresh, long access_s = 900) {
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"access_token_expires_in_seconds", access_s},
              {"refresh_token_expires_in_seconds", 2592000}}
      .dump();
}

// Holds one client together with the fakes around it. service is declared before client, so the
// fixture lets go of the client before the service whose transport it was built with is destroyed.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    clock = std::make_shared<test::FakeClock>();
    // The client owns its token store, so the tests look at stored items and set failures through
    // this shared part. A second client built on the same object sees the same keychain, which is
    // how a relaunch is played.
    keychain = std::make_shared<test::FakeTokenStore::Shared>();
    client = std::make_shared<AccountClient>(account::PlatformApi("http://127.0.0.1:9", service.transport()),
                                             std::make_unique<test::FakeTokenStore>(keychain), clock);
    // A fixed name lets the exchange body be compared literally.
    client->set_device_name_source([] { return std::string("test-host"); });
    // Runs the revocation on the calling thread, so the logout request is in service.seen() as
    // soon as the client call returns and no test has to wait for it.
    client->set_revoke_runner([](std::function<void()> job) { job(); });
  }
  std::int64_t now() { return client->now_ms(); }
  // Goes through the whole browser sign-in instead of writing the session directly, so generation,
  // keychain and host records move as they do for a user. A failed ASSERT leaves just this helper;
  // the calling test continues.
  void sign_in_with(const std::string& access, const std::string& refresh, long access_s = 900) {
    service.answer(kExchange, {200, token_answer(access, refresh, access_s)});
    ASSERT_TRUE(client->begin_sign_in(host).ok());
    client->complete_sign_in(host, "code-1", pending_state());
    ASSERT_TRUE(client->payload().signed_in);
  }
  // Returns an empty string when no sign-in is pending, so callers need not check first.
  std::string pending_state() {
    return client->with_session([](account::Session& s) { return s.pending ? s.pending->state : std::string(); });
  }
  // Changes when a session is cleared; tests pass it, or a neighbouring value, to check that late
  // work for another session is refused.
  std::uint64_t generation() {
    return client->with_session([](account::Session& s) { return s.generation; });
  }

  test::FakeService service;
  std::shared_ptr<test::FakeClock> clock;
  std::shared_ptr<test::FakeTokenStore::Shared> keychain;
  std::shared_ptr<AccountClient> client;
  test::RecordingHost host;
};

TEST_F(AccountTest, PayloadGateAndRefusalFollowTheSessionState) {
  struct Case {
    AuthState auth;
    bool persisted;
    account::AccountStatePayload payload;
    bool allowed;
    std::string_view refusal;
  } cases[] = {
      {AuthState::NotRestored, false, {false, false, false}, false, account::kSignInText},
      {AuthState::SignedOut, false, {false, false, false}, false, account::kSignInText},
      {AuthState::KeychainUnavailable, false, {false, true, false}, true, account::kKeychainText},
      {AuthState::SignedIn, true, {true, false, false}, true, ""},
      {AuthState::SignedIn, false, {true, true, false}, true, ""},
  };
  for (const auto& c : cases) {
    // Tokens are put in for all cases, signed-out ones included, so a refusal shows that the
    // client goes by the auth state and not by whether tokens happen to be present.
    client->with_session([&](account::Session& s) {
      s.auth = c.auth;
      s.persisted = c.persisted;
      s.tokens = StoredTokens{"a", "r", 1, 2};
    });
    EXPECT_EQ(client->payload(), c.payload) << static_cast<int>(c.auth);
    // An unavailable keychain is the mixed case: dictation stays allowed although current_tokens
    // refuses with the keychain text.
    EXPECT_EQ(client->dictation_allowed(), c.allowed);
    auto tokens = client->current_tokens();
    // An empty refusal in the table means that the tokens are handed out.
    if (c.refusal.empty()) {
      ASSERT_TRUE(tokens.ok());
      EXPECT_EQ(tokens.value().first.access_token, "a");
    } else {
      ASSERT_FALSE(tokens.ok());
      EXPECT_EQ(*tokens.error().refusal, c.refusal);
    }
  }
  // A pending sign-in counts for 600000 ms, and a start in the future counts too.
  account::Session s;
  s.pending = account::PendingSignIn{"v", "s", 1'000'000};
  // With the start at 1'000'000, the time 1'600'000 is exactly 600000 ms later and still counts,
  // one more millisecond does not. At 0 the age is negative, as after a clock set back, and the
  // sign-in stays pending.
  EXPECT_TRUE(s.payload(1'600'000).sign_in_pending);
  EXPECT_FALSE(s.payload(1'600'001).sign_in_pending);
  EXPECT_TRUE(s.payload(0).sign_in_pending);
}

TEST_F(AccountTest, TokenResponsesAndStoredTokens) {
  std::int64_t t0 = 1'000;
  struct Case {
    Json life;
    std::int64_t expected;
  } lifetimes[] = {{Json(60), 60'000},  {Json(0), 900'000},     {Json(-5), 900'000}, {Json(1.5), 900'000},
                   {Json("60"), 900'000}, {Json(), 900'000},    {Json(UINT64_MAX), 900'000},
                   {Json(INT64_MAX), INT64_MAX}};
  for (const auto& c : lifetimes) {
    Json r = {{"access_token", "a"}, {"refresh_token", "r"}};
    // A null in the table means that the field is left out, not that it is sent as null.
    if (!c.life.is_null()) r["access_token_expires_in_seconds"] = c.life;
    auto t = account::tokens_from_response(r, t0);
    ASSERT_TRUE(t.ok());
    // The saturated value is compared as it is, because adding t0 to INT64_MAX would overflow in
    // the test itself.
    EXPECT_EQ(t.value().access_expires_at_ms, c.expected == INT64_MAX ? INT64_MAX : t0 + c.expected) << c.life;
    // No refresh lifetime is sent here, so this is the fallback of 2'592'000 s, counted from t0.
    EXPECT_EQ(t.value().refresh_expires_at_ms, t0 + 2'592'000'000);
  }
  // Both tokens are missing, and the error names access_token, the one checked first.
  auto missing = account::tokens_from_response(Json::object(), t0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ApiError::Kind::Malformed);
  EXPECT_EQ(missing.error().description, "token response missing access_token");
  // An empty string counts as missing, so a session cannot be installed with a refresh token that
  // is blank.
  auto empty_refresh = account::tokens_from_response(Json{{"access_token", "a"}, {"refresh_token", ""}}, t0);
  EXPECT_EQ(empty_refresh.error().description, "token response missing refresh_token");

  StoredTokens t{"acc", "ref", 5, 6};
  // Compared character by character, key order included; the order is not alphabetical, so
  // building this text with a key-sorting JSON object would fail here.
  EXPECT_EQ(account::serialize_tokens(t),
            R"({"access_token":"acc","access_expires_at_ms":5,"refresh_token":"ref","refresh_expires_at_ms":6})");
  EXPECT_EQ(account::parse_tokens(account::serialize_tokens(t)), t);
  // An unknown key is ignored, while a missing field or a number written as text, in the two
  // checks below, makes the whole item unreadable.
  EXPECT_EQ(account::parse_tokens(
                R"({"access_token":"a","access_expires_at_ms":1,"refresh_token":"r","refresh_expires_at_ms":2,"x":3})"),
            (StoredTokens{"a", "r", 1, 2}));
  EXPECT_FALSE(account::parse_tokens(R"({"access_token":"a","access_expires_at_ms":1,"refresh_token":"r"})"));
  EXPECT_FALSE(account::parse_tokens(
      R"({"access_token":"a","access_expires_at_ms":"1","refresh_token":"r","refresh_expires_at_ms":2})"));
  EXPECT_FALSE(account::parse_tokens("not json"));
}

// Follows one sign-in from the opened URL to the stored tokens. A callback with the wrong state
// comes first, to show that it neither reaches the service nor uses up the pending sign-in.
TEST_F(AccountTest, BrowserSignInExchangesStoresAndInstalls) {
  service.answer(kExchange, {200, token_answer("acc-1", "ref-1")});
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  ASSERT_EQ(host.opened.size(), 1u);
  // A reference into host.opened: it stays valid as long as no further page is opened in this
  // test, since the vector may then move its strings.
  const std::string& url = host.opened[0];
  std::string state = pending_state();
  ASSERT_EQ(state.size(), 22u);
  // Copied now, because the pending sign-in is gone once the exchange has succeeded, and the
  // request body has to be checked against it.
  auto verifier = client->with_session([](account::Session& s) { return s.pending->verifier; });
  ASSERT_EQ(verifier.size(), 43u);
  // The URL carries just the challenge derived from the verifier; the verifier itself first leaves
  // the client in the exchange request checked below.
  EXPECT_EQ(url, "http://127.0.0.1:9/desktop/authorize?code_challenge=" + account::pkce_challenge(verifier) +
                     "&code_challenge_method=S256&state=" + state + "&callback_scheme=vantor-beta");
  EXPECT_TRUE(host.states.back().sign_in_pending);

  // A callback with another state is refused and keeps the pending sign-in.
  client->complete_sign_in(host, "code-1", state + "x");
  EXPECT_EQ(host.failures.back(),
            "That sign-in link was stale. Use the most recent browser tab, or start the sign-in again.");
  client->complete_sign_in(host, "code-1", state);
  auto seen = service.seen(kExchange);
  // One request, not two: the callback with the altered state was turned away before anything was
  // sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"app_version":"0.8.0-beta.137.1","code_verifier":")" + verifier +
                              R"(","contract_version":"2026-08-02.realtime-r2","desktop_auth_code":"code-1",)"
                              R"("device_name":"test-host"})");
  // The exchange is what obtains the first token, so it goes out without an authorization header.
  for (const auto& [name, value] : seen[0].headers) EXPECT_NE(name, "authorization");
  EXPECT_EQ(keychain->item->access_token, "acc-1");
  EXPECT_EQ(client->payload(), (account::AccountStatePayload{true, false, false}));
  EXPECT_EQ(host.signed_in_calls, 1);
  // The single failure is the stale link from above; the successful exchange added none.
  EXPECT_EQ(host.failures.size(), 1u);

  // The same callback again after the install: nothing at all.
  auto states = host.states.size();
  client->complete_sign_in(host, "code-1", state);
  EXPECT_EQ(host.failures.size(), 1u);
  EXPECT_EQ(host.states.size(), states);
  EXPECT_EQ(service.seen(kExchange).size(), 1u);
}

// Runs several sign-ins on one client in sequence, so each section starts from the session the
// previous one left. The one scripted exchange answer serves both successful sign-ins.
TEST_F(AccountTest, SignInEdgeCases) {
  // Two quick starts: the first tab is stale, the second completes.
  service.answer(kExchange, {200, token_answer("acc", "ref")});
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  auto first = pending_state();
  // A second start replaces the pending sign-in, state included, so the link from the first tab no
  // longer matches.
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  auto second = pending_state();
  client->complete_sign_in(host, "c", first);
  EXPECT_EQ(host.failures.back(),
            "That sign-in link was stale. Use the most recent browser tab, or start the sign-in again.");
  EXPECT_FALSE(client->payload().signed_in);
  client->complete_sign_in(host, "c", second);
  EXPECT_TRUE(client->payload().signed_in);

  // No sign-in in progress while signed out.
  (void)client->clear_if(host, std::nullopt);
  // The same link that was ignored silently while signed in is reported once the session has been
  // cleared, because then there is neither a session nor a pending sign-in to explain it.
  client->complete_sign_in(host, "c", second);
  EXPECT_EQ(host.failures.back(), "No sign-in in progress. Start the sign-in from the app.");

  // 600000 ms is accepted, 600001 ms is too late and drops the pending sign-in.
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  clock->advance(600'000ms);
  client->complete_sign_in(host, "c", pending_state());
  // The session was cleared above, so being signed in proves that the callback at exactly 600000
  // ms went through.
  EXPECT_TRUE(client->payload().signed_in);
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  auto late = pending_state();
  clock->advance(600'001ms);
  client->complete_sign_in(host, "c", late);
  EXPECT_EQ(host.failures.back(), "Sign-in took too long. Please try again.");
  // The client is still signed in from the section before, so the payload's signed_in flag could
  // not show the outcome; the pending entry itself is checked. A stale state keeps it, a late one
  // removes it.
  EXPECT_FALSE(client->with_session([](account::Session& s) { return s.pending.has_value(); }));

  // A browser that cannot be opened drops the pending sign-in and reports.
  host.browser_error = "failed to open browser: no opener";
  auto r = client->begin_sign_in(host);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to open browser: no opener");
  EXPECT_FALSE(client->payload().sign_in_pending);
}

TEST_F(AccountTest, FailedExchangePutsThePendingSignInBack) {
  // The two answers are used in order: the first attempt gets the 503, the second the tokens.
  service.answer(kExchange, {503, R"({"error":{"code":"service_unavailable","message":"Down for a moment."}})"});
  service.answer(kExchange, {200, token_answer("acc", "ref")});
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  auto state = pending_state();
  client->complete_sign_in(host, "c", state);
  // The service's own message is shown to the user unchanged.
  EXPECT_EQ(host.failures.back(), "Down for a moment.");
  EXPECT_TRUE(client->payload().sign_in_pending);
  // The same state works again because the failed exchange restored the pending sign-in; the user
  // can follow the same link without a new start.
  client->complete_sign_in(host, "c", state);
  EXPECT_TRUE(client->payload().signed_in);
}

// The service has issued tokens, but they cannot be stored. The client then stays signed out and
// gives the new refresh token back to the service instead of running on a session that the next
// launch would not find.
TEST_F(AccountTest, KeychainWriteFailureAtSignInKeepsNothingAndRevokes) {
  keychain->fail_save = true;
  service.answer(kExchange, {200, token_answer("acc", "ref-new")});
  service.answer(kLogout, {200, ""});
  ASSERT_TRUE(client->begin_sign_in(host).ok());
  client->complete_sign_in(host, "c", pending_state());
  EXPECT_EQ(host.failures.back(), "Couldn't securely save your sign-in. Unlock your keychain and try again.");
  EXPECT_FALSE(client->payload().signed_in);
  // Unlike after a 503, the pending sign-in is not restored: the exchange itself succeeded, so
  // another try needs a new start.
  EXPECT_FALSE(client->payload().sign_in_pending);
  auto revoked = service.seen(kLogout);
  // Readable at once, because the fixture runs the revocation inline.
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].body, R"({"refresh_token":"ref-new","scope":"current_device"})");
}

// The exchange is held in flight while something else happens to the session.
TEST_F(AccountTest, RacesDuringTheExchange) {
  for (bool sign_out_meanwhile : {true, false}) {
    SCOPED_TRACE(sign_out_meanwhile ? "sign-out during the exchange" : "second delivery during the exchange");
    // A host per case, so failures and signed_in_calls start from zero while the client is reused.
    test::RecordingHost h;
    // The third value holds the answer back until service.release(), which keeps the exchange in
    // flight while the session is changed.
    service.answer(kExchange, {200, token_answer("acc", "ref-held"), true});
    service.answer(kLogout, {200, ""});
    ASSERT_TRUE(client->begin_sign_in(h).ok());
    auto state = pending_state();
    // Requests add up over both loop passes, so the wait further down is for one more than there
    // were before.
    auto before = service.seen(kExchange).size();
    std::thread t([&] { client->complete_sign_in(h, "c", state); });
    // Waits until the request has reached the service. Acting earlier could hit the session before
    // the pending sign-in was taken, and the race would not be tested.
    ASSERT_TRUE(service.wait_for(kExchange, before + 1));
    if (sign_out_meanwhile) {
      (void)client->clear_if(h, std::nullopt);
    } else {
      // While the first is exchanging and the user was signed out, the same
      // link again finds no pending sign-in.
      client->complete_sign_in(h, "c", state);
      EXPECT_EQ(h.failures.back(), "No sign-in in progress. Start the sign-in from the app.");
    }
    service.release();
    t.join();
    EXPECT_EQ(client->payload().signed_in, !sign_out_meanwhile);
    EXPECT_EQ(h.signed_in_calls, sign_out_meanwhile ? 0 : 1);
    if (sign_out_meanwhile) {
      // A sign-out during the exchange is the user's own choice, so no failure is shown for it.
      EXPECT_TRUE(h.failures.empty());
      EXPECT_FALSE(keychain->item.has_value());
      auto revoked = service.seen(kLogout);
      ASSERT_FALSE(revoked.empty());
      // The tokens that arrive after the sign-out are not installed; their refresh token is sent
      // to the logout path instead.
      EXPECT_NE(revoked.back().body.find("ref-held"), std::string::npos);
    }
    (void)client->clear_if(h, std::nullopt);
  }
}

TEST_F(AccountTest, ClearIfHonoursTheGenerationAndSurvivesAFailedDelete) {
  sign_in_with("acc", "ref");
  auto gen = generation();
  auto states = host.states.size();
  // A generation other than the current one yields Stale and changes nothing: no state is emitted,
  // and both the session and the stored item stay.
  auto stale = client->clear_if(host, gen + 1);
  EXPECT_TRUE(std::holds_alternative<account::Stale>(stale));
  EXPECT_TRUE(client->payload().signed_in);
  EXPECT_EQ(host.states.size(), states);
  EXPECT_TRUE(keychain->item.has_value());

  keychain->fail_remove = true;
  auto cleared = client->clear_if(host, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(cleared));
  // Alternative 1 holds the refresh token of the session that was cleared, here "ref", which is no
  // longer available from the client afterwards.
  EXPECT_EQ(std::get<1>(cleared), std::optional<std::string>("ref"));
  EXPECT_FALSE(client->payload().signed_in);
  EXPECT_TRUE(host.pending_flag) << "the delete is owed to the next launch";
  // One call for the whole test, so the stale attempt announced nothing. The value is true for
  // this sign-out and false in the tests where the service ends the session.
  EXPECT_EQ(host.signed_out_calls, std::vector<bool>{true});
  // Exactly one step up: the clear counts although the keychain delete failed, and the stale call
  // did not count.
  EXPECT_EQ(generation(), gen + 1);

  // The next launch deletes without reading, and starts signed out.
  auto next = std::make_shared<AccountClient>(account::PlatformApi("http://127.0.0.1:9", service.transport()),
                                              std::make_unique<test::FakeTokenStore>(keychain), clock);
  keychain->fail_remove = false;
  // The load counter is compared before and after, since the item still lies in the keychain and
  // reading it would bring back the signed-out session.
  int loads = keychain->loads;
  EXPECT_EQ(next->restore(host), std::optional<bool>(false));
  EXPECT_EQ(keychain->loads, loads);
  EXPECT_FALSE(keychain->item.has_value());
  EXPECT_FALSE(host.pending_flag);
}

TEST_F(AccountTest, RestoreAtLaunch) {
  keychain->item = StoredTokens{"a", "r", 1, 2};
  // The result has three forms: true for a restored session, false when the launch starts without
  // one, and no value when a restore has already happened.
  EXPECT_EQ(client->restore(host), std::optional<bool>(true));
  EXPECT_EQ(host.states.back(), (account::AccountStatePayload{true, false, false}));
  EXPECT_EQ(client->restore(host), std::nullopt) << "only the first read counts";

  auto locked = std::make_shared<test::FakeTokenStore::Shared>();
  locked->fail_load = true;
  AccountClient c2(account::PlatformApi("http://127.0.0.1:9", service.transport()),
                   std::make_unique<test::FakeTokenStore>(locked), clock);
  // A keychain that cannot be read is not treated as signed out: the result is false, but the
  // payload raises its keychain flag and dictation stays allowed.
  EXPECT_EQ(c2.restore(host), std::optional<bool>(false));
  EXPECT_EQ(c2.payload(), (account::AccountStatePayload{false, true, false}));
  EXPECT_TRUE(c2.dictation_allowed());
  // The keychain opens later: the next token request reads it.
  locked->fail_load = false;
  // Expiry at the far end keeps the token out of the refresh margin, so the request below has to
  // be answered from the keychain alone; no refresh answer is scripted.
  locked->item = StoredTokens{"a2", "r2", INT64_MAX, INT64_MAX};
  auto grant = c2.access_token(host, std::nullopt);
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant.value().access_token, "a2");
}

TEST_F(AccountTest, RefreshMarginAndOneRefreshForConcurrentCallers) {
  sign_in_with("acc-0", "ref-0", 60);
  // 60 s lifetime: 30001 ms left hands the token out, 30000 ms refreshes.
  clock->advance(29'999ms);
  auto g = client->access_token(host, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().access_token, "acc-0");
  EXPECT_TRUE(service.seen(kRefresh).empty());
  // One more millisecond makes 30'000 ms of age, leaving exactly 30'000 ms, which is the first
  // value that refreshes.
  clock->advance(1ms);

  service.answer(kRefresh, {200, token_answer("acc-1", "ref-1"), true});
  // std::launch::async forces real threads; with the default policy the calls could be deferred
  // until get() and would not overlap.
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&] {
      auto r = client->access_token(host, std::nullopt);
      return r.ok() ? r.value().access_token : std::string("failed");
    }));
  ASSERT_TRUE(service.wait_for(kRefresh, 1));
  // Gives the other callers time to arrive while the refresh is held. If one comes later it finds
  // the new token, so a slow machine makes the check weaker but does not break it.
  std::this_thread::sleep_for(50ms);
  service.release();
  for (auto& f : callers) EXPECT_EQ(f.get(), "acc-1");
  auto refreshes = service.seen(kRefresh);
  // Refresh tokens rotate, so a second request with "ref-0" would send one that the first had
  // already replaced. The callers therefore share a single refresh.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            R"({"app_version":"0.8.0-beta.137.1","contract_version":"2026-08-02.realtime-r2","refresh_token":"ref-0"})");
  EXPECT_EQ(keychain->item->refresh_token, "ref-1");

  // A deadline that has passed fails before anything is sent, valid token or not.
  auto late = client->access_token(host, clock->now());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(account::to_cloud_failure(late.error()).code, "network_error");
  EXPECT_EQ(late.error().api.description, "cloud request deadline expired before send");
}

TEST_F(AccountTest, RotationTheKeychainCannotStore) {
  // A lifetime of 1 s lies below the 30 s margin, so the next request refreshes without moving the
  // clock.
  sign_in_with("acc-0", "ref-0", 1);
  keychain->fail_save = true;
  service.answer(kRefresh, {200, token_answer("acc-1", "ref-1")});
  // The rotation succeeded at the service and failed in the keychain. The caller still gets the
  // new token, and the payload shows that the session lives in memory only.
  auto g = client->access_token(host, std::nullopt);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().access_token, "acc-1");
  EXPECT_EQ(client->payload(), (account::AccountStatePayload{true, true, false}));
  EXPECT_FALSE(keychain->item.has_value()) << "the invalidated old pair is not kept";
  EXPECT_TRUE(host.pending_flag);
  // The next request writes the pair again and the state clears.
  keychain->fail_save = false;
  // "acc-1" is valid for 900 s, so this call does not need a refresh; what it does is retry the
  // save.
  ASSERT_TRUE(client->access_token(host, std::nullopt).ok());
  EXPECT_EQ(client->payload(), (account::AccountStatePayload{true, false, false}));
  EXPECT_EQ(keychain->item->refresh_token, "ref-1");
  EXPECT_FALSE(host.pending_flag);
}

TEST_F(AccountTest, RefusedRefreshSignsOutOnlyTheSessionItCameFrom) {
  sign_in_with("acc-0", "ref-0", 1);
  service.answer(kRefresh, {401, R"({"error":{"code":"auth_required","message":"x","auth_action":"clear_tokens"}})"});
  auto g = client->access_token(host, std::nullopt);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(account::to_cloud_failure(g.error()).code, "auth_required");
  EXPECT_FALSE(client->payload().signed_in);
  // False marks a session ended by the service, in contrast to the true recorded when the user
  // signs out.
  EXPECT_EQ(host.signed_out_calls.back(), false);

  // A refusal arriving after a new sign-in leaves the new session alone.
  sign_in_with("acc-A", "ref-A", 1);
  auto old_generation = generation() - 1;
  EXPECT_TRUE(std::holds_alternative<account::Stale>(client->clear_if(host, old_generation)));
  // Uses the token of the current session with an older generation, so the generation is the only
  // thing that can give the call away as stale. It must fail without touching the new session.
  auto r = client->rotate_locked(host, "ref-A", old_generation, std::nullopt);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(client->payload().signed_in);
}

TEST_F(AccountTest, SignOutDuringARefresh) {
  sign_in_with("acc-0", "ref-0", 1);
  service.answer(kRefresh, {200, token_answer("acc-1", "ref-1"), true});
  service.answer(kLogout, {200, ""});
  // Runs on another thread, because the held refresh answer would otherwise block the sign-out
  // below.
  auto f = std::async(std::launch::async, [&] { return client->access_token(host, std::nullopt); });
  ASSERT_TRUE(service.wait_for(kRefresh, 1));
  (void)client->clear_if(host, std::nullopt);
  service.release();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  // The service answers 200, but the session the refresh belonged to is gone, so the caller is
  // told to sign in and does not receive the new token.
  EXPECT_EQ(*r.error().refusal, "Sign in to use cloud features.");
  EXPECT_FALSE(keychain->item.has_value());
  auto revoked = service.seen(kLogout);
  ASSERT_FALSE(revoked.empty());
  // The sign-out saw just the old pair. The pair issued afterwards is revoked separately, as it
  // would otherwise stay valid at the service with no one holding it.
  EXPECT_NE(revoked.back().body.find("ref-1"), std::string::npos);
}

TEST_F(AccountTest, AuthorisedRequestsRetryOnceAndSignOutByGeneration) {
  sign_in_with("acc-0", "ref-0");
  service.answer(kRefresh, {200, token_answer("acc-1", "ref-1")});
  std::mutex mu;
  std::vector<std::string> tokens_used;
  int refresh_answers = 1;
  auto op = [&](const std::string& token, std::optional<std::chrono::milliseconds>) -> account::ApiResult<Json> {
    std::lock_guard lk(mu);
    tokens_used.push_back(token);
    // "acc-0" is answered with "refresh" and leaves the counter alone. For "acc-1" the test is 1 >
    // 1, which is false, so the retry succeeds.
    if (token == "acc-0" || refresh_answers-- > 1) return ApiError::blocked("auth_required", "", "refresh");
    return Json{{"ok", true}};
  };
  auto r = client->send_authorized(host, std::nullopt, op);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tokens_used, (std::vector<std::string>{"acc-0", "acc-1"}));
  EXPECT_EQ(service.seen(kRefresh).size(), 1u);

  // "refresh" to the retry too: returned as it is, no second retry.
  tokens_used.clear();
  auto always = [&](const std::string& token, std::optional<std::chrono::milliseconds>) -> account::ApiResult<Json> {
    tokens_used.push_back(token);
    return ApiError::blocked("rate_limited", "Slow down.", "refresh");
  };
  service.answer(kRefresh, {200, token_answer("acc-2", "ref-2")});
  auto twice = client->send_authorized(host, std::nullopt, always);
  ASSERT_FALSE(twice.ok());
  // One attempt with the token at hand and one after the rotation. Without the limit this
  // operation would loop, since it answers "refresh" each time.
  EXPECT_EQ(tokens_used.size(), 2u);
  auto failure = account::to_cloud_failure(twice.error());
  EXPECT_EQ(failure.code, "rate_limited");
  EXPECT_EQ(failure.message, "Slow down.");

  // 401 without an action does not sign out; "sign_in" does, with explicit false.
  auto plain = client->send_authorized(host, std::nullopt, [](const std::string&, auto) -> account::ApiResult<Json> {
    return ApiError::blocked("http_401", "");
  });
  EXPECT_FALSE(plain.ok());
  EXPECT_TRUE(client->payload().signed_in);
  // The action decides about the sign-out, not the code: a code the client does not know still
  // ends the session when it comes with "sign_in", and is passed on unchanged.
  auto refused = client->send_authorized(host, std::nullopt, [](const std::string&, auto) -> account::ApiResult<Json> {
    return ApiError::blocked("some_new_code", "", "sign_in");
  });
  EXPECT_EQ(account::to_cloud_failure(refused.error()).code, "some_new_code");
  EXPECT_FALSE(client->payload().signed_in);
  EXPECT_EQ(host.signed_out_calls.back(), false);
}

TEST_F(AccountTest, ConcurrentRefreshAnswersRotateOnce) {
  sign_in_with("acc-0", "ref-0");
  service.answer(kRefresh, {200, token_answer("acc-1", "ref-1")});
  std::atomic<int> first_tries{0};
  std::promise<void> all_tried;
  // A shared future, because several threads wait on the same gate.
  std::shared_future<void> gate = all_tried.get_future().share();
  auto op2 = [&, gate](const std::string& token, std::optional<std::chrono::milliseconds> l) -> account::ApiResult<Json> {
    if (token == "acc-0") {
      // Every caller gets its "refresh" answer before any of them retries.
      if (++first_tries == 3) all_tried.set_value();
      // The third caller opens the gate, so the number compared above has to equal the number of
      // calls started below; with fewer callers they would wait here forever. No rotation can
      // happen before, since it needs a "refresh" answer first.
      gate.wait();
      return ApiError::blocked("auth_required", "", "refresh");
    }
    // Returns the token it was called with, so the result shows which one each retry used.
    return Json(token);
  };
  std::vector<std::future<account::AuthResult<Json>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return client->send_authorized(host, std::nullopt, op2); }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Json("acc-1"));
  }
  // The first caller rotates; the others find that the token they failed with has already been
  // replaced and retry with "acc-1".
  EXPECT_EQ(service.seen(kRefresh).size(), 1u);
}

TEST(AccountApi, AnswersBecomeValuesOrErrors) {
  auto reply = [](long status, std::string body) {
    http::Fetched f;
    f.reply = http::Reply{status, {}, std::move(body)};
    return f;
  };
  // A success whose body is blank gives a JSON null and not a parse error, so endpoints that
  // return nothing work.
  auto ok_empty = account::parse_response(reply(200, " \n "), "POST", "/p");
  ASSERT_TRUE(ok_empty.ok());
  EXPECT_TRUE(ok_empty.value().is_null());
  auto not_json = account::parse_response(reply(200, "<html>"), "POST", "/p");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind, ApiError::Kind::Malformed);
  EXPECT_EQ(not_json.error().user_message(), "Unexpected response from the Vantor service.");
  // rfind with position 0 is a prefix test. The description names method and path for the log,
  // while the user text above stays general.
  EXPECT_EQ(not_json.error().description.rfind("POST /p: ", 0), 0u);

  struct Case {
    long status;
    std::string body;
    std::string code, message, user;
    std::optional<std::string> action;
  } cases[] = {
      {429, R"({"error":{"code":"rate_limited","message":"Too many."}})", "rate_limited", "Too many.", "Too many.", {}},
      {502, "<html>bad gateway</html>", "http_502", "", "Request blocked (http_502).", {}},
      {400, R"({"error":{"code":"invalid_request","message":"   "}})", "invalid_request", "   ",
       "Request blocked (invalid_request).", {}},
      {401, R"({"error":{"code":"auth_required","message":"m","auth_action":"refresh"}})", "auth_required", "m", "m",
       "refresh"},
      // A final redirect delivered nothing: a failure, not an empty success.
      {302, "", "http_302", "", "Request blocked (http_302).", {}},
      {304, "", "http_304", "", "Request blocked (http_304).", {}},
  };
  // When the body has no usable error object, the code is built from the status, as in "http_502".
  // A message of blanks is kept in message but not shown: the user text falls back to the code.
  for (const auto& c : cases) {
    auto r = account::parse_response(reply(c.status, c.body), "POST", "/p");
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().kind, ApiError::Kind::Blocked);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().user_message(), c.user);
    EXPECT_EQ(r.error().auth_action, c.action);
  }
  // No reply is set, only a transport error, which makes this a Network failure instead of a
  // Blocked one.
  http::Fetched down;
  down.error.message = "Connection refused";
  auto net = account::parse_response(down, "POST", "/p");
  EXPECT_EQ(net.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(net.error().user_message(), account::kNetworkUserText);
  EXPECT_EQ(net.error().display(), "network: Connection refused");

  EXPECT_EQ(account::block_reason_from_code("rate_limited"), std::optional<std::string_view>("rate_limited"));
  // Codes are matched with their exact case.
  EXPECT_FALSE(account::block_reason_from_code("Rate_Limited"));
}

TEST(AccountApi, RelayAddressAndServiceOrigin) {
  using account::PlatformEndpoint;
  // No url means that the origin is refused. https becomes wss for any of the hosts listed,
  // keeping its port; http becomes ws only for loopback hosts with a port other than the default
  // 80. A path, user info or another scheme is refused.
  struct Case {
    std::string origin;
    std::optional<std::string> url;
  } cases[] = {
      {"https://api.example.com", "wss://api.example.com/api/v1/transcript/realtime"},
      {"https://api.example.com:8443", "wss://api.example.com:8443/api/v1/transcript/realtime"},
      {"http://localhost:8787", "ws://localhost:8787/api/v1/transcript/realtime"},
      {"http://127.0.0.1:5000", "ws://127.0.0.1:5000/api/v1/transcript/realtime"},
      {"http://[::1]:5000", "ws://[::1]:5000/api/v1/transcript/realtime"},
      {"http://localhost", std::nullopt},
      {"http://localhost:80", std::nullopt},
      {"http://example.com:8787", std::nullopt},
      {"http://localhost:8787/base", std::nullopt},
      {"http://user@localhost:8787", std::nullopt},
      {"ftp://localhost:8787", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = account::cloud_websocket_url_from_origin(c.origin, PlatformEndpoint::TranscriptRealtime);
    if (c.url) {
      ASSERT_TRUE(r.ok()) << c.origin;
      EXPECT_EQ(r.value(), *c.url);
    } else {
      ASSERT_FALSE(r.ok()) << c.origin;
      EXPECT_EQ(r.error(), "invalid_relay_url");
    }
  }

  struct Env {
    const char* value;
    std::string origin;
    bool refused;
  } envs[] = {
      {nullptr, "https://built.in", false},
      {"http://127.0.0.1:4567", "http://127.0.0.1:4567", false},
      {"http://127.0.0.1:4567/", "http://127.0.0.1:4567", false},
      {"http://[::1]:4567", "http://[::1]:4567", false},
      {"https://evil.example", "https://built.in", true},
      {"http://127.0.0.1.evil.example:80", "https://built.in", true},
      {"http://127.0.0.1:4567/path", "https://built.in", true},
      {"http://127.0.0.1:99999", "https://built.in", true},
      {"http://localhost:4567", "https://built.in", true},
  };
  for (const auto& e : envs) {
    // Reset per case, so a refusal cannot carry over to the next one.
    bool refused = false;
    EXPECT_EQ(account::choose_service_origin("https://built.in", e.value, &refused), e.origin)
        << (e.value ? e.value : "(unset)");
    EXPECT_EQ(refused, e.refused);
  }
}

TEST(KeyringTokenStore, TellsMissingFromFailedAndKeepsUnreadableItems) {
  auto secrets = std::make_shared<test::FakeSecrets>();
  account::KeyringTokenStore store(secrets);
  // Success without a value means that nothing is stored; a failed read is an error instead. The
  // client needs the difference to tell signed out from a keychain it cannot open.
  auto none = store.load();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  EXPECT_TRUE(store.remove().ok()) << "a missing item counts as removed";

  ASSERT_TRUE(store.save(StoredTokens{"a", "r", 1, 2}).ok());
  EXPECT_EQ(secrets->items.at({"com.vantor-voice.beta", "platform-tokens"}),
            R"({"access_token":"a","access_expires_at_ms":1,"refresh_token":"r","refresh_expires_at_ms":2})");
  EXPECT_EQ(*store.load().value(), (StoredTokens{"a", "r", 1, 2}));

  // Valid JSON that lacks three of the four fields. It reads as no tokens and not as a keychain
  // error, so the user can simply sign in again.
  secrets->items[{"com.vantor-voice.beta", "platform-tokens"}] = R"({"access_token":"a"})";
  auto unreadable = store.load();
  ASSERT_TRUE(unreadable.ok());
  EXPECT_FALSE(unreadable.value());
  EXPECT_EQ(secrets->items.size(), 1u) << "left in place for the next save to replace";

  // Makes all three operations fail; each message names its operation and the service, without any
  // stored content.
  secrets->fail = true;
  EXPECT_EQ(store.load().error(), "keychain read failed for service com.vantor-voice.beta");
  EXPECT_EQ(store.save(StoredTokens{}).error(), "keychain write failed for service com.vantor-voice.beta");
  EXPECT_EQ(store.remove().error(), "keychain delete failed for service com.vantor-voice.beta");
  // A null backend stands for a keychain that could not be opened, and it has its own message,
  // distinct from a failed read.
  account::KeyringTokenStore unopened(nullptr);
  EXPECT_EQ(unopened.load().error(), "keychain entry unavailable for service com.vantor-voice.beta");
}

TEST(Pkce, MaterialHasTheRightShape) {
  auto a = account::generate_pkce();
  auto b = account::generate_pkce();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->verifier, b->verifier);
  // 43 characters is the shortest verifier that RFC 7636 permits. The challenge has the same
  // length because a 32-byte SHA-256 digest takes 43 base64url characters without padding.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->state.size(), 22u);
  // The cast matters: isalnum is undefined for negative char values. These characters need no
  // escaping in the authorize URL.
  for (char c : a->verifier + a->challenge + a->state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  // RFC 7636 appendix B.
  EXPECT_EQ(account::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace quor
