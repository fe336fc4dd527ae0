// The account over real HTTP against the loopback stand-in of the service:
// the commands, the deep-link hand-over, the account host with its
// "account.json", authorised requests with refresh, redirects and the logs.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "cloud/account/commands.h"
#include "cloud/account/keyring_store.h"
#include "core/app_state.h"
#include "core/deep_link/deep_link.h"
#include "core/process/process.h"
#include "core/store/kv_store.h"
#include "support/account/fakes.h"
#include "support/build_paths.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Every log line of the test at every level.
class LogCapture {
 public:
  LogCapture() {
    // Keep the old logger before replacing it; the destructor needs it.
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("quor", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The capturing logger writes into out_, which dies with this object, so the default has to be
  // switched back first.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// The sign-in completions and the launch restore run on the account's own threads.
void wait_account_threads() {
  // At most 3000 rounds of 10 ms, about 30 s. The ASSERT below leaves this helper alone, not the
  // calling test, which goes on with a recorded failure.
  for (int i = 0; i < 3000 && account::threads_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(account::threads_in_flight(), 0);
}

// Joins a client, a fake keychain and a loopback service into one signed-out application. Tests
// run commands through call(), pick up the recorded browser link with next_link() and hand it back
// with deliver(), then compare the client's state, the emitted events, the keychain item and the
// peer's request log.
class AccountService : public ::testing::Test {
 protected:
  AccountService() {
    store::JsonStore::reset_registry();
    record = home.path() / "browser.links";
    opener = home.path() / "opener.sh";
    // The script stands in for the browser: it passes the URL on to a helper that records the
    // resulting link in `record`. The stream is a temporary and closes here; a script still open
    // for writing could not be executed.
    std::ofstream(opener) << "#!/bin/sh\nQUOR_BROWSER_RECORD='" << record.string() << "' exec /usr/bin/python3 '"
                          << QUOR_SOURCE_DIR << "/tests/peers/browser_opener.py' \"$1\"\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    process::set_open_program(opener.string());
    // Shared with the tests, which can make it fail, and with the second client of the launch
    // tests, so its contents outlast one client as a real keychain outlasts a process.
    secrets = std::make_shared<test::FakeSecrets>();
    state = std::make_shared<AppState>();
    state->account = std::make_shared<account::AccountClient>(
        account::PlatformApi(peer.base()), std::make_unique<account::KeyringTokenStore>(secrets));
    app = std::make_unique<test::TestApp>(state);
    // Built from the application's own feature bundles, so call() reaches the real commands by
    // name.
    registry = ipc::Ipc::create(app::feature_bundles());
  }
  ~AccountService() override {
    // Account threads may still use the state and the app, so they finish before anything is torn
    // down. The open program is process-wide and has to be put back for later tests.
    wait_account_threads();
    app->wait_async();
    process::set_open_program("xdg-open");
  }

  // Failures are recorded with EXPECT, so the value comes back even from a rejected command and
  // the test continues with it.
  Json call(const std::string& command) {
    auto r = app->invoke(registry.invoke_handler(), command);
    EXPECT_TRUE(r->wait());
    EXPECT_TRUE(r->resolved()) << command << ": " << r->value();
    return r->value();
  }
  // The browser's part: the link the sign-in page sent it to.
  std::string next_link() {
    std::string link;
    // Rereads the whole file on each poll and takes the line at links_seen. With one link taken
    // and two recorded, lines[1] is returned and the counter becomes 2. If no new line appears
    // within 5 s the result is an empty string.
    test::wait_until([&] {
      std::ifstream in(record);
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() <= links_seen) return false;
      link = lines[links_seen++];
      return true;
    }, 5s, 10ms);
    return link;
  }
  // Returns after the account threads have ended, so a caller can check state and events at once.
  void deliver(const std::string& link) {
    deep_link::handle(*app, state, {link}, account::deep_link_handler());
    wait_account_threads();
  }
  void sign_in() {
    call("account_begin_sign_in");
    auto link = next_link();
    // rfind with position 0 can match at the start alone, which makes this a prefix test that does
    // not search the rest of the link.
    ASSERT_EQ(link.rfind("vantor-beta://auth-callback?code=", 0), 0u) << link;
    deliver(link);
    ASSERT_TRUE(state->account->payload().signed_in);
  }
  std::vector<Json> requests(const std::string& path) {
    std::vector<Json> out;
    // Matches the exact path and keeps the order of arrival; the query is a separate field of the
    // log entry.
    for (auto& r : peer.log())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // A logged header is a [name, value] pair, and the list keeps their logged order.
  static std::vector<std::string> header_names(const Json& request) {
    std::vector<std::string> names;
    for (auto& h : request["headers"]) names.push_back(h[0]);
    return names;
  }
  // Header names compare without regard to case, as HTTP defines them. The first match wins, and
  // an absent header gives nullopt, which differs from an empty value.
  static std::optional<std::string> header(const Json& request, const std::string& name) {
    for (auto& h : request["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    return std::nullopt;
  }
  std::optional<std::string> keychain_item() {
    // Account threads use the same fake, so its map is read under its mutex.
    std::lock_guard lk(secrets->mu);
    auto it = secrets->items.find({"com.vantor-voice.beta", "platform-tokens"});
    if (it == secrets->items.end()) return std::nullopt;
    return it->second;
  }
  // Keeps the order of emission, so back() is the latest state the page was told.
  std::vector<Json> state_events() {
    std::vector<Json> out;
    for (auto& e : app->events())
      if (e.event == "account-state-changed") out.push_back(e.payload);
    return out;
  }

  // Declared first, so it is built before the other members and destroyed after them, and their
  // log lines are captured too.
  LogCapture logs;
  test::TempHome home;
  test::ServicePeer peer;
  std::filesystem::path record, opener;
  // Number of recorded links already handed out by next_link().
  std::size_t links_seen = 0;
  std::shared_ptr<test::FakeSecrets> secrets;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestApp> app;
  ipc::Ipc registry;
};

TEST_F(AccountService, SignInThroughTheBrowserAndTheDeepLink) {
  EXPECT_EQ(call("get_account_state"), (Json{{"signed_in", false}, {"keychain_unavailable", false},
                                            {"sign_in_pending", false}}));
  call("account_begin_sign_in");
  // The pending state is announced by the time the command has answered, before the link is
  // delivered.
  EXPECT_EQ(state_events().back()["sign_in_pending"], true);
  auto link = next_link();
  deliver(link);
  EXPECT_EQ(call("get_account_state"), (Json{{"signed_in", true}, {"keychain_unavailable", false},
                                            {"sign_in_pending", false}}));
  EXPECT_EQ(state_events().back(), (Json{{"signed_in", true}, {"keychain_unavailable", false},
                                         {"sign_in_pending", false}}));
  // The exchange as the service received it: compact, keys sorted, no bearer.
  auto exchanges = requests("/api/v1/auth/desktop/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = Json::parse(exchanges[0]["body"].get<std::string>());
  // Json sorts its keys and dump() adds no spaces, so parsing and dumping reproduces the text only
  // if it was already in that form: {"b":1, "a":2} would come back as {"a":2,"b":1}.
  EXPECT_EQ(exchanges[0]["body"], body.dump());
  EXPECT_EQ(body["app_version"], "0.8.0-beta.137.1");
  EXPECT_EQ(body["contract_version"], "2026-08-02.realtime-r2");
  EXPECT_EQ(body["device_name"], account::device_name());
  EXPECT_EQ(header(exchanges[0], "accept"), "application/json");
  EXPECT_EQ(header(exchanges[0], "content-type"), "application/json");
  EXPECT_FALSE(header(exchanges[0], "authorization"));
  auto issued = peer.issued();
  ASSERT_EQ(issued["refresh"].size(), 1u);
  // The keychain item must parse back into the one pair the service has issued so far, index 0 in
  // both lists.
  auto stored = account::parse_tokens(*keychain_item());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, issued["refresh"][0]);
  EXPECT_EQ(stored->access_token, issued["access"][0]);

  // The same link again is ignored without a word; the code was single-use
  // anyway. An "open" link brings the main window up.
  auto failures_before = app->events().size();
  // The count covers events of every kind, so an equal size rules out a failure message as well as
  // a repeated state change.
  deliver(link);
  EXPECT_EQ(app->events().size(), failures_before);
  EXPECT_EQ(requests("/api/v1/auth/desktop/exchange").size(), 1u);
  deliver("vantor-beta://open");
  app->drain_main();
}

TEST_F(AccountService, StaleTabAndRefusedExchange) {
  call("account_begin_sign_in");
  auto first = next_link();
  // A second start replaces the first attempt, which makes the link already recorded for the first
  // one stale.
  call("account_begin_sign_in");
  auto second = next_link();
  deliver(first);
  auto events = app->events();
  ASSERT_EQ(events.back().event, "account-sign-in-failed");
  EXPECT_EQ(events.back().payload,
            (Json{{"message", "That sign-in link was stale. Use the most recent browser tab, or start the sign-in again."}}));
  // The service refuses the code: its message reaches the page, and the tab
  // may try again.
  peer.script(Json::array({{{"path", "exchange"},
                            {"status", 400},
                            {"error", {{"code", "invalid_request"}, {"message", "That code has expired."}}}}}));
  // The scripted refusal answers one request, matched by part of its path. The code therefore
  // stays unspent at the peer, and delivering the same link again below can succeed.
  deliver(second);
  EXPECT_EQ(app->events().back().payload, (Json{{"message", "That code has expired."}}));
  // A refused exchange leaves the attempt pending; if it were dropped here, the repeated link
  // would have no sign-in to complete.
  EXPECT_TRUE(state->account->payload().sign_in_pending);
  deliver(second);
  EXPECT_TRUE(state->account->payload().signed_in);
}

TEST_F(AccountService, AuthorisedRequestsRefreshRotateAndRetry) {
  // A lifetime of 20 s is below the 30 s margin, so the first authorised request has to refresh
  // beforehand. The 900 s set after the sign-in keeps the second pair out of the margin, so later
  // refreshes come from the service's demand.
  peer.config({{"access_ttl", 20}});  // inside the 30 s margin from the start
  sign_in();
  peer.config({{"access_ttl", 900}});
  // Taken before the refresh, so refresh[0] is the token the refresh request must carry.
  auto first_pair = peer.issued();
  auto r = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::Feedback,
                                          Json{{"message", "hi"}, {"category", "bug"}}, 10s);
  // The streamed text is evaluated on failure alone; std::get<1> would throw if the variant held
  // the Json answer.
  ASSERT_TRUE(std::holds_alternative<Json>(r)) << std::get<1>(r).code;
  auto refreshes = requests("/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  Json expected_refresh = {{"app_version", "0.8.0-beta.137.1"},
                           {"contract_version", "2026-08-02.realtime-r2"},
                           {"refresh_token", first_pair["refresh"][0]}};
  EXPECT_EQ(refreshes[0]["body"], expected_refresh.dump());
  auto feedback = requests("/api/v1/feedback");
  ASSERT_EQ(feedback.size(), 1u);
  auto pair = peer.issued();
  // Index 1 is the pair issued by the refresh: the request must go out with the new access token,
  // not the one from the sign-in.
  EXPECT_EQ(header(feedback[0], "authorization"), "Bearer " + pair["access"][1].get<std::string>());
  EXPECT_EQ(header_names(feedback[0])[0], "Host");
  EXPECT_EQ(feedback[0]["body"], R"({"category":"bug","message":"hi"})");
  EXPECT_EQ(account::parse_tokens(*keychain_item())->refresh_token, pair["refresh"][1]);

  // The service asks for a refresh: one rotation, one retry.
  peer.script(Json::array(
      {{{"path", "feedback"}, {"status", 401}, {"error", {{"code", "auth_required"}, {"auth_action", "refresh"}}}}}));
  r = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::Feedback, Json::object(), 10s);
  ASSERT_TRUE(std::holds_alternative<Json>(r));
  // One early refresh plus this one makes 2. Feedback was posted once before, then once for the
  // 401 and once for the retry, which makes 3.
  EXPECT_EQ(requests("/api/v1/auth/refresh").size(), 2u);
  EXPECT_EQ(requests("/api/v1/feedback").size(), 3u);

  // A rotated-away refresh token is refused with "sign_in": signed out.
  auto stale = peer.issued()["refresh"][1].get<std::string>();
  // The first rotation spent refresh[0] and the second spent refresh[1], so refresh[2] is current.
  // Calling the rotation directly lets the test present the spent token, where an ordinary request
  // would use the current one.
  auto refused = state->account->rotate_locked(*account::host(*app), stale,
                                               state->account->current_tokens().value().second, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(account::to_cloud_failure(refused.error()).code, "auth_required");
  EXPECT_FALSE(state->account->payload().signed_in);
  // The refusal clears the stored item too, so a later launch has no dead pair to restore.
  EXPECT_FALSE(keychain_item());
  app->drain_main();
}

TEST_F(AccountService, RedirectsNeverCarryTheTokenOrTheBodyElsewhereAndAFinalRedirectIsAFailure) {
  sign_in();
  // A second peer with its own base address and log; an empty log proves that the hop was not
  // made.
  test::ServicePeer elsewhere;
  // Another origin: the request's body is meant for the service, so the hop
  // is a network failure and nothing reaches the other origin.
  peer.script(Json::array({{{"path", "refine"},
                            {"status", 307},
                            {"headers", {{"Location", elsewhere.base() + "/api/v1/transcript/refine"}}}},
                           {{"path", "feedback"}, {"status", 302}}}));
  // Uses up the scripted 307. The 302 scripted with it is meant for "feedback" and waits for the
  // last request of this test.
  auto r = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::TranscriptRefine,
                                          Json{{"text", "canary-transcript"}}, 10s);
  EXPECT_TRUE(elsewhere.log().empty()) << elsewhere.log().dump();
  ASSERT_TRUE(std::holds_alternative<account::CloudRequestFailure>(r));
  EXPECT_EQ(std::get<1>(r).code, "network_error");
  EXPECT_EQ(std::get<1>(r).message, account::kNetworkUserText);
  // A blocked hop counts as a network failure, and that must not end the session.
  EXPECT_TRUE(state->account->payload().signed_in);

  // The same origin: the body follows the 307 and the request succeeds.
  const auto before = requests("/api/v1/transcript/refine").size();
  peer.script(Json::array({{{"path", "refine"},
                            {"status", 307},
                            {"headers", {{"Location", peer.base() + "/api/v1/transcript/refine"}}}}}));
  auto same = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::TranscriptRefine,
                                             Json{{"text", "canary-transcript"}}, 10s);
  EXPECT_TRUE(std::holds_alternative<Json>(same));
  auto refines = requests("/api/v1/transcript/refine");
  ASSERT_EQ(refines.size(), before + 2);
  // The last logged request is the one after the redirect; a 307 keeps the method and the body, so
  // the text has to be there.
  EXPECT_NE(refines.back().dump().find("canary-transcript"), std::string::npos) << refines.back().dump();

  // The earlier 302 is still queued after the second script call. It has no Location, so there is
  // nothing to follow and the status itself becomes the failure code.
  auto redirected = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::Feedback,
                                                   Json::object(), 10s);
  ASSERT_TRUE(std::holds_alternative<account::CloudRequestFailure>(redirected));
  EXPECT_EQ(std::get<1>(redirected).code, "http_302");
  EXPECT_EQ(std::get<1>(redirected).message, "Request blocked (http_302).");
}

TEST_F(AccountService, BearerRequestsGoOnlyToLoopbackOverPlainHttp) {
  // Nothing is sent: the agent refuses plain http to any other host, and a
  // redirect from the service to one.
  account::PlatformApi remote("http://example.com");
  // Goes straight to the API object with an explicit bearer, so no sign-in is needed for this
  // half.
  auto r = remote.json("POST", account::PlatformEndpoint::Feedback, std::string("canary-token"), Json::object(),
                       std::chrono::milliseconds(2000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, account::ApiError::Kind::Network);
  sign_in();
  peer.script(Json::array({{{"path", "feedback"},
                            {"status", 307},
                            {"headers", {{"Location", "http://example.com/api/v1/feedback"}}}}}));
  auto redirected = account::authorized_cloud_post(*app, state, account::PlatformEndpoint::Feedback,
                                                   Json::object(), 10s);
  ASSERT_TRUE(std::holds_alternative<account::CloudRequestFailure>(redirected));
  // The code is network_error and not http_307: the refused hop is reported, not the redirect
  // answer that led to it.
  EXPECT_EQ(std::get<1>(redirected).code, "network_error");
  EXPECT_TRUE(state->account->payload().signed_in);
}

TEST_F(AccountService, SignOutRevokesInTheBackgroundAndARetriedDeleteAtLaunch) {
  sign_in();
  auto refresh = peer.issued()["refresh"][0].get<std::string>();
  {
    std::lock_guard lk(secrets->mu);
    // Set before the sign-out, so that the keychain delete fails while the rest of the sign-out
    // goes ahead.
    secrets->fail = true;
  }
  call("account_sign_out");
  // The session ends in memory even though the stored pair could not be deleted.
  EXPECT_FALSE(state->account->payload().signed_in);
  EXPECT_EQ(state_events().back()["signed_in"], false);
  // The command answers before the revocation has reached the service, so the log is polled for up
  // to 2 s; the size check below decides whether it arrived.
  test::wait_until([&] { return !requests("/api/v1/auth/logout").empty(); }, 2s, 10ms);
  auto logout = requests("/api/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  Json expected_logout = {{"refresh_token", refresh}, {"scope", "current_device"}};
  EXPECT_EQ(logout[0]["body"], expected_logout.dump());
  // The failed delete is owed to the next launch, in "account.json".
  auto file = home.data_dir() / "account.json";
  EXPECT_EQ(Json::parse(std::ifstream(file)), (Json{{"sign_out_pending", true}}));

  // Next launch: a new client, the keychain works again and still holds the
  // pair; it is deleted, not read, and the session starts signed out.
  {
    std::lock_guard lk(secrets->mu);
    secrets->fail = false;
  }
  // The pair must still be there, or its absence after the launch would prove nothing.
  ASSERT_TRUE(keychain_item());
  // Only the state and the client are new; keychain, service and data folder are shared with the
  // first session, which is what a restart would find.
  auto next = std::make_shared<AppState>();
  next->account = std::make_shared<account::AccountClient>(
      account::PlatformApi(peer.base()), std::make_unique<account::KeyringTokenStore>(secrets));
  test::TestApp next_app(next);
  account::initialize(next_app, next);
  // The launch work runs on an account thread, so the keychain and the file are settled only after
  // this wait.
  wait_account_threads();
  EXPECT_FALSE(keychain_item());
  EXPECT_FALSE(next->account->payload().signed_in);
  // The mark is removed once the delete has succeeded; left in place, it would make a later launch
  // delete a newly stored pair.
  EXPECT_EQ(Json::parse(std::ifstream(file)), Json::object());
  next_app.drain_main();
}

TEST_F(AccountService, LaunchRestoresAndNoTokenEverReachesTheLog) {
  sign_in();
  auto next = std::make_shared<AppState>();
  next->account = std::make_shared<account::AccountClient>(
      account::PlatformApi(peer.base()), std::make_unique<account::KeyringTokenStore>(secrets));
  test::TestApp next_app(next);
  account::initialize(next_app, next);
  wait_account_threads();
  EXPECT_TRUE(next->account->payload().signed_in);
  // The one authorize request belongs to sign_in() above, so the restore added none.
  EXPECT_EQ(requests("/desktop/authorize").size(), 1u) << "restored without the browser";
  // Sends a recognisable text with a live token, so that the log had the chance to pick up both
  // before it is searched.
  auto r = account::authorized_cloud_post(next_app, next, account::PlatformEndpoint::TranscriptRefine,
                                          Json{{"text", "canary-transcript"}}, 10s);
  ASSERT_TRUE(std::holds_alternative<Json>(r));
  (void)next->account->clear_if(*account::host(next_app), std::nullopt);
  next_app.drain_main();

  // Read after the request, the clearing and the main-thread jobs, so their log lines are searched
  // as well.
  std::string text = logs.text();
  auto issued = peer.issued();
  // Covers the tokens of every pair the service issued, including any that a refresh has since
  // replaced.
  for (const auto& kind : {"access", "refresh"})
    for (const auto& t : issued[kind]) EXPECT_EQ(text.find(t.get<std::string>()), std::string::npos) << t;
  for (const auto& req : peer.log()) {
    auto q = req["query"].get<std::string>();
    auto code_at = q.find("code_challenge=");
    // "code_challenge=" is 15 characters long, so the substring starts at the value and takes its
    // 43 characters. Requests without that parameter are skipped.
    if (code_at != std::string::npos) EXPECT_EQ(text.find(q.substr(code_at + 15, 43)), std::string::npos);
  }
  EXPECT_EQ(text.find("code-"), std::string::npos) << "no sign-in code in the log";
  EXPECT_EQ(text.find("canary-transcript"), std::string::npos);
}

}  // namespace
}  // namespace quor
