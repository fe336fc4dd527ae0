// bench_overlay [seconds per phase, default 60]: with the pointer still,
// reports for the overlay hidden, shown in the classic style and shown in
// the minimal style the CPU share of one core and the wake-ups per second
// (voluntary context switches) of the two loop threads and of the main
// thread, which answers the loops' window reads. Only the minimal style on
// screen has a loop on a timer (the proximity loop sampling the pointer).
#include "support/build_paths.h"
#include "support/proc_times.h"
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/run.h"
#include "core/app_state.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/desktop/desktop_helpers.h"
#include "ui/overlay/overlay.h"

namespace {

using namespace std::chrono_literals;

struct ThreadTimes {
  double cpu_s = 0;
  long wakeups = 0;
};

// Thread name → CPU seconds and voluntary switches, for this process.
std::map<std::string, ThreadTimes> sample() {
  std::map<std::string, ThreadTimes> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    auto times = quor::bench::read_proc_times(std::string("/proc/self/task/") + e->d_name);
    if (!times) continue;
    std::string name = times->name;
    if (std::to_string(getpid()) == e->d_name) name = "main";
    auto& t = out[name];
    t.cpu_s += times->cpu_s;
    t.wakeups += times->wakeups;
  }
  if (d) closedir(d);
  return out;
}

void phase(const char* what, int seconds) {
  auto before = sample();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto after = sample();
  for (const char* name : {"quor-overlay-fo", "quor-overlay-pr", "main"}) {
    double cpu = after[name].cpu_s - before[name].cpu_s;
    long wakes = after[name].wakeups - before[name].wakeups;
    std::printf("%-22s %-16s cpu %.4f %% of one core, %.2f wake-ups/s\n", what, name, 100 * cpu / wall,
                wakes / wall);
  }
}

int g_seconds = 60;
quor::shell::AppHandle* g_app = nullptr;
std::shared_ptr<quor::AppState> g_state;

}  // namespace

int main(int argc, char** argv) {
  quor::desktop::reexec_in_session(argc, argv, {"--composite"});
  if (argc > 1) g_seconds = std::max(1, std::atoi(argv[1]));
  using namespace quor;
  overlay::install_settings_hooks();
  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  g_state = app::build_state();
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = g_state;
  cfg.invoke_handler = registry.invoke_handler();
  cfg.window_event_hook = [](shell::AppHandle& app, const shell::WindowEvent& ev) { overlay::on_window_event(app, ev); };
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, g_state); };
  shell::gtk::GtkShellOptions options;
  options.argv = {"bench_overlay"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    std::thread([&app] {
      desktop::sh("xdotool mousemove 300 200");
      std::this_thread::sleep_for(2s);
      phase("hidden", g_seconds);
      overlay::sync_overlay_for_state(app, overlay::OverlayState::Idle);
      std::this_thread::sleep_for(2s);
      phase("shown, classic", g_seconds);
      g_state->overlay.style.set("minimal");
      // Shown in the new style: with no model the machine's own state would hide it.
      overlay::sync_overlay_for_state(app, overlay::OverlayState::Idle);
      std::this_thread::sleep_for(2s);
      phase("shown, minimal", g_seconds);
      app.exit(0);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  return shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { app::on_run_event(app, ev); });
}
