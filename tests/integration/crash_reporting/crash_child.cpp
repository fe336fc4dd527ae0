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

#include "crash_reporting/crash_reporting.h"
#include "util/log.h"
#include "util/panic.h"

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
  if (mode == "fatal_exit") quor::fatal_exit(canary, 7);
  if (mode == "segv") {
    ::raise(SIGSEGV);
    return 4;
  }
  if (mode == "idle") {
    // Long enough for the reports of earlier runs to go out.
    auto dir = quor::crash_reporting::report_dir();
    for (int i = 0; i < 250; ++i) {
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
