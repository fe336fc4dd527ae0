/*
 * Sends the onboarding, permission and app-drag commands through the IPC handler and checks the
 * answer, the settings file and the recorded window operations. A fake probe supplies the
 * permissions, a temporary home holds the files and a test shell stands in for the windows. The
 * probe, window hooks, settings openers and store registry are shared by the process, so the
 * fixtures set them up before a test and clear them after it. Commands may answer from another
 * task and leave steps for the main thread, so each call waits for its answer while draining that
 * queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "support/platform/fake_permissions.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"
#include "ui/app_drag/app_drag.h"
#include "ui/onboarding/onboarding.h"
#include "ui/permissions/permissions.h"
#include "ui/windows/windows.h"

namespace quor {
namespace {

using json::Json;
using A = platform::ProbeAnswer;
namespace fs = std::filesystem;

// Async commands answer from their task; main-thread steps run here meanwhile.
void await_answer(test::TestApp& app, test::RecordingResponder& r) {
  test::wait_until(
      [&] {
        // The short wait doubles as the pause between tries, which is why the polling interval is
        // zero. Draining in between is needed because a command can be waiting for a main-thread
        // step, and this thread is the one that runs it.
        if (r.wait(std::chrono::milliseconds(5))) return true;
        app.drain_main();
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(0));
  // The answer may arrive before the task itself has ended; waiting here keeps it from running on
  // into the checks or the teardown.
  app.wait_async();
}

ipc::Ipc registry() {
  std::vector<ipc::FeatureIpc> b;
  b.push_back(onboarding::ipc());
  b.push_back(permissions::ipc());
  b.push_back(app_drag::ipc());
  return ipc::Ipc::create(std::move(b));
}

class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores are cached in a registry, so one opened by an earlier test would otherwise still
    // point into that test's home.
    store::JsonStore::reset_registry();
    permissions::set_probe(probe);
    windows::reset_hooks();
    windows::hooks().dictation_allowed = [](AppState&) { return true; };
  }
  void TearDown() override {
    windows::reset_hooks();
    permissions::set_probe(nullptr);
    store::JsonStore::reset_registry();
  }
  // Sends from the onboarding window unless told otherwise, since some commands check the calling
  // window.
  std::shared_ptr<test::RecordingResponder> call(const std::string& cmd, Json args = Json::object(),
                                                 const std::string& window = "onboarding") {
    auto r = app.invoke(ipc.invoke_handler(), cmd, std::move(args), window);
    await_answer(app, *r);
    return r;
  }
  // Drops the cached store first so that the value comes from the file. Empty when the store
  // cannot be opened or the key was never written.
  std::optional<Json> stored_flag() {
    store::JsonStore::reset_registry();
    auto s = store::JsonStore::open("settings.json");
    return s ? (*s)->get("onboarding.completed") : std::nullopt;
  }

  // Declared first, so the temporary home is in place before the app state is built and outlives
  // it.
  test::TempHome home;
  std::shared_ptr<test::FakePermissions> probe = std::make_shared<test::FakePermissions>();
  ipc::Ipc ipc = registry();
  test::TestApp app{std::make_shared<AppState>()};
};

TEST_F(Onboarding, ContextCarriesTheFlagAndThePermissionsInOrder) {
  probe->a11y = A::Denied;
  probe->input = A::NotDetermined;
  auto r = call("get_onboarding_context");
  ASSERT_TRUE(r->resolved());
  // The raw text is compared, so the key order is part of the check. The microphone is "granted"
  // because that is the fake's starting answer.
  EXPECT_EQ(r->text(),
            R"({"completed":false,"permissions":{"microphone":"granted","accessibility":"denied","input_monitoring":"not_determined"},"desktopAsks":false})");
  auto p = call("check_permissions");
  EXPECT_EQ(p->text(), R"({"microphone":"granted","accessibility":"denied","input_monitoring":"not_determined"})");
}

TEST_F(Onboarding, CompletionRefusesWhileAPermissionIsMissing) {
  // A permission the user was never asked about blocks completion just like a denied one.
  for (A missing : {A::Denied, A::NotDetermined}) {
    probe->all(A::Granted);
    probe->mic = missing;
    auto r = call("complete_onboarding", {{"restart", false}});
    EXPECT_FALSE(r->resolved());
    EXPECT_EQ(r->value(), Json("Required permissions are not granted yet."));
    EXPECT_FALSE(stored_flag()) << "nothing written";
    // The permissions are checked before anything is written or any window is touched, so a
    // refusal leaves onboarding as it was.
    EXPECT_TRUE(app.window_ops().empty());
  }
}

TEST_F(Onboarding, CompletionStoresTheFlagAndHandsOverToTheMainWindow) {
  ASSERT_TRUE(app.window_command("onboarding", "show", Json::object()));
  // Opening system settings can leave the window on top, so completion has to undo that as well as
  // hide it.
  ASSERT_TRUE(app.window_command("onboarding", "set_always_on_top", Json{{"value", true}}));
  auto r = call("complete_onboarding");  // "restart" absent means false
  ASSERT_TRUE(r->resolved()) << r->value();
  // The window changes are queued for the main thread and have not all run when the command
  // answers.
  app.drain_main();
  EXPECT_EQ(stored_flag(), Json(true));
  auto s = store::JsonStore::open("settings.json");
  // The schema version is in the file along with the flag.
  EXPECT_EQ((*s)->get("schema_version"), Json(20));
  EXPECT_FALSE(app.window("onboarding").visible);
  EXPECT_FALSE(app.window("onboarding").always_on_top);
  EXPECT_TRUE(app.window("main").visible);
  // The navigation to "home" is the last event, after which the main window is on its start page.
  EXPECT_EQ(app.events().back().event, "main-navigate");
  EXPECT_EQ(app.events().back().payload, Json("home"));
  EXPECT_EQ(app.restarts, 0);
}

TEST_F(Onboarding, CompletionWithRestartRestartsInsteadOfShowing) {
  ASSERT_TRUE(app.window_command("onboarding", "show", Json::object()));
  auto r = call("complete_onboarding", {{"restart", true}});
  ASSERT_TRUE(r->resolved()) << r->value();
  EXPECT_EQ(app.restarts, 1);
  // The flag is saved even though the app restarts; without it the restarted app would begin
  // onboarding again.
  EXPECT_EQ(stored_flag(), Json(true));
  // The windows are left alone, since the restart replaces them anyway.
  EXPECT_TRUE(app.window("onboarding").visible);
  EXPECT_FALSE(app.window("main").visible);
}

TEST_F(Onboarding, ASettingsStoreThatCannotBeOpenedIsReported) {
  // A folder in the place of the settings file makes opening the store fail.
  fs::create_directories(home.data_dir() / "settings.json");
  auto r = call("complete_onboarding");
  EXPECT_FALSE(r->resolved());
  // Checks the prefix only, because the rest is the system's own message.
  EXPECT_EQ(r->value().get<std::string>().rfind("Failed to open settings store: ", 0), 0u) << r->value();
}

class Requests : public Onboarding {
 protected:
  void SetUp() override {
    Onboarding::SetUp();
    record = (home.path() / "opened").string();
    // Each pane gets a list of commands to try. The first does not exist, so reaching the shell
    // command also proves that a failed start moves on to the next.
    for (const char* pane : {"microphone", "accessibility", "input_monitoring"})
      permissions::set_settings_opener(
          pane, {{"/nonexistent/settings-tool"},
                 {"/bin/sh", "-c", std::string("echo ") + pane + " >> '" + record + "'"}});
  }
  void TearDown() override {
    permissions::set_settings_opener("microphone", {});
    permissions::set_settings_opener("accessibility", {});
    permissions::set_settings_opener("input_monitoring", {});
    Onboarding::TearDown();
  }
  // What the stand-in tools recorded once `want` is there (a started tool
  // writes on its own time), or after a short while when nothing is wanted.
  std::string opened(const std::string& want) {
    auto read = [&] {
      std::ifstream in(record);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // When nothing is wanted, the full 200 ms pass so that a tool started by mistake has time to
    // write. Otherwise the wait ends as soon as the text matches, with 5 s as the limit.
    auto limit = std::chrono::steady_clock::now() + (want.empty() ? std::chrono::milliseconds(200) : std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < limit && (want.empty() || read() != want))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Returned even when the time ran out, so a mismatch shows up in the caller's comparison with
    // the real content.
    return read();
  }
  std::string record;
};

TEST_F(Requests, EachPermissionHandsTheUserToWhatCanGrantIt) {
  struct Case {
    const char* command;
    A mic, a11y, input;
    bool enable_works;
    const char* opened;
    int enable_calls;
  };
  // Microphone and input monitoring open their settings pane unless already granted. Accessibility
  // first tries to switch itself on, even when granted, and opens the pane only if that fails:
  // with enable_works false there is one enable call and then "accessibility".
  const Case cases[] = {
      {"request_microphone_permission", A::Granted, A::Granted, A::Granted, true, "", 0},
      {"request_microphone_permission", A::Denied, A::Granted, A::Granted, true, "microphone\n", 0},
      {"request_microphone_permission", A::NotDetermined, A::Granted, A::Granted, true, "microphone\n", 0},
      {"request_accessibility_permission", A::Granted, A::Denied, A::Granted, true, "", 1},
      {"request_accessibility_permission", A::Granted, A::Granted, A::Granted, true, "", 1},
      {"request_accessibility_permission", A::Granted, A::Denied, A::Granted, false, "accessibility\n", 1},
      {"request_input_monitoring_permission", A::Granted, A::Granted, A::Granted, true, "", 0},
      {"request_input_monitoring_permission", A::Granted, A::Granted, A::Denied, true, "input_monitoring\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " -> " + c.opened);
    // The tools append to this file, so it is removed to let each row see only its own output.
    fs::remove(record);
    probe->mic = c.mic;
    probe->a11y = c.a11y;
    probe->input = c.input;
    probe->enable_works = c.enable_works;
    probe->enable_calls = 0;
    auto r = call(c.command);
    ASSERT_TRUE(r->resolved());
    EXPECT_EQ(r->value(), Json());
    EXPECT_EQ(opened(c.opened), c.opened);
    EXPECT_EQ(probe->enable_calls, c.enable_calls);
  }
  EXPECT_EQ(probe->a11y.load(), A::Granted) << "the switch turned accessibility on";
}

TEST_F(Requests, OpeningSettingsParksAVisibleOnboardingAbove) {
  probe->mic = A::Denied;
  ASSERT_TRUE(app.window_command("onboarding", "show", Json::object()));
  auto r = call("request_microphone_permission");
  ASSERT_TRUE(r->resolved());
  app.drain_main();
  // Settings open in another window that could cover onboarding, so a visible onboarding is kept
  // above it. The change is made on the main thread, hence the drain before this check.
  EXPECT_TRUE(app.window("onboarding").always_on_top);
}

// ---- app drag ----------------------------------------------------------------

class AppDrag : public Onboarding {
 protected:
  // Writes a desktop entry under the given data folder. Its Exec line decides whether the entry
  // counts as belonging to a given program.
  void install_entry(const fs::path& dir, const std::string& exec) {
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications" / app_drag::kDesktopEntryName)
        << "[Desktop Entry]\nType=Application\nName=Vantor Vuzoz Beta\nExec=" << exec << "\n";
  }
  // The path of the running test binary, which plays the installed application here.
  std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
};

TEST_F(AppDrag, RegionsAreCheckedBeforeAnythingChanges) {
  // The quotes and the %u field code are ordinary in Exec lines and must not keep the entry from
  // matching the binary.
  install_entry(home.path() / "data", "\"" + self() + "\" %u");
  Json region{{"x", 10}, {"y", 20}, {"width", 120}, {"height", 60}};
  struct Case {
    const char* name;
    const char* window;
    Json args;
    // Empty when the command should succeed. In sent_region, a JSON null means a removal was sent,
    // which is not the same as an empty optional, where nothing was sent.
    std::optional<std::string> error;
    std::optional<Json> sent_region;  // what reached the window, when something did
  };
  // The calling window is checked before the region, so even a null region from "main" is refused.
  // -1 is out of range, but -0.0 is not below zero and passes. A zero width means removal, and
  // whole numbers reach the window as floating point.
  const Case cases[] = {
      {"another window", "main", {{"region", nullptr}}, "app dragging is only available in onboarding", {}},
      {"another window, with a region", "main", {{"region", region}}, "app dragging is only available in onboarding",
       {}},
      {"negative x", "onboarding", {{"region", {{"x", -1}, {"y", 0}, {"width", 5}, {"height", 5}}}},
       "invalid app drag region", {}},
      {"negative zero", "onboarding", {{"region", {{"x", -0.0}, {"y", 0}, {"width", 5}, {"height", 5}}}}, {},
       Json{{"x", -0.0}, {"y", 0.0}, {"width", 5.0}, {"height", 5.0}}},
      {"zero width removes", "onboarding", {{"region", {{"x", 1}, {"y", 1}, {"width", 0}, {"height", 5}}}}, {},
       Json()},
      {"null removes", "onboarding", {{"region", nullptr}}, {}, Json()},
      {"absent removes", "onboarding", Json::object(), {}, Json()},
      {"install", "onboarding", {{"region", region}}, {},
       Json{{"x", 10.0}, {"y", 20.0}, {"width", 120.0}, {"height", 60.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each row, so its list of window operations starts empty.
    test::TestApp fresh{std::make_shared<AppState>()};
    auto r = fresh.invoke(ipc.invoke_handler(), "set_onboarding_app_drag_region", c.args, c.window);
    await_answer(fresh, *r);
    ASSERT_TRUE(r->wait(std::chrono::milliseconds(0)));
    if (c.error) {
      EXPECT_FALSE(r->resolved());
      EXPECT_EQ(r->value(), Json(*c.error));
      // A refused region must not reach the window at all, not even as a removal of the old one.
      EXPECT_TRUE(fresh.window_ops().empty());
      continue;
    }
    ASSERT_TRUE(r->resolved()) << r->value();
    ASSERT_EQ(fresh.window_ops().size(), 1u);
    // Held in a local so that the reference taken from it below stays valid.
    auto ops = fresh.window_ops();
    const auto& op = ops[0];
    EXPECT_EQ(op.label, "onboarding");
    EXPECT_EQ(op.op, "set_app_drag_region");
    EXPECT_EQ(op.args["region"], *c.sent_region);
    // Only an install carries the drag data: the URI of the desktop entry to drop and the event to
    // send when the drag ends.
    if (!c.sent_region->is_null()) {
      EXPECT_EQ(op.args["end_event"], "onboarding-app-drag-ended");
      EXPECT_EQ(op.args["uri"], app_drag::file_uri(home.path() / "data" / "applications" / app_drag::kDesktopEntryName));
    }
  }
}

TEST_F(AppDrag, InstallNeedsTheInstalledDesktopEntryRemovalDoesNot) {
  // Points the system search at an empty temporary folder, so that an application really installed
  // on the machine cannot change the result.
  test::ScopedEnv dirs("XDG_DATA_DIRS", (home.path() / "system").string());
  auto r = call("set_onboarding_app_drag_region", {{"region", {{"x", 1}, {"y", 1}, {"width", 5}, {"height", 5}}}});
  EXPECT_EQ(r->value(), Json("app dragging is available from an installed Vantor Vuzoz application"));
  // Removal needs no desktop entry, so a region can be cleared even when the application is not
  // installed.
  EXPECT_TRUE(call("set_onboarding_app_drag_region", {{"region", nullptr}})->resolved());

  // An entry of another program does not count; one in the system folders does.
  install_entry(home.path() / "data", "/usr/bin/true %u");
  // The file name is right, but its Exec line names another program than the running one.
  EXPECT_FALSE(app_drag::installed_desktop_entry());
  install_entry(home.path() / "system", self());
  // The search passes over the entry in the user folder that does not match and goes on to the
  // system folder.
  auto found = app_drag::installed_desktop_entry();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, home.path() / "system" / "applications" / app_drag::kDesktopEntryName);
  // Asked about /usr/bin/true, the same two files give the other answer: now the user folder's
  // entry matches and the system one, which names the test binary, does not.
  auto user_first = app_drag::installed_desktop_entry("/usr/bin/true");
  ASSERT_TRUE(user_first);
  EXPECT_EQ(*user_first, home.path() / "data" / "applications" / app_drag::kDesktopEntryName);
}

TEST(AppDragUri, PathsBecomeFileUris) {
  // Every byte outside the plain set is encoded, so "ü" becomes its two UTF-8 bytes %C3%BC, while
  // slashes stay as separators.
  EXPECT_EQ(app_drag::file_uri("/home/a b/ünï/x.desktop"), "file:///home/a%20b/%C3%BCn%C3%AF/x.desktop");
  // The percent sign is encoded as well; left as it is, it would be read as the start of a code.
  EXPECT_EQ(app_drag::file_uri("/p/%#?;"), "file:///p/%25%23%3F%3B");
}

}  // namespace
}  // namespace quor
