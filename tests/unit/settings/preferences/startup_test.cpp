// The application's own start-up loads settings.json before the pages can
// ask for them, and the registered bundle answers from what was loaded.
#include "app/run.h"
#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;

class SettingsStartUp : public SettingsTest {};

TEST_F(SettingsStartUp, SetupLoadsTheFileIntoTheRegisteredCommands) {
  write_file(R"({"schema_version": 20, "insertionMode": "batch", "language": "de", "language.favorites": ["de", "fr"]})");
  auto shell = std::make_unique<TestShell>();
  auto* sh = shell.get();
  Json snapshot, cycled;
  sh->during_run = [&](TestApp& a) {
    auto r = a.invoke(sh->config.invoke_handler, "get_settings");
    ASSERT_TRUE(r->wait());
    snapshot = r->value();
    auto c = a.invoke(sh->config.invoke_handler, "cycle_overlay_language", Json::object(), "overlay");
    ASSERT_TRUE(c->wait());
    cycled = c->value();
  };
  EXPECT_EQ(app::run(std::move(shell)), 0);
  EXPECT_EQ(snapshot["language"], "de");
  EXPECT_EQ(snapshot["languageFavorites"], (Json{"de", "fr"}));
  EXPECT_EQ(cycled, "fr");
  EXPECT_EQ(read_file()["language"], "fr");
}

}  // namespace
}  // namespace quor::test
