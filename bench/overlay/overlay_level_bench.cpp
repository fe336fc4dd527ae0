// bench_overlay_level [seconds per phase, default 20]: reports the CPU share
// of one core of the web process (every WebKitWebProcess of this
// application) and of the main thread for the overlay's idle pill (the
// floor), for the recording state with the native level meter drawing from
// levels written as the microphone's chunks come (one per 30 ms fragment),
// and for the reference measured in the same run: the same meter painted by
// the page itself on a canvas on every animation frame, as a WebKitGTK view
// draws it, with the native one taken away. Then the ratios.
#include "support/build_paths.h"
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "core/app_state.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/desktop/desktop_helpers.h"
#include "support/proc_times.h"
#include "ui/overlay/overlay.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// pid → (parent, command name) of every process.
std::map<int, std::pair<int, std::string>> processes() {
  std::map<int, std::pair<int, std::string>> procs;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (auto t = quor::bench::read_proc_times("/proc/" + std::to_string(pid))) procs[pid] = {t->ppid, t->name};
  }
  if (d) closedir(d);
  return procs;
}

double cpu_s(const std::string& dir) {
  auto t = quor::bench::read_proc_times(dir);
  return t ? t->cpu_s : 0;
}

// CPU seconds of this application's web processes and of its main thread.
struct Sample {
  double web_s = 0;
  double main_s = 0;
  int web_processes = 0;
};

Sample sample() {
  Sample s;
  auto procs = processes();
  std::vector<int> frontier{getpid()};
  while (!frontier.empty()) {
    int p = frontier.back();
    frontier.pop_back();
    for (auto& [pid, info] : procs)
      if (info.first == p) {
        frontier.push_back(pid);
        if (info.second.find("WebKitWebProces") != std::string::npos) {
          s.web_s += cpu_s("/proc/" + std::to_string(pid));
          ++s.web_processes;
        }
      }
  }
  s.main_s = cpu_s("/proc/self/task/" + std::to_string(getpid()));
  return s;
}

struct Share {
  double web = 0, main = 0;
  int web_processes = 0;
};

Share phase(int seconds) {
  Sample before = sample();
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  Sample after = sample();
  return {100 * (after.web_s - before.web_s) / wall, 100 * (after.main_s - before.main_s) / wall, after.web_processes};
}

std::string page(quor::shell::AppHandle& app, const std::string& script) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto fut = promise->get_future();
  app.run_on_main([&app, script, promise] {
    quor::shell::gtk::evaluate_in(app, "overlay", script,
                                  [promise](bool ok, std::string j) { promise->set_value(ok ? j : "error: " + j); });
  });
  if (fut.wait_for(30s) != std::future_status::ready) return "timed out";
  return fut.get();
}

int g_seconds = 20;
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
  options.argv = {"bench_overlay_level"};
  options.after_setup = [](shell::AppHandle& app) {
    std::thread([&app] {
      // The meter runs only while the page shows the recording state.
      bool listening = false;
      for (int i = 0; i < 100 && !listening; ++i) {
        overlay::sync_overlay_for_state(app, overlay::OverlayState::Listening);
        std::string bars = page(app, "return !!document.querySelector('.indicator .meter');");
        listening = bars == "true";
        if (i % 50 == 49) std::fprintf(stderr, "overlay page: %s\n", bars.c_str());
        if (!listening) std::this_thread::sleep_for(100ms);
      }
      if (!listening) {
        std::fprintf(stderr, "the overlay page never showed its level meter: %s\n", page(app, "return location.href + ' ' + document.body.innerHTML.slice(0, 300);").c_str());
        app.exit(1);
        return;
      }
      overlay::sync_overlay_for_state(app, overlay::OverlayState::Idle);
      std::this_thread::sleep_for(3s);
      Share idle = phase(g_seconds);

      // Levels on a thread of their own, as the capture writes them, one
      // per fragment; a speech-like envelope of the time.
      auto level = g_state->overlay.meter_level;
      std::atomic<bool> feeding{true};
      std::thread feeder([&] {
        auto start = SteadyClock::now(), next = start;
        while (feeding) {
          double t = std::chrono::duration<double>(SteadyClock::now() - start).count();
          level->store(0.5f + 0.45f * static_cast<float>(std::sin(t * 10.0)));
          next += 30ms;
          std::this_thread::sleep_until(next);
        }
      });
      overlay::sync_overlay_for_state(app, overlay::OverlayState::Listening);
      std::this_thread::sleep_for(3s);
      Share native = phase(g_seconds);
      feeding = false;
      feeder.join();

      // The reference: the page paints the same bars on a canvas over the
      // meter's box on every animation frame, the native meter taken away.
      std::string painted = page(app, R"JS(
        const box = document.querySelector(".meter");
        if (!box) return "no meter";
        const c = document.createElement("canvas");
        const dpr = window.devicePixelRatio || 1;
        const w = 46, h = 18;
        c.width = w * dpr; c.height = h * dpr;
        c.style.cssText = `width:${w}px;height:${h}px;display:block`;
        box.appendChild(c);
        const g = c.getContext("2d");
        const weights = [0.4, 0.62, 0.82, 1, 0.82, 0.62, 0.4];
        const tick = (t) => {
          requestAnimationFrame(tick);
          const level = 0.5 + 0.45 * Math.sin(t / 100);
          g.setTransform(dpr, 0, 0, dpr, 0, 0);
          g.clearRect(0, 0, w, h);
          weights.forEach((wt, i) => {
            const a = t * 0.008 + i * 0.7;
            const v = 0.06 + level * wt * 1.15 + 0.08 * Math.sin(a) + 0.05 * Math.sin(1.85 * a + 1.1 * i);
            const bh = Math.round((5 + 13 * Math.min(1, Math.max(0, v))) * dpr) / dpr;
            const y = Math.round(((h - bh) / 2) * dpr) / dpr;
            const fill = g.createLinearGradient(0, y, 0, y + bh);
            fill.addColorStop(0, "#E2E2E5");
            fill.addColorStop(1, "#D5D5D8");
            g.fillStyle = fill;
            g.beginPath();
            g.roundRect(i * 7, y, 4, bh, 2);
            g.fill();
          });
        };
        requestAnimationFrame(tick);
        return "painting";)JS");
      (void)app.set_level_meter("overlay", std::nullopt);
      std::this_thread::sleep_for(2s);
      Share reference = phase(g_seconds);

      auto line = [](const char* what, const Share& s) {
        std::printf("%-44s web %6.2f %% of one core, main thread %6.2f %%\n", what, s.web, s.main);
      };
      std::printf("web processes: %d; the reference page: %s\n", native.web_processes, painted.c_str());
      line("idle pill", idle);
      line("listening, native meter, a level per 30 ms", native);
      line("reference: the page paints the meter", reference);
      const double ours = native.web + native.main, theirs = reference.web + reference.main;
      std::printf("ratio native meter / page-painted meter (web + main thread): %.3f (%.2f %% against %.2f %%)\n",
                  ours / std::max(theirs, 0.01), ours, theirs);
      std::printf("ratio native meter / idle pill (web + main thread): %.2f\n", ours / std::max(idle.web + idle.main, 0.01));
      std::fflush(stdout);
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
