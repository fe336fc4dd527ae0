// The launch routing of a signed-in account with onboarding done and every
// permission granted, through the start-up's own hooks: the main window gives
// way to the tray icon only once a status-icon host shows it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/run.h"
#include "cloud/account/commands.h"
#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "support/account/fakes.h"
#include "support/fake_tray.h"
#include "support/platform/fake_permissions.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "ui/permissions/permissions.h"
#include "ui/tray/tray.h"

namespace quor {
namespace {

using json::Json;

class Launch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store::JsonStore::reset_registry();
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "settings.json") << R"({"schema_version": 20, "onboarding.completed": true})";
    app::install_hooks();
    permissions::set_probe(std::make_shared<test::FakePermissions>());
    app.set_tray(&tray);
    auto installed = tray::install(app, *state);
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_TRUE(app.window_command("main", "show", Json::object()));
  }
  void TearDown() override {
    permissions::set_probe(nullptr);
    account::set_window_routes({});
    store::JsonStore::reset_registry();
  }
  // The account start-up over a keychain with a sign-in in it, its launch
  // routing job run.
  void launch() {
    auto keychain = std::make_shared<test::FakeTokenStore::Shared>();
    keychain->item = account::StoredTokens{"access", "refresh", 4102444800000, 4102444800000};
    state->account = std::make_shared<account::AccountClient>(account::PlatformApi("http://127.0.0.1:1"),
                                                              std::make_unique<test::FakeTokenStore>(keychain));
    account::initialize(app, state);
    for (int i = 0; i < 3000 && account::threads_in_flight() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(account::threads_in_flight(), 0);
    ASSERT_TRUE(state->account->payload().signed_in);
    app.drain_main();
  }

  test::TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  test::FakeTray tray;
};

TEST_P(Launch, TheMainWindowGoesOnlyForATrayIconOnAPanel) {
  const bool shown = GetParam();
  // The host answers after the routing job has run, or before.
  launch();
  EXPECT_TRUE(app.window("main").visible) << "no answer from a host yet";
  tray.panel(shown);
  EXPECT_EQ(app.window("main").visible, !shown);

  // The next launch finds the answer there already.
  ASSERT_TRUE(app.window_command("main", "show", Json::object()));
  launch();
  EXPECT_EQ(app.window("main").visible, !shown);
}

INSTANTIATE_TEST_SUITE_P(HostOrNone, Launch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AHostShowsTheIcon" : "NoHost"; });

}  // namespace
}  // namespace quor
