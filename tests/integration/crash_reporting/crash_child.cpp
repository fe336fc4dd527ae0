// A process that starts crash reporting as the application does, then ends
// in the way its first argument names.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>
#ifdef CRASH_CHILD_WITH_JS
#include <jsc/jsc.h>
#endif

#include "core/util/log.h"
#include "core/util/panic.h"
#include "diagnostics/crash_reporting/crash_reporting.h"
#include "shell/shell_core.h"

namespace {
// The loop of this process: a job posted to the main thread runs at once.
class InlineBackend : public quor::shell::Backend {
 public:
  void post_to_main(std::function<void()> job) override { job(); }
  void deliver_events(const std::string&, const std::vector<std::string>&) override {}
  quor::Result<quor::json::Json> window_op(std::string_view, std::string_view, const quor::json::Json&) override {
    return quor::err("no windows");
  }
  quor::Result<std::optional<quor::shell::DialogSelection>> save_file_dialog(
      const quor::shell::FileDialogRequest&) override {
    return std::optional<quor::shell::DialogSelection>{};
  }
  quor::Result<std::optional<quor::shell::DialogSelection>> open_file_dialog(
      const quor::shell::FileDialogRequest&) override {
    return std::optional<quor::shell::DialogSelection>{};
  }
  quor::Result<bool> message_dialog(const quor::shell::MessageDialogOptions&) override { return false; }
  void request_exit(int) override {}
  void request_restart() override {}
  quor::shell::DeepLinkFacility* deep_links() override { return nullptr; }
};
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  const std::string canary = "CANARY-TRANSCRIPT pick up milk at " + std::string(getenv("HOME") ? getenv("HOME") : "");
  if (quor::log::init_tracing()) return 5;
  auto guard = quor::crash_reporting::init();
  // Without an endpoint a fatal signal's report is still kept.
  if (!guard && mode != "segv") return 3;
  quor::crash_reporting::add_breadcrumb("dictation", canary);
  // Log records travel as breadcrumbs too.
  spdlog::warn("[paste] {}", canary);
  if (mode == "panic") {
    auto t = quor::spawn_named("dictation", [&] { quor::panic(canary); });
    t.join();
    return 0;  // the guard drains the queue on the way out
  }
  if (mode == "main_job") {
    // A main-loop job that fails, then a thread that does.
    InlineBackend backend;
    quor::shell::ShellCore core({}, {}, backend, 1);
    core.bind_main_thread();
    core.run_on_main([&] { throw std::runtime_error(canary); });
    auto t = quor::spawn_named("dictation", [&] { quor::panic(canary); });
    t.join();
    return 0;
  }
  if (mode == "fatal_exit") quor::fatal_exit(canary, 7);
  if (mode == "segv") {
    ::raise(SIGSEGV);
    return 4;
  }
#ifdef CRASH_CHILD_WITH_JS
  if (mode == "fault_beside_js") {
    // The web engine's JavaScript runtime, which the application's shell
    // starts in its own process: it puts fault handlers of its own in front
    // of ours. Then a thread faults.
    JSCContext* js = jsc_context_new();
    (void)jsc_context_evaluate(js, "1 + 1", -1);
    std::thread([] {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }).join();
    return 4;
  }
#endif
  if (mode == "idle") {
    // Until the reports of earlier runs have gone out, or only a hang would
    // still be sending them.
    auto dir = quor::crash_reporting::report_dir();
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      bool pending = false;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("fatal-", 0) == 0) pending = true;
      if (!pending) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  return 2;
}
