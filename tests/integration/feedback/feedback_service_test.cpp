// Feedback sent through the registry to the loopback stand-in of the service,
// signed in through the stand-in's sign-in page: the exact body with and
// without the snapshot, and a refused answer.
#include <gtest/gtest.h>

#include "app/run.h"
#include "cloud/account/commands.h"
#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "diagnostics/feedback/feedback.h"
#include "diagnostics/health/diagnostics.h"
#include "support/account/fakes.h"
#include "support/peers/peer_sign_in.h"
#include "support/peers/service_peer.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor {
namespace {

using json::Json;

// Each test gets a new application state whose account client talks to the peer's address and
// starts signed out. A test calls submit(), which runs the command through the registry's handler
// and waits for its answer, then sent(), which picks the feedback requests out of the peer's log.
// Both ends are checked: what the caller is told and what went over the wire. Signing in is left
// to the test, because one case needs the signed-out state first.
class FeedbackService : public ::testing::Test {
 protected:
  FeedbackService() {
    store::JsonStore::reset_registry();
    keychain = std::make_shared<test::FakeTokenStore::Shared>();
    state = std::make_shared<AppState>();
    state->account = std::make_shared<account::AccountClient>(
        account::PlatformApi(peer.base()), std::make_unique<test::FakeTokenStore>(keychain));
    app = std::make_unique<test::TestApp>(state);
    // Replaces the empty registry from the member initialiser, so the command name resolves
    // against the application's own bundles.
    registry = ipc::Ipc::create(app::feature_bundles());
  }
  // Runs before any member is destroyed, so pending work ends while the state and the peer still
  // exist.
  ~FeedbackService() override { app->wait_async(); }

  void sign_in() { test::sign_in_through_peer(*state->account, home.path()); }
  std::shared_ptr<test::RecordingResponder> submit(Json args) {
    auto r = app->invoke(registry.invoke_handler(), "submit_feedback", std::move(args));
    // A time-out is recorded without ending the test; the responder is returned either way.
    EXPECT_TRUE(r->wait(std::chrono::seconds(15)));
    return r;
  }
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& r : peer.log())
      if (r["path"] == "/api/v1/feedback") out.push_back(r);
    return out;
  }

  test::TempDir home;
  test::ServicePeer peer;
  std::shared_ptr<test::FakeTokenStore::Shared> keychain;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestApp> app;
  ipc::Ipc registry = ipc::Ipc::create({});
};

TEST_F(FeedbackService, ArrivesWithTheExactBodyWithAndWithoutTheSnapshot) {
  auto r = submit({{"feedback", "nothing is pasted"}, {"category", nullptr}, {"includeDiagnostics", true}});
  EXPECT_FALSE(r->resolved());
  EXPECT_EQ(r->value(), std::string(account::kSignInText));
  EXPECT_TRUE(sent().empty()) << "nothing leaves while signed out";

  sign_in();
  // The category is left out here, yet the body must carry it as null, and the outer spaces must
  // survive.
  r = submit({{"feedback", "  only spaces around  "}, {"includeDiagnostics", false}});
  ASSERT_TRUE(r->resolved()) << r->value();
  EXPECT_TRUE(r->value().is_null());
  // Gives the next snapshot a paste entry with a known outcome and reason.
  diagnostics::record_paste_health(*app, *state, diagnostics::PasteHealth::failed("target_lost_focus"));
  r = submit({{"feedback", "second"}, {"category", "bug"}, {"includeDiagnostics", true}});
  ASSERT_TRUE(r->resolved()) << r->value();

  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"],
            R"({"app_version":"0.8.0-beta.137.1","category":null,"contract_version":"2026-08-02.realtime-r2",)"
            R"("diagnostics":null,"feedback":"  only spaces around  "})");
  // The snapshot taken at the moment of sending, its members sorted too.
  const std::string body = requests[1]["body"];
  // Captured after the sending, so equality holds only while the recorded state stays unchanged in
  // between.
  const auto snapshot = feedback::DiagnosticsSnapshot::capture(*app, *state);
  EXPECT_EQ(body, feedback::feedback_body("second", std::string("bug"), snapshot).dump());
  EXPECT_NE(body.find(R"("diagnostics":{"account":{"keychain_unavailable":false,"signed_in":true},"app_version":)"),
            std::string::npos)
      << body;
  // The time varies, so the match stops before its number and the next check resumes after it.
  EXPECT_NE(body.find(R"("paste":{"at_ms":)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("last_outcome":"failed","reason_code":"target_lost_focus"})"), std::string::npos) << body;
  bool bearer = false;
  for (auto& h : requests[1]["headers"])
    bearer |= h[0] == "authorization" && h[1].get<std::string>().rfind("Bearer ", 0) == 0;
  EXPECT_TRUE(bearer);
}

TEST_F(FeedbackService, ARefusalAnswersTheServiceMessageOnly) {
  sign_in();
  // Set after sign-in, whose own requests are over by then.
  peer.script(Json::array({{{"path", "feedback"}, {"status", 503},
                            {"error", {{"code", "unavailable"}, {"message", "Feedback is closed for now."}}}}}));
  auto r = submit({{"feedback", "keep me"}, {"category", "idea"}, {"includeDiagnostics", false}});
  EXPECT_FALSE(r->resolved());
  EXPECT_EQ(r->value(), "Feedback is closed for now.");
  // Exactly one request: the 503 is not retried.
  ASSERT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace quor
