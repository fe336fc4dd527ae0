// Cloud refinement against the loopback stand-in of the service: the exact
// request bodies and time limits, the checks made before anything is sent, the
// fallback of every failure, and a secure-cloud dictation whose history entry
// names what produced its text.
#include <gtest/gtest.h>

#include "cloud/account/account.h"
#include "cloud/cloud_refine/cloud_refine.h"
#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "settings/history/history.h"
#include "support/account/fakes.h"
#include "support/peers/peer_sign_in.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::cloud_refine {
namespace {

using json::Json;

// Drives cloud refinement from the outside: a test calls an entry point with an AppState whose
// account client talks to the loopback peer, then compares the result and the request bodies the
// peer logged. The constructor leaves the account signed out and cloud consent on, so a request
// reaches the peer only after sign_in(). dictation() is the caller used for plain dictated text,
// reason() folds either kind of result into one string, and sent() reads back the refinement
// requests. The tests go from pure rules to whole requests, refusals, failures and lastly a run
// through the dictation pipeline.
class CloudRefine : public ::testing::Test {
 protected:
  CloudRefine() {
    // The registry is static and outlives a fixture, so it is cleared before the state is built
    // and again in the destructor; otherwise one test's stores could show up in the next.
    store::JsonStore::reset_registry();
    std::filesystem::create_directories(home.data_dir());
    keychain = std::make_shared<test::FakeTokenStore::Shared>();
    state = std::make_shared<AppState>();
    // The base address comes from the peer, which as a member is already constructed when this
    // body runs. The token store is owned by the client, while its contents stay reachable through
    // keychain.
    state->account = std::make_shared<account::AccountClient>(account::PlatformApi(peer.base()),
                                                              std::make_unique<test::FakeTokenStore>(keychain));
    app = std::make_unique<test::TestApp>(state);
    // Consent is on from the start because it is checked early: with it off, the ordering test
    // gets consent_required even for a language that is not served.
    state->post_process.cloud_consent.set(true);
  }
  ~CloudRefine() override { store::JsonStore::reset_registry(); }

  void sign_in() { test::sign_in_through_peer(*state->account, home.path()); }
  // Signing in also goes through the peer, so the log is filtered by path. Bodies come back in
  // order of arrival and as copies, which a test may edit; a retried request counts as an entry of
  // its own.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& r : peer.log())
      if (r["path"] == "/api/v1/transcript/refine") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  // The two empty optionals leave surface and custom_instruction out of the body, as the exact
  // comparison in the first request test shows.
  RefineResult dictation(std::string_view text, std::string_view language = "en") {
    return refine_transcript_cloud_for_surface(*app, state, text, language, "refine", std::nullopt, std::nullopt);
  }
  // The "refined:" prefix keeps successes and failures apart in one comparison: a refined text
  // that happened to read auth_required would give "refined:auth_required", not the bare code.
  static std::string reason(const RefineResult& r) {
    const auto* f = std::get_if<CloudRefineFallback>(&r);
    return f ? f->reason : "refined:" + std::get<CloudRefinement>(r).text;
  }
  // A success counts as having an id without a look at it; a fallback has one only if its optional
  // is filled.
  static bool has_id(const RefineResult& r) {
    const auto* f = std::get_if<CloudRefineFallback>(&r);
    return f ? f->request_id.has_value() : true;
  }

  // Members are destroyed in reverse order, so app and state are let go before the peer they talk
  // to and the temporary home.
  test::TempHome home;
  test::ServicePeer peer;
  std::shared_ptr<test::FakeTokenStore::Shared> keychain;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestApp> app;
};

TEST(CloudRefineRules, LanguagesServedAndTimeLimits) {
  struct Lang {
    const char* setting;
    std::optional<std::string> served;
  } langs[] = {{"en", "en"}, {"EN-us", "en"}, {"en-GB", "en"}, {"RU-ru", "ru"}, {"cs", "cs"}, {"en_US", std::nullopt},
               {"eng", std::nullopt}, {"auto", std::nullopt}, {"", std::nullopt}, {"de", std::nullopt}};
  // Case is ignored and a region after a hyphen is dropped, so "EN-us" gives "en". An underscore
  // is not accepted here, and neither are three-letter codes, "auto" or the empty string; those
  // give no language at all.
  for (const auto& l : langs) EXPECT_EQ(cloud_language(l.setting), l.served) << l.setting;

  struct Limit {
    std::size_t chars;
    long ms;
  } limits[] = {{1, 9000}, {500, 9000}, {501, 10000}, {3000, 14000}, {3001, 15000}, {100000, 15000}};
  // The values fit 8 s plus 1 s for each started block of 500 characters, held at 15 s. 501
  // characters start a second block: 8000 + 2 * 1000 = 10000. 3001 start a seventh and reach
  // 15000, where 100000 stays too.
  for (const auto& l : limits) EXPECT_EQ(time_limit_for(std::string(l.chars, 'a')).count(), l.ms) << l.chars;
  // Characters, not bytes: 10000 two-byte characters.
  std::string two_byte;
  for (int i = 0; i < 10000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(time_limit_for(two_byte).count(), 15000);
  // 1001 characters start a third block: 8000 + 3 * 1000 = 11000.
  EXPECT_EQ(time_limit_for(std::string(1000, 'a') + "\xC3\xA9").count(), 11000);
}

TEST_F(CloudRefine, RequestsCarryTheExactBodyPerCaller) {
  sign_in();
  // One standing answer serves the four calls, so the returned text says nothing about the caller;
  // the differences are looked for in the bodies.
  peer.config({{"refined", "Refined text."}});
  auto custom = transform::CustomTransform{"ct-9", "Pirate", "Talk like a pirate.", {}, true, "user", 1, 1};

  EXPECT_EQ(reason(dictation("  spaced words  ", "EN-us")), "refined:Refined text.");
  EXPECT_EQ(reason(refine_transform_cloud(*app, state, "x", "ru",
                                          transform::TransformRole::builtin(PlatformCloudRefineRole::SalesEmailSame))),
            "refined:Refined text.");
  EXPECT_EQ(reason(refine_transform_cloud(*app, state, "y", "cs", transform::TransformRole::custom(custom))),
            "refined:Refined text.");
  EXPECT_EQ(reason(refine_transform_cloud(*app, state, "z", "en",
                                          transform::TransformRole::builtin(PlatformCloudRefineRole::Autofix))),
            "refined:Refined text.");

  auto bodies = sent();
  // The size is asserted first because the checks below index the bodies by the order of the calls
  // above.
  ASSERT_EQ(bodies.size(), 4u);
  for (auto& b : bodies) {
    EXPECT_EQ(b["request_id"].get<std::string>().size(), 36u);
    // In the 36-character text form of a UUID, index 14 is the first digit of the third group,
    // which holds the version: 4, a random one.
    EXPECT_EQ(b["request_id"].get<std::string>()[14], '4');
    // The id differs from run to run and has to go before a whole body can be compared as one
    // string.
    b.erase("request_id");
  }
  // The text keeps its outer spaces, while "EN-us" has become "en". Its 16 characters fall in the
  // first block, hence 9000 ms.
  EXPECT_EQ(bodies[0].dump(), R"({"app_version":"0.8.0-beta.137.1","client_timeout_ms":9000,)"
                              R"("contract_version":"2026-08-02.realtime-r2","language":"en","mode":"secure_cloud",)"
                              R"("role":"refine","text":"  spaced words  "})");
  EXPECT_EQ(bodies[1]["role"], "sales_email_same");
  // The sales role travels under a surface of its own; the custom and autofix roles below both say
  // "transform".
  EXPECT_EQ(bodies[1]["surface"], "halvex");
  EXPECT_EQ(bodies[1]["language"], "ru");
  EXPECT_FALSE(bodies[1].contains("custom_instruction"));
  EXPECT_EQ(bodies[2]["role"], "custom");
  EXPECT_EQ(bodies[2]["custom_instruction"], "Talk like a pirate.");
  EXPECT_EQ(bodies[2]["surface"], "transform");
  EXPECT_EQ(bodies[3]["role"], "autofix");
  EXPECT_EQ(bodies[3]["surface"], "transform");

  // The raw body is written with its members in name order.
  const std::string raw = peer.log().back()["body"];
  // The order is checked in the bytes the peer received, because parsing and dumping again could
  // sort the members and hide a difference.
  EXPECT_LT(raw.find("\"role\""), raw.find("\"surface\""));
  EXPECT_LT(raw.find("\"surface\""), raw.find("\"text\""));

  // The time limit follows the text's length.
  (void)dictation(std::string(3001, 'w'));
  EXPECT_EQ(sent().back()["client_timeout_ms"], 15000);
}

TEST_F(CloudRefine, ChecksBeforeSendingDecideTheReasonInOrder) {
  // Exactly as many bytes as the limit allows: one more is refused below, and this very text is
  // sent once signed in.
  const std::string big(kTextLimitBytes, 'a');
  // Signed out: language and text checks still come first.
  EXPECT_EQ(reason(dictation("", "de")), "unsupported_language");
  // A text of nothing but spaces counts as empty, though the spaces around real words are sent
  // unchanged.
  EXPECT_EQ(reason(dictation("   ")), "invalid_request");
  EXPECT_EQ(reason(dictation(big + "a")), "invalid_request");
  EXPECT_EQ(reason(dictation("hello")), "auth_required");
  // Refused before sending, so the fallback carries no request id; compare the failed answers in
  // the next test, which do.
  EXPECT_FALSE(has_id(dictation("hello")));
  // The preflight takes no text and so can report only what is known without it, in the same
  // order: language before sign-in.
  EXPECT_EQ(preflight_transform_cloud(*app, state, "de")->reason, "unsupported_language");
  EXPECT_EQ(preflight_transform_cloud(*app, state, "en")->reason, "auth_required");

  state->post_process.cloud_consent.set(false);
  // Both consent and language are wrong here, and consent is the one reported, so it is checked
  // first.
  EXPECT_EQ(reason(refine_transform_cloud(*app, state, "x", "de",
                                          transform::TransformRole::builtin(PlatformCloudRefineRole::Refine))),
            "consent_required");
  state->post_process.cloud_consent.set(true);
  EXPECT_TRUE(sent().empty());

  sign_in();
  // An empty optional from the preflight means that nothing stands in the way of a request.
  EXPECT_FALSE(preflight_transform_cloud(*app, state, "en-GB").has_value());
  // No answer was configured in this test, and the peer then hands the text back, which is why the
  // input is expected again.
  EXPECT_EQ(reason(dictation(big)), "refined:" + big);  // exactly the limit is sent
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CloudRefine, EveryFailedAnswerFallsBackWithTheRequestId) {
  sign_in();
  // Scripted answers are used up one per request, in order, and line up with the expected reasons
  // below. The first four are successes by status whose text is empty, a number, absent, or one
  // byte over the limit; the last two pass on the service's own code.
  peer.script(Json::array({
      {{"path", "refine"}, {"status", 200}, {"body", {{"text", ""}}}},
      {{"path", "refine"}, {"status", 200}, {"body", {{"text", 5}}}},
      {{"path", "refine"}, {"status", 200}, {"body", {{"other", "x"}}}},
      {{"path", "refine"}, {"status", 200}, {"body", {{"text", std::string(kTextLimitBytes + 1, 'b')}}}},
      {{"path", "refine"}, {"status", 422}, {"error", {{"code", "language_mismatch"}, {"message", "No."}}}},
      {{"path", "refine"}, {"status", 429}, {"error", {{"code", "rate_limited"}, {"message", "Slow down."}}}},
  }));
  const char* expected[] = {"malformed_response", "malformed_response", "malformed_response", "malformed_response",
                            "language_mismatch",  "rate_limited"};
  for (const char* want : expected) {
    auto r = dictation("hello");
    EXPECT_EQ(reason(r), want);
    EXPECT_TRUE(has_id(r)) << want;
  }
  // Each call made its own id.
  auto bodies = sent();
  // Six calls made six requests: none of these answers is retried, not even the rate limit.
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_NE(bodies[0]["request_id"], bodies[1]["request_id"]);
}

// The stand-in reads the whole request and closes the connection without a
// word. On a kept-alive connection the HTTP client takes that for a stale
// connection and sends the same request once more on a fresh one; a drop
// there too is the network failure.
TEST_F(CloudRefine, ADroppedConnectionIsRetriedOnceFreshThenFallsBackAsANetworkError) {
  sign_in();
  peer.config({{"refined", "Refined."}});
  // This call leaves a kept-alive connection behind. Without it the first drop would hit a fresh
  // connection, and the retry under test belongs to a reused one.
  ASSERT_EQ(reason(dictation("warm the connection")), "refined:Refined.");

  struct Case {
    int drops;
    std::string want;
  } cases[] = {{1, "refined:Refined."}, {2, "network_error"}};
  for (const auto& c : cases) {
    // A kept-alive connection again for the case.
    ASSERT_EQ(reason(dictation("warm")), "refined:Refined.");
    // Number of requests so far, and therefore the index of the first one that this case adds.
    const std::size_t before = sent().size();
    // Repeated calls add to the script rather than replace it, so two drops meet the first try and
    // its retry.
    for (int i = 0; i < c.drops; ++i) peer.script(Json::array({{{"path", "refine"}, {"drop", true}}}));
    auto r = dictation("dropped words");
    EXPECT_EQ(reason(r), c.want) << c.drops << " drops";
    auto bodies = sent();
    // Two requests in both cases: with one drop the second is answered, with two it is lost as
    // well and no third follows.
    ASSERT_EQ(bodies.size() - before, 2u) << c.drops << " drops";
    // The retry is the same request, id included: the service may tell them apart.
    EXPECT_EQ(bodies[before], bodies[before + 1]);
    EXPECT_EQ(bodies[before]["text"], "dropped words");
    const std::string id = bodies[before]["request_id"];
    // Whichever way the case ends, the caller gets the id that was on the wire.
    if (const auto* f = std::get_if<CloudRefineFallback>(&r))
      EXPECT_EQ(f->request_id, id);
    else
      EXPECT_EQ(std::get<CloudRefinement>(r).request_id, id);
  }
  // The account survives a network failure, and the next request goes through.
  EXPECT_TRUE(state->account->payload().signed_in);
  EXPECT_EQ(reason(dictation("after")), "refined:Refined.");
}

TEST_F(CloudRefine, SecureCloudDictationUsesTheServiceAndKeepsTheLocalTextOnFallback) {
  install_dictation_refiner();
  state->post_process.enabled.set(true);
  state->post_process.mode.set(PostProcessMode::SecureCloud);
  // A custom sticky Role and the text-only sales Role never reach dictation.
  state->post_process.cloud_role.set(PlatformCloudRefineRole::SalesEmailSame);
  dictation_pipeline::AppPipelineHost host(*app, state);
  dictation_pipeline::PipelineRequest request;
  request.transcript = "hello there";
  request.language = "en";
  // Taken from the state here, after the settings above have been changed; the runs below share
  // this one request.
  request.text_settings = dictation_pipeline::TextSettings::from_state(*state);

  // Runs the pipeline and copies the outcome into a record, because the processing path is worked
  // out from a record and not from the outcome.
  auto run = [&] {
    auto outcome = dictation_pipeline::run_text_pipeline(host, *state, request);
    EXPECT_TRUE(outcome.ok());
    dictation_pipeline::DictationRecord record;
    record.final_text = outcome.output->text;
    record.post_processed = outcome.output->post_processed;
    record.mode = outcome.output->mode;
    record.cloud_refined = outcome.output->cloud_refined;
    return std::pair{outcome.output->text, dictation_pipeline::processing_path_for(record)};
  };
  // Signed out: the local result, and the path says so.
  auto [local_text, local_path] = run();
  // Signed out, the dictation still succeeds with the local text even though the mode is
  // SecureCloud.
  EXPECT_EQ(local_text, "Hello there.");
  EXPECT_EQ(local_path, "local_model");

  sign_in();
  // Differs from the local "Hello there." in its punctuation, so the text alone shows which side
  // produced it.
  peer.config({{"refined", "Hello, there!"}});
  auto [cloud_text, cloud_path] = run();
  EXPECT_EQ(cloud_text, "Hello, there!");
  EXPECT_EQ(cloud_path, "cloud");
  // One request in total: the signed-out run before it sent nothing.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["role"], "refine");
  EXPECT_FALSE(sent()[0].contains("surface"));
  EXPECT_FALSE(sent()[0].contains("custom_instruction"));

  // A refusal, and a connection dropped on the first try and on its retry.
  peer.script(Json::array({{{"path", "refine"}, {"status", 503}, {"error", {{"code", "unavailable"}}}},
                           {{"path", "refine"}, {"drop", true}},
                           {{"path", "refine"}, {"drop", true}}}));
  // The first run takes the 503, which is not retried; the second takes both drops.
  for (int i = 0; i < 2; ++i) {
    auto [kept_text, kept_path] = run();
    EXPECT_EQ(kept_text, "Hello there.") << i;
    EXPECT_EQ(kept_path, "local_model") << i;
  }
  // One success, one refusal and two dropped tries: 1 + 1 + 2 = 4.
  EXPECT_EQ(sent().size(), 4u);
}

}  // namespace
}  // namespace quor::cloud_refine
