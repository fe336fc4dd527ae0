// Diagnostics through the registry and the test shell: the snapshot's exact
// members and order, the paste-health records and their reason codes, the
// bundle on the clipboard and the feedback command's refusals.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/account/account.h"
#include "core/app_state.h"
#include "core/build_info/build_info.h"
#include "diagnostics/feedback/feedback.h"
#include "diagnostics/health/diagnostics.h"
#include "dictation/paste/clipboard.h"
#include "dictation/paste/paste.h"
#include "speech/model_status/payload.h"
#include "support/account/fakes.h"
#include "support/fake_clock.h"
#include "support/platform/fake_pasteboard.h"
#include "support/test_shell.h"

namespace quor {
namespace {

using json::Json;
using diagnostics::PasteHealth;

class Diagnostics : public ::testing::Test {
 protected:
  Diagnostics() {
    tokens = std::make_shared<test::FakeTokenStore::Shared>();
    state = std::make_shared<AppState>();
    state->account = std::make_shared<account::AccountClient>(account::PlatformApi("http://127.0.0.1:9"),
                                                              std::make_unique<test::FakeTokenStore>(tokens));
    app = std::make_unique<test::TestApp>(state);
    registry = ipc::Ipc::create([] {
      std::vector<ipc::FeatureIpc> b;
      b.push_back(feedback::ipc());
      return b;
    }());
  }
  ~Diagnostics() override {
    diagnostics::set_permissions_source(nullptr);
    paste::set_pasteboard(nullptr);
  }
  std::shared_ptr<test::RecordingResponder> call(const std::string& command, Json args = Json::object()) {
    auto r = app->invoke(registry.invoke_handler(), command, std::move(args));
    EXPECT_TRUE(r->wait());
    return r;
  }
  std::size_t updates() {
    std::size_t n = 0;
    for (const auto& e : app->events()) n += e.event == "diagnostics-updated" && e.payload.is_null();
    return n;
  }

  std::shared_ptr<test::FakeTokenStore::Shared> tokens;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::TestApp> app;
  ipc::Ipc registry = ipc::Ipc::create({});
};

TEST_F(Diagnostics, SnapshotMembersInOrderBeforeAnyPaste) {
  auto r = call("get_diagnostics");
  ASSERT_TRUE(r->resolved()) << r->value();
  const std::string text = r->text();
  const auto& b = build_info::BUILD_STAMP;
  const std::string build = std::string(R"({"git_sha":")") + b.git_sha + R"(","git_dirty":)" +
                            (b.git_dirty ? "true" : "false") + "}";
  // os_version is this machine's; everything around it is fixed.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\{"app_version":"0\.8\.0-beta\.137\.1","build":(.*),"os":"linux","os_version":(null|"[^"]+"),(.*)\})")))
      << text;
  EXPECT_EQ(m[1].str(), build);
  EXPECT_EQ(m[3].str(),
            R"("permissions":{"microphone":"not_determined","accessibility":"denied","input_monitoring":"not_determined"},)"
            R"("model":{"phase":"loading","message":"Loading model..."},"audio":{"input_available":false},)"
            R"("paste":{"last_outcome":"none","reason_code":null,"elapsed_ms":null,"at_ms":null},)"
            R"("account":{"signed_in":false,"keychain_unavailable":false})");
  EXPECT_TRUE(std::regex_match(b.git_sha, std::regex("[0-9a-f]{40}|unknown")));
}

TEST_F(Diagnostics, SnapshotReadsEachSourceAnew) {
  diagnostics::set_permissions_source([] {
    return diagnostics::PermissionView{"granted", "granted", "denied"};
  });
  state->model.current_status.set(model_status::ModelStatusPayload::ready("small"));
  test::FakeClock clock;
  diagnostics::record_paste_health(*app, *state, PasteHealth::failed_with_elapsed("target_lost_focus", 2500, clock));
  tokens->fail_load = true;
  test::RecordingHost host;
  state->account->restore(host);
  auto v = call("get_diagnostics")->value();
  EXPECT_EQ(v["permissions"], (Json{{"microphone", "granted"}, {"accessibility", "granted"}, {"input_monitoring", "denied"}}));
  EXPECT_EQ(v["audio"]["input_available"], true);
  EXPECT_EQ(v["model"], (Json{{"phase", "ready"}, {"model", "small"}}));
  EXPECT_EQ(v["paste"], (Json{{"last_outcome", "failed"}, {"reason_code", "target_lost_focus"}, {"elapsed_ms", 2500},
                              {"at_ms", clock.unix_millis()}}));
  EXPECT_EQ(v["account"], (Json{{"signed_in", false}, {"keychain_unavailable", true}}));

  // A microphone that is not granted is no usable input, whatever is attached.
  for (const char* mic : {"denied", "not_determined"}) {
    diagnostics::set_permissions_source([mic] { return diagnostics::PermissionView{mic, "granted", "granted"}; });
    EXPECT_EQ(call("get_diagnostics")->value()["audio"]["input_available"], false) << mic;
  }
}

TEST_F(Diagnostics, PasteHealthRecordsReplaceTheWholeRecordAndAnnounceOnce) {
  test::FakeClock clock;
  struct Case {
    PasteHealth health;
    Json written;
  };
  const auto at = clock.unix_millis();
  const Case cases[] = {
      {PasteHealth::ok(1000, clock), {{"last_outcome", "ok"}, {"reason_code", nullptr}, {"elapsed_ms", 1000}, {"at_ms", at}}},
      {PasteHealth::ok(1001, clock), {{"last_outcome", "slow"}, {"reason_code", nullptr}, {"elapsed_ms", 1001}, {"at_ms", at}}},
      {PasteHealth::ok(std::nullopt, clock),
       {{"last_outcome", "ok"}, {"reason_code", nullptr}, {"elapsed_ms", nullptr}, {"at_ms", at}}},
      {PasteHealth::failed("paste_failed", clock),
       {{"last_outcome", "failed"}, {"reason_code", "paste_failed"}, {"elapsed_ms", nullptr}, {"at_ms", at}}},
      // A failure is never slow.
      {PasteHealth::failed_with_elapsed("staging_failed", 2500, clock),
       {{"last_outcome", "failed"}, {"reason_code", "staging_failed"}, {"elapsed_ms", 2500}, {"at_ms", at}}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    diagnostics::record_paste_health(*app, *state, c.health);
    EXPECT_EQ(updates(), ++n);
    EXPECT_EQ(call("get_diagnostics")->value()["paste"], c.written);
  }
}

TEST_F(Diagnostics, ReasonCodesOfPasteErrorTexts) {
  const std::pair<std::string, const char*> cases[] = {
      {"Paste target is no longer available.", "target_unavailable"},
      {"Paste target lost focus before paste.", "target_lost_focus"},
      {"Failed to write text to clipboard before paste.", "clipboard_write_failed"},
      {"could not stage it", "clipboard_write_failed"},
      {"Failed to verify clipboard after staging paste text.", "paste_failed"},  // "staging" has no "stage"
      {"Failed to restore clipboard after selection copy: gone", "clipboard_restore_failed"},
      {"Clipboard changed during selection capture; skipping restore.", "clipboard_restore_failed"},
      {"clipboard changed meanwhile", "paste_failed"},  // case-sensitive
      {"Paste is supported on macOS only", "unsupported_platform"},
      {"lost focus, then could not restore clipboard", "target_lost_focus"},
      {"Could not create paste keyboard events.", "paste_failed"},
      {"", "paste_failed"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(diagnostics::paste_failure_reason_code(text), code) << text;
  // What the paste routine itself reports lands on the codes above.
  const std::pair<paste::FailureReason, const char*> kinds[] = {
      {paste::FailureReason::StagingFailed, "clipboard_write_failed"},
      {paste::FailureReason::GenerationUnreadable, "paste_failed"},
      {paste::FailureReason::TargetExited, "target_unavailable"},
      {paste::FailureReason::TargetLostFocus, "target_lost_focus"},
      {paste::FailureReason::EventCreationFailed, "paste_failed"},
  };
  for (const auto& [kind, code] : kinds)
    EXPECT_EQ(diagnostics::paste_failure_reason_code(std::string(paste::failure_message(kind))), code)
        << paste::reason_code(kind);
}

TEST_F(Diagnostics, BundleIsThePrettySnapshotOnTheClipboard) {
  auto board = std::make_shared<platform::testing::FakePasteboard>();
  paste::set_pasteboard(board);
  auto r = call("copy_diagnostics_bundle");
  ASSERT_TRUE(r->resolved()) << r->value();
  const std::string text = r->value().get<std::string>();
  EXPECT_EQ(board->read_text().value(), text);
  EXPECT_EQ(text.substr(0, 18), "{\n  \"app_version\":");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(json::parse_bounded(text), call("get_diagnostics")->value());

  board->fail_stage = true;
  r = call("copy_diagnostics_bundle");
  EXPECT_FALSE(r->resolved());
  EXPECT_EQ(r->value(), "Failed to copy text to clipboard.");
}

TEST_F(Diagnostics, FeedbackBodyAndRefusals) {
  // Sorted at every depth, both optional members always present.
  auto snap = feedback::DiagnosticsSnapshot::capture(*app, *state);
  auto body = feedback::feedback_body("  ", std::nullopt, std::nullopt).dump();
  EXPECT_EQ(body, R"({"app_version":"0.8.0-beta.137.1","category":null,"contract_version":"2026-08-02.realtime-r2",)"
                  R"("diagnostics":null,"feedback":"  "})");
  auto with = feedback::feedback_body("hi", std::string("bug"), snap).dump();
  EXPECT_NE(with.find(R"("diagnostics":{"account":{"keychain_unavailable":false,"signed_in":false},"app_version":)"),
            std::string::npos)
      << with;

  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"category", nullptr}, {"includeDiagnostics", false}}, "command submit_feedback missing required key feedback"},
      {{{"feedback", "x"}, {"includeDiagnostics", "yes"}},
       "invalid args `includeDiagnostics` for command `submit_feedback`: invalid type: string \"yes\", expected a boolean"},
      {{{"feedback", 3}, {"includeDiagnostics", true}},
       "invalid args `feedback` for command `submit_feedback`: invalid type: integer `3`, expected a string"},
      // Signed out: the account's message, and nothing is sent.
      {{{"feedback", "x"}, {"category", nullptr}, {"includeDiagnostics", true}}, std::string(account::kSignInText)},
  };
  for (const auto& c : cases) {
    auto r = call("submit_feedback", c.args);
    EXPECT_FALSE(r->resolved()) << c.args;
    EXPECT_EQ(r->value(), c.error) << c.args;
  }
}

TEST(OsRelease, VersionFromTheFile) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"VERSION_ID=22.04", "22.04"},
      {"VERSION_ID='  38 '\n", "38"},
      {"VERSION_ID=\"a\\\"b\"\n", "a\"b"},
      {"VERSION_ID=\"  \"\n", std::nullopt},
      {"NAME=Arch\nBUILD_ID=rolling\n", std::nullopt},
      {"MY_VERSION_ID=3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(feedback::os_version_from(text), want) << text;
}

}  // namespace
}  // namespace quor
