// bench_shell: one run reports
//   - start-up: process start to the ready event (the setup hook),
//   - the round trip of one page call (median of 100 calls from the main page),
//   - the memory of the whole application with all five pages loaded (PSS of
//     this process and every WebKit process it started, from /proc),
// for the five views sharing one web process (related views) against the
// reference of one web process per window, measured in the same run.
#include "support/build_paths.h"
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "core/ipc/ipc.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using quor::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set during static initialisation, before main runs. Every child run is a fresh process with its
// own value, which the setup hook subtracts to get ready_ms.
Clock::time_point g_start = Clock::now();
// Guards arrivals: the bench_ping handler appends to it while the measuring thread reads it.
std::mutex arrivals_mu;
std::vector<Clock::time_point> arrivals;

// Proportional set size in kB. A page shared by several processes is split among them, so adding
// up the values of related processes does not count shared memory twice. Returns 0 if the file
// cannot be read, for instance because the process has ended.
long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so the next read starts at a label. This also gets past the
    // address-range header line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// This process's descendants with their command names.
std::vector<std::pair<int, std::string>> descendants(int root) {
  std::map<int, std::pair<int, std::string>> procs;  // pid → (ppid, comm)
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A command name may itself hold spaces and parentheses, so it runs from the first '(' to the
    // last ')'. From "42 (a) b) S 7" this takes "a) b", and the text two characters after the last
    // ')' starts with the state and the parent pid.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    procs[pid] = {ppid, line.substr(open + 1, close - open - 1)};
  }
  if (d) closedir(d);
  std::vector<std::pair<int, std::string>> out;
  // Walks down the parent links of the snapshot, so grandchildren are found as well as direct
  // children. The root itself is not in the result.
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    int p = frontier.back();
    frontier.pop_back();
    for (auto& [pid, info] : procs)
      if (info.first == p) {
        out.emplace_back(pid, info.second);
        frontier.push_back(pid);
      }
  }
  return out;
}

// Runs a script in the page with this label and waits for its JSON result. The evaluation happens
// on the main thread, so the caller has to be on another one or it would block the loop that must
// answer. A timeout or a script error is thrown and ends up in the result's "error" field.
Json page(quor::shell::AppHandle& app, const std::string& label, const std::string& body) {
  // Shared with the callback, so an answer that comes after the timeout still finds a live
  // promise.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  app.run_on_main([&app, label, body, promise] {
    quor::shell::gtk::evaluate_in(app, label, body, [promise](bool ok, std::string j) { promise->set_value({ok, j}); });
  });
  if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("page script timed out");
  auto [ok, text] = fut.get();
  if (!ok) throw std::runtime_error(text);
  return Json::parse(text);
}

// One measured application run; prints one JSON line.
int measure(bool related) {
  quor::ipc::BundleBuilder b;
  b.command<std::int64_t>("bench_ping", {"n"}, "number",
                          [](quor::ipc::Call&, std::int64_t n) -> quor::Result<Json> {
                            // The arrival times are the whole measurement; the number is sent back
                            // only so the page can check that it got the answer to its own call.
                            std::lock_guard lk(arrivals_mu);
                            arrivals.push_back(Clock::now());
                            return Json(n);
                          });
  std::vector<quor::ipc::FeatureIpc> bundles;
  bundles.push_back(b.build());
  static quor::ipc::Ipc registry = quor::ipc::Ipc::create(std::move(bundles));
  quor::shell::ShellConfig cfg;
  cfg.managed_state = quor::app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  // Static, so the captureless setup hook can write it and the measuring thread can read it later.
  static double ready_ms = 0;
  cfg.setup = [](quor::shell::AppHandle&) -> quor::Result<void> {
    ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
    return quor::ok();
  };
  quor::shell::gtk::GtkShellOptions options;
  options.argv = {"bench_shell"};
  options.related_views = related;
  options.after_setup = [related](quor::shell::AppHandle& app) {
    // A thread of its own, because page() blocks until the main loop has run the script.
    std::thread([&app, related] {
      Json out{{"related", related}, {"ready_ms", ready_ms}};
      try {
        // Waits for each page to show its marker, with up to 200 tries 25 ms apart, which is about
        // 5 s of pauses per page.
        for (const char* l : {"main", "overlay", "transform-preview", "agent-reply", "onboarding"})
          for (int i = 0; i < 200; ++i) {
            if (page(app, l, "return !!document.querySelector('[data-window]');") == true) break;
            std::this_thread::sleep_for(25ms);
          }
        Json r = page(app, "main", R"(
          const ipc = window.webkit.messageHandlers.ipc;
          for (let i = 0; i <= 110; i++) {
            const r = await ipc.postMessage({ cmd: "bench_ping", args: { n: i } });
            if (!r.ok || r.value !== i) throw new Error("wrong answer");
          }
          return true;)");
        // The page sends each call as soon as the previous answer arrived, so
        // the gap between two arrivals is one full round trip (the page's own
        // clock is too coarse for this).
        std::vector<double> gaps;
        {
          std::lock_guard lk(arrivals_mu);
          // The 111 calls (n = 0 to 110) give arrivals 0 to 110. Starting at 11 skips the first
          // ten gaps as warm-up and leaves exactly 100, from arrivals 10→11 to 109→110.
          for (std::size_t i = 11; i < arrivals.size() && gaps.size() < 100; ++i)
            gaps.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        // With 100 sorted gaps the median is the mean of the 50th and 51st, and p90 is the 90th.
        // With fewer, both keys are left out and the report prints -1.
        if (gaps.size() == 100) {
          out["ipc_median_ms"] = (gaps[49] + gaps[50]) / 2;
          out["ipc_p90_ms"] = gaps[89];
        }
        std::this_thread::sleep_for(1500ms);  // let the pages settle before reading memory
        long total = pss_kb(getpid());
        int web = 0;
        out["core_pss_mb"] = total / 1024.0;
        // Every descendant adds to the total, but only web processes are counted in web_processes.
        for (auto& [pid, comm] : descendants(getpid())) {
          long kb = pss_kb(pid);
          total += kb;
          // Linux cuts command names to 15 characters, hence the missing last letter.
          if (comm.find("WebKitWebProces") != std::string::npos) ++web;
        }
        out["web_processes"] = web;
        out["total_pss_mb"] = total / 1024.0;
      } catch (const std::exception& e) {
        // Values measured before the failure stay in the line beside the error.
        out["error"] = e.what();
      }
      std::printf("%s\n", out.dump().c_str());
      // Under run_child stdout is a pipe and so fully buffered; the line is pushed out before the
      // application is told to exit.
      std::fflush(stdout);
      app.exit(0);
    }).detach();
  };
  auto shell = quor::shell::gtk::make_gtk_shell(options);
  if (!shell->build(std::move(cfg), quor::shell::generate_context())) return 1;
  return shell->run([](quor::shell::AppHandle&, const quor::shell::RunEvent&) {});
}

// Starts this binary again in the given mode and returns its JSON line, or "{}" if there was none.
// Stderr is merged in, so the child's messages can be shown in that case; other output is skipped
// by looking for a line that starts with '{' and has the "related" key.
std::string run_child(const std::string& self, const char* mode) {
  std::string cmd = self + " " + mode + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::istringstream lines(out);
  std::string line, found = "{}";
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == '{' && line.find("\"related\":") != std::string::npos) found = line;
  if (found == "{}") std::fprintf(stderr, "%s run printed no result:\n%s\n", mode, out.c_str());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // The child modes are handled first, so a measured run goes straight to its work without
  // starting a session or further children.
  if (mode == "--related") return measure(true);
  if (mode == "--separate") return measure(false);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (!std::getenv("QUOR_SESSION_DIR")) {
    std::string session = std::string(QUOR_SOURCE_DIR) + "/tests/support/desktop/session.sh";
    // On success execl does not return: the script takes over this process and is given the
    // binary's path. The lines after it run only if the exec failed.
    execl(session.c_str(), session.c_str(), "--", self.c_str(), static_cast<char*>(nullptr));
    std::perror("session.sh");
    return 2;
  }
  // One after the other and in separate processes, so each run has its own start time and the two
  // do not compete for the machine.
  Json shared = Json::parse(run_child(self, "--related"));
  Json separate = Json::parse(run_child(self, "--separate"));
  // A missing or non-numeric value becomes -1, so a partial result can still be printed.
  auto num = [](const Json& j, const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<double>() : -1.0; };
  std::printf("shell benchmark (five windows, all pages loaded)\n");
  std::printf("  start-up to ready:            %8.1f ms\n", num(shared, "ready_ms"));
  std::printf("  page call round trip, median: %8.3f ms (p90 %.3f ms; goal < 2 ms)\n", num(shared, "ipc_median_ms"),
              num(shared, "ipc_p90_ms"));
  std::printf("  memory, related views:        %8.1f MB PSS in %d web process(es) (goal < 400 MB)\n",
              num(shared, "total_pss_mb"), static_cast<int>(num(shared, "web_processes")));
  std::printf("  memory, one process a window: %8.1f MB PSS in %d web process(es)\n", num(separate, "total_pss_mb"),
              static_cast<int>(num(separate, "web_processes")));
  // Skips the ratio when the reference has no total (-1), which would make it meaningless.
  if (num(separate, "total_pss_mb") > 0)
    std::printf("  related / separate:           %8.2f\n", num(shared, "total_pss_mb") / num(separate, "total_pss_mb"));
  std::printf("raw: %s\n     %s\n", shared.dump().c_str(), separate.dump().c_str());
  // A child that caught an error still exits with 0, so the failure is read from its JSON.
  return shared.contains("error") || separate.contains("error") ? 1 : 0;
}
