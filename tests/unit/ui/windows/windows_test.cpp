/*
 * Calls the window functions on a TestApp and then reads back its window states, recorded
 * operations and events. The inputs come from the settings store, the fake permission probe and
 * the replaceable hooks. These are process-wide, so the fixture resets them around each test, and
 * a second TestApp made inside a test shares them while having windows of its own. Work handed to
 * the main thread takes effect only after drain_main.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "support/platform/fake_permissions.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "ui/permissions/permissions.h"
#include "ui/windows/windows.h"

namespace quor {
namespace {

using json::Json;
using A = platform::ProbeAnswer;

// Replaces spdlog's default logger for its lifetime and keeps what is logged, from debug level up,
// in a string. The swap is process-wide, so overlapping captures must end in reverse order.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("quor", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // Runs before the members are destroyed, so the sink leaves the default logger while out_, which
  // it refers to, still exists.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    store::JsonStore::reset_registry();
    permissions::set_probe(probe);
    windows::reset_hooks();
    // Set after reset_hooks, which would otherwise drop it. The lambda reads gate at call time, so
    // a test changes the answer by assigning to gate.
    windows::hooks().dictation_allowed = [this](AppState&) { return gate; };
  }
  // The gate hook points into this fixture, so the hooks are reset before the fixture is
  // destroyed.
  void TearDown() override {
    windows::reset_hooks();
    permissions::set_probe(nullptr);
    store::JsonStore::reset_registry();
  }
  // Writes the flag and saves it; nullopt removes the key, which differs from storing false. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void set_completed(std::optional<Json> value) {
    auto s = store::JsonStore::open("settings.json");
    ASSERT_TRUE(s);
    if (value)
      (*s)->set("onboarding.completed", *value);
    else
      (*s)->remove("onboarding.completed");
    ASSERT_TRUE((*s)->save());
  }
  std::vector<Json> navigations() {
    std::vector<Json> out;
    for (const auto& e : app.events())
      if (e.event == "main-navigate") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> ops_of(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& o : app.window_ops())
      if (o.label == label) out.push_back(o.op);
    return out;
  }

  test::TempHome home;
  std::shared_ptr<test::FakePermissions> probe = std::make_shared<test::FakePermissions>();
  bool gate = true;
  test::TestApp app{std::make_shared<AppState>()};
};

// The gate decides first: with it closed, main shows whatever the flag and permissions say, and
// nothing navigates. With it open, main needs a stored flag that is the boolean true and a granted
// microphone; otherwise onboarding shows. The string "true" does not count. In the first row
// onboarding was already up, and it stays up and floating.
TEST_F(Windows, SectionRoutingByGateOnboardingAndPermissions) {
  struct Case {
    const char* name;
    bool gate;
    std::optional<Json> completed;
    A mic;
    bool main_shown, onboarding_shown, navigated;
    bool onboarding_untouched = false;
  };
  const Case cases[] = {
      {"signed in, set up", true, Json(true), A::Granted, true, true, true, true},
      {"signed in, microphone undecided", true, Json(true), A::NotDetermined, false, true, false},
      {"signed in, microphone denied", true, Json(true), A::Denied, false, true, false},
      {"signed in, onboarding not done", true, Json(false), A::Granted, false, true, false},
      {"signed in, flag stored as a string", true, Json("true"), A::Granted, false, true, false},
      {"signed in, flag absent", true, std::nullopt, A::Granted, false, true, false},
      {"signed out, set up", false, Json(true), A::Granted, true, false, false},
      {"signed out, nothing done", false, Json(false), A::Denied, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows and events start afresh in each row, so an operation of an earlier row cannot
    // satisfy a later one.
    test::TestApp fresh{std::make_shared<AppState>()};
    gate = c.gate;
    set_completed(c.completed);
    probe->mic = c.mic;
    // Onboarding up and floating beforehand, as while a permission is granted.
    ASSERT_TRUE(fresh.window_command("onboarding", "show", Json::object()));
    // Raised beforehand so that a lowering can be seen; a window that was never raised would meet
    // the expectation of false by itself.
    ASSERT_TRUE(fresh.window_command("onboarding", "set_always_on_top", Json{{"value", true}}));
    windows::show_main_section_for(fresh, "settings", false);
    EXPECT_EQ(fresh.window("main").visible, c.main_shown);
    EXPECT_EQ(fresh.window("onboarding").visible, c.onboarding_shown);
    EXPECT_EQ(fresh.window("onboarding").always_on_top, c.onboarding_untouched)
        << "lowered whenever routing shows or hides it";
    std::vector<Json> nav;
    for (const auto& e : fresh.events())
      if (e.event == "main-navigate") nav.push_back(e.payload);
    ASSERT_EQ(nav.size(), c.navigated ? 1u : 0u);
    if (c.navigated) {
      EXPECT_EQ(fresh.events().back().target, "*");
      EXPECT_EQ(fresh.events().back().payload, Json("settings"));
    }
  }
}

TEST_F(Windows, AfterSignInTheMainWindowOrOnboarding) {
  set_completed(Json(true));
  // Main is up first, so its disappearance shows that routing hides it rather than merely leaving
  // it hidden.
  ASSERT_TRUE(app.window_command("main", "show", Json::object()));
  probe->input = A::Denied;
  windows::route_after_sign_in(app, false);
  EXPECT_FALSE(app.window("main").visible);
  EXPECT_TRUE(app.window("onboarding").visible);
  EXPECT_TRUE(navigations().empty());

  probe->input = A::Granted;
  windows::route_after_sign_in(app, false);
  EXPECT_TRUE(app.window("main").visible);
  // One entry in all: the denied round sent nothing and the granted round sent home.
  EXPECT_EQ(navigations(), std::vector<Json>{Json("home")});
}

TEST_F(Windows, SignedOutClosesOnlyAVisibleOnboarding) {
  windows::close_onboarding_for_signed_out(app, false);
  EXPECT_FALSE(app.window("main").visible) << "hidden onboarding: nothing changes";
  EXPECT_EQ(ops_of("main"), std::vector<std::string>{});

  ASSERT_TRUE(app.window_command("onboarding", "show", Json::object()));
  ASSERT_TRUE(app.window_command("onboarding", "set_always_on_top", Json{{"value", true}}));
  windows::close_onboarding_for_signed_out(app, false);
  EXPECT_FALSE(app.window("onboarding").visible);
  EXPECT_FALSE(app.window("onboarding").always_on_top);
  EXPECT_TRUE(app.window("main").visible);

  // Visibility that cannot be read counts as hidden.
  test::TestApp broken{std::make_shared<AppState>()};
  // Makes window operations fail, so the visibility query has no answer and the function must stop
  // there without showing main.
  broken.window_op_error = "no native window";
  windows::close_onboarding_for_signed_out(broken, false);
  for (const auto& o : broken.window_ops()) EXPECT_EQ(o.op, "is_visible");
}

TEST_F(Windows, PassiveShowsLeaveTheFocusWhereItIs) {
  // Another application is active: a passive show does not activate.
  windows::show_window(app, "main", true);
  EXPECT_EQ(ops_of("main"), (std::vector<std::string>{"is_focused", "show_inactive"}));
  EXPECT_FALSE(app.window("main").focused);

  // While one of ours holds the focus, the same call activates.
  test::TestApp active{std::make_shared<AppState>()};
  ASSERT_TRUE(active.window_command("agent-reply", "show", Json::object()));
  ASSERT_TRUE(active.window_command("agent-reply", "set_focus", Json::object()));
  windows::show_window(active, "main", true);
  EXPECT_TRUE(active.window("main").focused);

  // Not passive: shown and focused.
  test::TestApp plain{std::make_shared<AppState>()};
  windows::show_window(plain, "onboarding", false);
  auto ops = std::vector<std::string>{};
  for (const auto& o : plain.window_ops())
    if (o.label == "onboarding") ops.push_back(o.op);
  // Onboarding is given its level before it appears, and the focus comes last, once it is on
  // screen.
  EXPECT_EQ(ops, (std::vector<std::string>{"set_always_on_top", "show", "set_focus"}));

  // Panels never take the focus, whatever the flag.
  for (const char* panel : {"overlay", "transform-preview", "agent-reply"}) {
    test::TestApp p{std::make_shared<AppState>()};
    windows::show_window(p, panel, false);
    auto seen = p.window_ops();
    ASSERT_FALSE(seen.empty()) << panel;
    EXPECT_EQ(seen.back().op, "show_inactive") << panel;
    EXPECT_FALSE(p.window(panel).focused) << panel;
  }
}

TEST_F(Windows, MainAndOnboardingArePlacedBeforeTheyShow) {
  std::vector<std::pair<std::string, bool>> placed;
  // Stands in for the placement and records the label and the beside flag; true reports a
  // successful move. Ordinary shows pass false for beside, and the overlay is not placed through
  // this hook at all.
  windows::hooks().place = [&](shell::AppHandle&, std::string_view label, bool beside) {
    placed.emplace_back(label, beside);
    return true;
  };
  windows::show_window(app, "main", false);
  windows::show_window(app, "onboarding", false);
  windows::show_window(app, "overlay", false);
  EXPECT_EQ(placed, (std::vector<std::pair<std::string, bool>>{{"main", false}, {"onboarding", false}}));
}

TEST_F(Windows, UnknownLabels) {
  LogCapture log;
  windows::show_window(app, "settings", false);
  EXPECT_TRUE(app.window_ops().empty());
  EXPECT_EQ(log.text(), "") << "a missing window is skipped without a word";

  // This app does own a window called settings, so the call gets past the missing-window check and
  // ends at a label show_window does not know, which is logged.
  test::TestApp odd{std::make_shared<AppState>(), {"main", "settings"}};
  windows::show_window(odd, "settings", false);
  EXPECT_TRUE(odd.window_ops().empty());
  EXPECT_NE(log.text().find("[windows] show_window: unknown window 'settings'"), std::string::npos) << log.text();
}

TEST_F(Windows, ShowFromAnotherThreadRunsOnTheMainThread) {
  // Joined before the checks, so the reference to app stays valid and the empty operation list
  // proves that the call only queued its work.
  std::thread([&] { windows::show_window(app, "main", false); }).join();
  EXPECT_TRUE(app.window_ops().empty());
  app.drain_main();
  EXPECT_TRUE(app.window("main").visible);
}

TEST_F(Windows, ReopenBringsUpHomeUnlessThePointerRestsOnTheOverlay) {
  set_completed(Json(true));
  bool on_overlay = true;
  windows::hooks().pointer_on_overlay = [&](shell::AppHandle&) { return on_overlay; };
  // Without this show the hook would not be consulted and main would come up.
  ASSERT_TRUE(app.window_command("overlay", "show", Json::object()));
  windows::on_run_event(app, {shell::RunEventKind::Reopen});
  EXPECT_FALSE(app.window("main").visible);

  on_overlay = false;
  windows::on_run_event(app, {shell::RunEventKind::Reopen});
  EXPECT_TRUE(app.window("main").visible);
  EXPECT_EQ(navigations(), std::vector<Json>{Json("home")});

  // Hidden overlay: the pointer is not asked.
  test::TestApp other{std::make_shared<AppState>()};
  on_overlay = true;
  windows::on_run_event(other, {shell::RunEventKind::Reopen});
  EXPECT_TRUE(other.window("main").visible);

  test::TestApp ready{std::make_shared<AppState>()};
  windows::on_run_event(ready, {shell::RunEventKind::Ready});
  ASSERT_EQ(ready.window_ops().size(), 1u);
  EXPECT_EQ(ready.window_ops()[0].op, "set_application_icon");
  // The count stays at one: the icon from Ready is the only operation, and an exit request adds
  // none.
  windows::on_run_event(ready, {shell::RunEventKind::ExitRequested});
  EXPECT_EQ(ready.window_ops().size(), 1u);
}

TEST_F(Windows, ParkingKeepsAVisibleOnboardingAbove) {
  std::vector<bool> beside;
  // Returns false to play a failed move, which the visible case must survive with a log line and a
  // raised window.
  windows::hooks().place = [&](shell::AppHandle&, std::string_view, bool b) {
    beside.push_back(b);
    return false;
  };
  LogCapture log;
  windows::park_onboarding_beside_privacy_list(app);
  // Lets any queued work run first, as a window not yet raised would pass the check anyway.
  app.drain_main();
  EXPECT_FALSE(app.window("onboarding").always_on_top) << "hidden: not raised";
  EXPECT_TRUE(beside.empty());

  ASSERT_TRUE(app.window_command("onboarding", "show", Json::object()));
  windows::park_onboarding_beside_privacy_list(app);
  app.drain_main();
  EXPECT_EQ(beside, std::vector<bool>{true});
  EXPECT_TRUE(app.window("onboarding").always_on_top) << "above even when the move failed";
  EXPECT_NE(log.text().find("[onboarding] failed to move beside the desktop settings"), std::string::npos);

  windows::restore_onboarding_window_level(app);
  app.drain_main();
  EXPECT_FALSE(app.window("onboarding").always_on_top);
}

TEST_F(Windows, BrandingAndPanels) {
  ASSERT_TRUE(windows::brand(app));
  EXPECT_EQ(app.window("main").title, "Vantor Vuzoz Beta");
  EXPECT_EQ(app.window("onboarding").title, "Welcome to Vantor Vuzoz Beta");

  // Lacks onboarding and agent-reply; brand still succeeds, and only the panels that exist are
  // adopted.
  test::TestApp partial{std::make_shared<AppState>(), {"main", "overlay", "transform-preview"}};
  ASSERT_TRUE(windows::brand(partial));
  windows::adopt_all_spaces_panels(partial);
  std::vector<std::pair<std::string, Json>> adopted;
  for (const auto& o : partial.window_ops())
    if (o.op == "adopt_panel") adopted.emplace_back(o.label, o.args);
  EXPECT_EQ(adopted, (std::vector<std::pair<std::string, Json>>{{"overlay", {{"key", false}}},
                                                                 {"transform-preview", {{"key", false}}}}));
  windows::adopt_all_spaces_panels(app);
  // agent-reply comes last and is the one panel adopted with key true; the other two get false.
  EXPECT_EQ(app.window_ops().back().label, "agent-reply");
  EXPECT_EQ(app.window_ops().back().args, (Json{{"key", true}}));

  test::TestApp failing{std::make_shared<AppState>()};
  failing.window_op_error = "the loop is gone";
  auto r = windows::brand(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the loop is gone");
}

TEST_F(Windows, ChromeCommandAppliesOneCompleteLookToTheCallersWindow) {
  auto bundle = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(windows::ipc());
    return b;
  }());
  struct Case {
    const char* mode;
    Json args;
  };
  // Each mode sends all four settings, so nothing of an earlier look survives a switch. Going from
  // draft to clear, for example, turns dark and transparent_titlebar off and replaces an alpha of
  // 255 with 0.
  const Case cases[] = {
      {"new", {{"dark", false}, {"transparent_titlebar", true}, {"opaque", true}, {"background", {248, 247, 244, 255}}}},
      {"draft", {{"dark", true}, {"transparent_titlebar", true}, {"opaque", false}, {"background", {17, 34, 44, 255}}}},
      {"clear", {{"dark", false}, {"transparent_titlebar", false}, {"opaque", false}, {"background", {0, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    // The last argument names the calling window; the command arguments carry only the mode, and
    // the look goes to the caller.
    auto r = app.invoke(bundle.invoke_handler(), "set_window_chrome", {{"mode", c.mode}}, "onboarding");
    ASSERT_TRUE(r->wait());
    EXPECT_TRUE(r->resolved()) << r->value();
    EXPECT_EQ(app.window_ops().back().label, "onboarding");
    EXPECT_EQ(app.window_ops().back().op, "set_chrome");
    EXPECT_EQ(app.window_ops().back().args, c.args) << c.mode;
  }
  // An unchanged count shows that a bad mode is refused before any window is touched.
  std::size_t before = app.window_ops().size();
  auto bad = app.invoke(bundle.invoke_handler(), "set_window_chrome", {{"mode", "dark"}}, "main");
  ASSERT_TRUE(bad->wait());
  EXPECT_FALSE(bad->resolved());
  EXPECT_EQ(bad->value(),
            Json("invalid args `mode` for command `set_window_chrome`: unknown variant `dark`, expected one of "
                 "`new`, `draft`, `clear`"));
  EXPECT_EQ(app.window_ops().size(), before);
}

}  // namespace
}  // namespace quor
