// The diagnostics bundle copied by the real start-up on a private desktop,
// read back from the X clipboard by xclip as another application would.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/run.h"
#include "shell/gtk/gtk_shell.h"
#include "support/desktop/desktop_helpers.h"
#include "util/json.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;

shell::AppHandle* g_app = nullptr;

Json page(const std::string& body) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  g_app->run_on_main([body, promise] {
    shell::gtk::evaluate_in(*g_app, "main", body,
                            [promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  });
  if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("page script timed out");
  auto [ok, text] = fut.get();
  if (!ok) throw std::runtime_error("page script failed: " + text);
  return Json::parse(text);
}

TEST(BundleDesktop, TheCopiedBundleIsOnTheClipboardByteForByte) {
  Json r = page(R"(return await window.webkit.messageHandlers.ipc.postMessage({ cmd: "copy_diagnostics_bundle", args: {} });)");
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
      5s))
      << "clipboard: " << read;
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::reexec_in_session(argc, argv, {"--pulse", "--a11y"});
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  using namespace quor;
  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_bundle_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    std::thread([&app] {
      for (int i = 0; i < 600; ++i) {
        try {
          if (page("return !!document.querySelector('[data-window]');") == true) break;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(50ms);
      }
      result = RUN_ALL_TESTS();
      app.exit(result);
    }).detach();
  };
  int code = app::run(shell::gtk::make_gtk_shell(options));
  return code != 0 ? code : result;
}
