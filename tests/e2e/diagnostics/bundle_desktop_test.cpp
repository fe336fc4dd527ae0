// The diagnostics bundle copied by the real start-up on a private desktop,
// read back from the X clipboard by xclip as another application would.
#include <gtest/gtest.h>

#include <thread>

#include "app/run.h"
#include "core/util/json.h"
#include "shell/gtk/gtk_shell.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::page;

TEST(BundleDesktop, TheCopiedBundleIsOnTheClipboardByteForByte) {
  Json r = page(
      "main",
      R"(return await window.webkit.messageHandlers.ipc.postMessage({ cmd: "copy_diagnostics_bundle", args: {} });)");
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string bundle = r["value"].get<std::string>();
  // Pretty JSON, two spaces, no trailing newline, no dictation content.
  ASSERT_EQ(bundle.rfind("{\n  \"app_version\": ", 0), 0u) << bundle;
  EXPECT_NE(bundle.back(), '\n');
  std::string path = desktop::session_dir() + "/clipboard";
  std::string read;
  EXPECT_TRUE(desktop::wait_until(
      [&] {
        desktop::sh("xclip -o -selection clipboard > " + desktop::quote(path) + " 2>/dev/null");
        read = desktop::read_file(path).value_or("");
        return read == bundle;
      },
      30s))
      << "clipboard: " << read;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  using namespace quor;
  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_bundle_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    desktop::app::use_app(app);
    std::thread([&app] {
      (void)desktop::app::wait_for_rendered("main");
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  int code = app::run(shell::gtk::make_gtk_shell(options));
  return code != 0 ? code : result;
}
