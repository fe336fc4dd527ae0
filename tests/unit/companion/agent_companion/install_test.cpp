// Recording a companion plugin's installation: the command runs an
// installer, writes the settings keys of the status it answers and then
// announces it; this build's installer refuses and nothing is written.
#include "companion/agent_companion/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "companion/agent_companion/reply.h"
#include "core/store/kv_store.h"
#include "settings/preferences/store.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::agent_companion {
namespace {

using json::Json;
using json::OrderedJson;

// The store registry is cleared on both sides of each test, so a settings store opened under one
// temporary home is not handed to a test that has another.
class Install : public ::testing::Test {
 protected:
  void SetUp() override { store::JsonStore::reset_registry(); }
  void TearDown() override { store::JsonStore::reset_registry(); }

  std::filesystem::path settings_file() const { return home_.data_dir() / settings::kSettingsFile; }
  // settings.json as a reader of the disk finds it; null when absent.
  Json on_disk() const {
    // Reads the file itself and not the store object, so a value that was only set in memory
    // cannot pass for a saved one.
    std::ifstream in(settings_file());
    if (!in) return nullptr;
    return Json::parse(in);
  }
  // Counts over all events the app has recorded so far; nothing resets them, so a caller that
  // wants one step's share compares with an earlier count.
  std::size_t announcements() {
    std::size_t n = 0;
    for (const auto& e : app_.events()) n += e.event == kInstallStatusUpdated;
    return n;
  }
  // The status is captured by value, so the installer stays usable after the argument is gone. It
  // ignores the agent name it is called with.
  static CompanionInstaller answering(AgentCompanionInstallStatus status) {
    return [status](const std::string&) -> Result<AgentCompanionInstallStatus> { return status; };
  }

  test::TempHome home_;
  test::TestApp app_;
};

TEST_F(Install, AnInstalledStatusIsRecordedThenAnnouncedAndAnswered) {
  struct Case {
    const char* agent;
    std::optional<std::string> version;
    const char* key;  // nullptr: an agent of no key
  } cases[] = {
      {"claude-code", "1.4.0", "agent_companion.claude_code"},
      {"opencode", std::nullopt, "agent_companion.opencode"},
      {"codex", "0.9.2", "agent_companion.codex"},
      {"aider", "2.0.0", nullptr},
  };
  // The cases share one home and one app: settings.json gathers the keys of earlier rows, and each
  // row measures its announcement against the count before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::size_t before = announcements();
    // 1.4.0 is installed and 9.9.9 bundled, yet needsUpdate is false: the answer must repeat the
    // installer's flag and not work it out from the versions.
    AgentCompanionInstallStatus status{c.agent, "Label", true, c.version, "9.9.9", false};
    auto answer = install_agent_companion(app_, c.agent, answering(status));
    ASSERT_TRUE(answer) << answer.error();
    // Comparing dumps of ordered JSON pins the order of the members as well as their values.
    EXPECT_EQ(answer->dump(), OrderedJson({{"agent", c.agent},
                                           {"label", "Label"},
                                           {"installed", true},
                                           {"installedVersion", c.version ? Json(*c.version) : Json(nullptr)},
                                           {"bundledVersion", "9.9.9"},
                                           {"needsUpdate", false}})
                                  .dump());
    EXPECT_EQ(announcements(), before + 1);
    const Json file = on_disk();
    // The file already exists from the three rows before, so the check is for the missing key and
    // not for a missing file.
    if (!c.key) {
      EXPECT_FALSE(file.is_object() && file.contains("agent_companion.aider.installed")) << file.dump();
      continue;
    }
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file[std::string(c.key) + ".installed"], true);
    // opencode reports no version, and its key is expected to hold null.
    EXPECT_EQ(file[std::string(c.key) + ".installed_version"], c.version ? Json(*c.version) : Json(nullptr));
    EXPECT_EQ(file["schema_version"], settings::kSchemaVersion);
  }
}

TEST_F(Install, FailuresAnswerTheirTextAndAnnounceNothing) {
  // This build's installer, through the registered command.
  auto bundle = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(companion_ipc());
    return b;
  }());
  auto r = app_.invoke(bundle.invoke_handler(), "install_agent_companion", {{"agent", "codex"}});
  app_.wait_async();
  ASSERT_TRUE(r->wait());
  EXPECT_FALSE(r->resolved());
  EXPECT_EQ(r->value(), kNotInThisBuild);
  // Null here means that the file was not even created by the refused install.
  EXPECT_EQ(on_disk(), nullptr);

  // An exception must not escape the call; its text becomes the error, behind a fixed prefix.
  auto thrown = install_agent_companion(app_, "codex", [](const std::string&) -> Result<AgentCompanionInstallStatus> {
    throw std::runtime_error("installer crashed");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "Agent companion install task failed: installer crashed");

  // settings.json, open already, cannot be written: the status is not
  // answered.
  ASSERT_TRUE(store::JsonStore::open(settings::kSettingsFile));
  // Creating a child makes settings.json itself a non-empty directory, which a file cannot
  // replace. The store is opened before that, while the path is still free.
  std::filesystem::create_directories(settings_file() / "blocker");
  auto unsaved = install_agent_companion(app_, "codex", answering({"codex", "Codex", true, "1.0", "1.0", false}));
  ASSERT_FALSE(unsaved);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
  EXPECT_EQ(unsaved.error().rfind("Failed to save agent install status: ", 0), 0u) << unsaved.error();
  // The count covers all three failures above, as they share one app.
  EXPECT_EQ(announcements(), 0u);
}

}  // namespace
}  // namespace quor::agent_companion
