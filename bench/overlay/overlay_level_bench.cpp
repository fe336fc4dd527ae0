// bench_overlay_level [seconds per phase, default 20]: reports the CPU share
// of one core of the web process (every WebKitWebProcess of this
// application) and of the main thread, which hands the events to the pages,
// for the overlay's idle pill (the floor), for the recording state with its
// level meter animating and no level events, with one level per frame (the
// reference: the meter draws once a frame whatever the rate) and with the
// core sending "audio-level" 200 times a second, as the microphone's chunks
// do, and that rate once more with the meter stopped, which leaves the cost
// of handing the levels to the page; then the ratios against the reference
// and against no events.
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
#include "app_state.h"
#include "overlay/overlay.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/desktop/desktop_helpers.h"
#include "support/proc_times.h"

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
        std::string bars = page(app, desktop::meter_bars_script(".indicator canvas.meter"));
        listening = json::Json::parse(bars, nullptr, false).size() == 7;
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
      overlay::sync_overlay_for_state(app, overlay::OverlayState::Listening);
      std::this_thread::sleep_for(3s);
      Share quiet = phase(g_seconds);

      // Levels on a thread of its own, as the audio callback sends them, at
      // one per `interval`; a speech-like envelope of the time, so that the
      // meter moves alike whatever the rate.
      auto fed_phase = [&](std::chrono::milliseconds interval, double& rate, std::string& tallest) {
        std::atomic<bool> feeding{true};
        std::atomic<long> sent{0};
        std::thread feeder([&] {
          auto start = SteadyClock::now(), next = start;
          while (feeding) {
            double t = std::chrono::duration<double>(SteadyClock::now() - start).count();
            float level = 0.5f + 0.45f * static_cast<float>(std::sin(t * 10.0));
            (void)app.emit_to("overlay", "audio-level", json::Json(level));
            sent.fetch_add(1);
            next += interval;
            std::this_thread::sleep_until(next);
          }
        });
        std::this_thread::sleep_for(2s);
        long sent0 = sent.load();
        auto t0 = SteadyClock::now();
        Share share = phase(g_seconds);
        rate = (sent.load() - sent0) / std::chrono::duration<double>(SteadyClock::now() - t0).count();
        // The levels reached the page: the bars stand above their resting 5 px.
        json::Json bars = json::Json::parse(page(app, desktop::meter_bars_script(".indicator canvas.meter")), nullptr, false);
        double top = 0;
        if (bars.is_array())
          for (const auto& h : bars) top = std::max(top, h.is_number() ? h.get<double>() : 0.0);
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.1f", top);
        tallest = shown;
        feeding = false;
        feeder.join();
        return share;
      };
      double frame_rate = 0, chunk_rate = 0;
      std::string frame_tallest, chunk_tallest;
      Share per_frame = fed_phase(16ms, frame_rate, frame_tallest);
      Share per_chunk = fed_phase(5ms, chunk_rate, chunk_tallest);
      // What handing the levels over costs apart from drawing them: the same
      // rate with the page's animation frames stopped (the meter stands still).
      (void)page(app, "window.requestAnimationFrame = () => 0; return true;");
      std::this_thread::sleep_for(1s);
      double still_rate = 0;
      std::string still_tallest;
      Share delivery = fed_phase(5ms, still_rate, still_tallest);

      auto line = [](const char* what, const Share& s) {
        std::printf("%-34s web %6.2f %% of one core, main thread %6.2f %%\n", what, s.web, s.main);
      };
      std::printf("web processes: %d\n", per_chunk.web_processes);
      line("idle pill", idle);
      line("listening, no level events", quiet);
      char what[64];
      std::snprintf(what, sizeof what, "listening, %.0f levels/s (a frame's)", frame_rate);
      line(what, per_frame);
      std::snprintf(what, sizeof what, "listening, %.0f levels/s (a chunk's)", chunk_rate);
      line(what, per_chunk);
      std::snprintf(what, sizeof what, "%.0f levels/s, meter not drawn", still_rate);
      line(what, delivery);
      std::printf("tallest bar while fed: %s px and %s px\n", frame_tallest.c_str(), chunk_tallest.c_str());
      // A chunk's rate against a frame's: what delivering the extra events
      // costs, the meter drawing the same either way.
      std::printf("ratio a chunk's rate / a frame's: web %.2f, main thread %.2f\n",
                  per_chunk.web / std::max(per_frame.web, 0.01), per_chunk.main / std::max(per_frame.main, 0.01));
      std::printf("ratio a chunk's rate / no events: web %.2f, main thread %.2f\n",
                  per_chunk.web / std::max(quiet.web, 0.01), per_chunk.main / std::max(quiet.main, 0.01));
      std::printf("goal: web under 5 %% of one core at a chunk's rate: %s\n", per_chunk.web < 5 ? "met" : "missed");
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
