// bench_app: the whole application in this process on a virtual desktop
// (signed in through the service stand-in, the engine child with the steered
// tiny model), measured as a user meets it. Each case prints its figures
// against a reference measured in the same run:
//   IdleCost        every thread's CPU share and the hotkey threads' wake-ups
//                   while nobody touches a key, against a bare listener (its
//                   own X connection, raw key events, a 1 s timed wait);
//   RecordingCost   the application's and its web process's CPU share and
//                   wake-ups while a dictation records speech, against the
//                   overlay's meter alone fed by the bench;
//   MemoryOverDictations the PSS of the application and its processes, and
//                   their own part of it, over a
//                   hundred short dictations, every ten;
//   KeyToHotkeyEvent a physical right Alt press (XTest) to the monitor's
//                   event count and to the dictation machine's Hotkey event
//                   time, against the same press reaching the bare listener;
//   LiveSegments    a locked live dictation of utterances 4 s apart: each
//                   segment's end of audio, as the bench's own player stamps
//                   its hearing, to its text in the window, as the target
//                   stamps its change on the same clock, against the decode
//                   of that segment alone through the same engine while the
//                   dictation still records.
// QUOR_BENCH_SHORT=1 runs each case briefly (a smoke run that only shows the
// bench still works); otherwise the idle phase lasts QUOR_BENCH_IDLE_SECONDS
// (default 60).
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "ui/overlay/overlay.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/live.h"
#include "dictation/flow/live_segmenter.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "speech/model_loader/loader.h"
#include "dictation/paste/paste.h"
#include "platform/linux/x11_key_monitor.h"
#include "support/desktop/app_session.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/proc_times.h"
#include "speech/transcriber/loaded_backend.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Bool
#undef None

namespace quor {
namespace {

using namespace std::chrono_literals;
using namespace desktop::app;
using Steady = std::chrono::steady_clock;

bool short_run() {
  const char* s = std::getenv("QUOR_BENCH_SHORT");
  return s && *s && std::string(s) != "0";
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median and 95th percentile (nearest rank).
double quantile(std::vector<double> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(xs.size()))));
  return xs[std::min(rank, xs.size()) - 1];
}
double median(const std::vector<double>& xs) { return quantile(xs, 0.5); }

// ---- /proc: per-thread CPU time and voluntary context switches ----------

using bench::ProcTimes;

// Thread id → its times, for one process.
std::map<long, ProcTimes> sample_threads(pid_t pid) {
  std::map<long, ProcTimes> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    if (auto t = bench::read_proc_times(dir + "/" + e->d_name)) out[std::stol(e->d_name)] = *t;
  }
  if (d) closedir(d);
  return out;
}

// A process's descendants (the engine child and the web processes among
// this one's).
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& [tid, t] : sample_threads(pid)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
    pid_t p;
    while (f >> p) {
      out.push_back(p);
      for (pid_t q : descendants(p)) out.push_back(q);
    }
  }
  return out;
}

std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// A process's own line counts the time of its threads that ended too; a
// sum over its threads would drop it (a web process's pool threads come and
// go), down to a negative share.
double process_cpu_s(pid_t pid) {
  auto t = bench::read_proc_times("/proc/" + std::to_string(pid));
  return t ? t->cpu_s : 0.0;
}

long gettid_now() { return static_cast<long>(syscall(SYS_gettid)); }

// ---- the reference: the bare minimum of the same job --------------------

// Its own X connection with raw key events on the root window (as the
// application's monitor takes them), stamping each right Alt press; and a
// thread that waits one second at a time, as the idle polling loop does.
class BareListener {
 public:
  explicit BareListener(unsigned keycode) : keycode_(keycode) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int op = 0, ev = 0, er = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &op, &ev, &er)) return;
    xi_opcode_ = op;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    XSync(dpy_, False);
    if (::pipe(stop_pipe_) != 0) return;
    listener_ = std::thread([this] { listen(); });
    poller_ = std::thread([this] {
      tids_[1] = gettid_now();
      std::unique_lock lk(mu_);
      while (!stop_) cv_.wait_for(lk, 1s);
    });
  }
  ~BareListener() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
    if (listener_.joinable()) listener_.join();
    if (poller_.joinable()) poller_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return listener_.joinable(); }
  std::uint64_t presses() const { return presses_.load(std::memory_order_acquire); }
  Steady::time_point last_press() {
    std::lock_guard lk(mu_);
    return last_press_;
  }
  std::vector<long> tids() const { return {tids_[0].load(), tids_[1].load()}; }

 private:
  void listen() {
    tids_[0] = gettid_now();
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.xcookie.type != GenericEvent || e.xcookie.extension != xi_opcode_) continue;
        if (!XGetEventData(dpy_, &e.xcookie)) continue;
        if (e.xcookie.evtype == XI_RawKeyPress &&
            static_cast<unsigned>(static_cast<XIRawEvent*>(e.xcookie.data)->detail) == keycode_) {
          const auto now = Steady::now();
          {
            std::lock_guard lk(mu_);
            last_press_ = now;
          }
          presses_.fetch_add(1, std::memory_order_release);
        }
        XFreeEventData(dpy_, &e.xcookie);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  unsigned keycode_;
  Display* dpy_ = nullptr;
  int xi_opcode_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread listener_, poller_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  Steady::time_point last_press_{};
  std::atomic<std::uint64_t> presses_{0};
  std::atomic<long> tids_[2] = {0, 0};
};

unsigned right_alt_keycode() { return *platform::x11::KeyMap().keycode(hotkey::find_key("AltRight")->key_code); }

// The machine's load while a case runs: shared machines make every figure
// noisier, the ratios less so.
void print_load() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  if (f >> one) std::printf("  (load average %.1f on %ld cores)\n", one, sysconf(_SC_NPROCESSORS_ONLN));
}

class Measure : public ::testing::Test {
 protected:
  void TearDown() override { print_load(); }
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
  }
  std::shared_ptr<AppState> state;
};

// ---- idle cost ------------------------------------------------------------

TEST_F(Measure, IdleCost) {
  int seconds = 60;
  if (const char* s = std::getenv("QUOR_BENCH_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (short_run()) seconds = 3;
  BareListener reference(right_alt_keycode());
  ASSERT_TRUE(reference.ok()) << "no XInput2 for the reference listener";
  // Start-up work (model load, page loads, sign-in) settles first; the
  // polling loop idles once no key moved for 2 s.
  std::this_thread::sleep_for(short_run() ? 3s : 10s);

  std::set<long> excluded = {gettid_now()};
  for (long t : reference.tids()) excluded.insert(t);
  // The application's own child processes: the engine child and the web
  // processes of its windows (the service stand-in is the bench's).
  std::map<pid_t, std::string> helpers;
  for (pid_t c : descendants(getpid())) {
    const std::string cmd = cmdline(c);
    if (cmd.find("--speech-engine") != std::string::npos) helpers[c] = "engine child";
    else if (cmd.find("WebKitWebProcess") != std::string::npos) helpers[c] = "web processes";
    else if (cmd.find("WebKitNetworkProcess") != std::string::npos) helpers[c] = "network process";
  }
  auto helper_cpu = [&] {
    std::map<pid_t, double> out;
    for (const auto& [pid, what] : helpers)
      if (double cpu = process_cpu_s(pid); cpu > 0) out[pid] = cpu;
    return out;
  };

  const double process_before = process_cpu_s(getpid());
  const auto before = sample_threads(getpid());
  const auto helpers_before = helper_cpu();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto after = sample_threads(getpid());
  const double process_after = process_cpu_s(getpid());
  const auto helpers_after = helper_cpu();

  struct Delta {
    double cpu = 0;
    long wakes = 0;
  };
  auto delta = [](const std::map<long, ProcTimes>& b, const std::map<long, ProcTimes>& a, long tid) {
    Delta d;
    auto ia = a.find(tid);
    if (ia == a.end()) return d;
    auto ib = b.find(tid);
    d.cpu = ia->second.cpu_s - (ib == b.end() ? 0 : ib->second.cpu_s);
    d.wakes = ia->second.wakeups - (ib == b.end() ? 0 : ib->second.wakeups);
    return d;
  };
  // The whole process less the bench's own threads.
  double app_cpu = process_after - process_before;
  for (long tid : excluded) app_cpu -= delta(before, after, tid).cpu;
  std::map<std::string, Delta> by_name;
  for (const auto& [tid, t] : after) {
    if (excluded.count(tid)) continue;
    const Delta d = delta(before, after, tid);
    auto& n = by_name[t.name];
    n.cpu += d.cpu;
    n.wakes += d.wakes;
  }
  std::map<std::string, double> helper_share;
  // A helper that ended during the phase is left out.
  for (const auto& [pid, cpu] : helpers_after)
    if (auto b = helpers_before.find(pid); b != helpers_before.end()) helper_share[helpers[pid]] += cpu - b->second;
  Delta ref_listener = delta(before, after, reference.tids()[0]);
  Delta ref_poller = delta(before, after, reference.tids()[1]);

  constexpr double kGoalPercent = 0.2;
  const double app_percent = 100 * app_cpu / wall;
  std::printf("idle %.1f s, no key pressed\n", wall);
  std::printf("  application process, all threads: %.4f %% of one core (goal %.1f %%: %.2fx the goal)\n",
              app_percent, kGoalPercent, app_percent / kGoalPercent);
  double with_helpers = app_cpu;
  for (const auto& [what, cpu] : helper_share) {
    std::printf("  %s: %.4f %% of one core\n", what.c_str(), 100 * cpu / wall);
    with_helpers += cpu;
  }
  std::printf("  with its child processes: %.4f %% of one core (%.2fx the goal)\n", 100 * with_helpers / wall,
              100 * with_helpers / wall / kGoalPercent);
  for (const auto& [name, d] : by_name)
    if (d.cpu > 0 || name.rfind("quor-hotkey", 0) == 0)
      std::printf("  %-18s %.4f %% of one core, %.2f wake-ups/s\n", name.c_str(), 100 * d.cpu / wall, d.wakes / wall);
  const double hotkey_wakes = (by_name["quor-hotkey"].wakes + by_name["quor-hotkey-mon"].wakes) / wall;
  const double ref_wakes = (ref_listener.wakes + ref_poller.wakes) / wall;
  std::printf("  hotkey threads: %.2f wake-ups/s; bare listener and 1 s wait: %.2f wake-ups/s (ratio %.2f)\n",
              hotkey_wakes, ref_wakes, ref_wakes > 0 ? hotkey_wakes / ref_wakes : 0.0);
  std::printf("  bare listener and 1 s wait: %.4f %% of one core\n", 100 * (ref_listener.cpu + ref_poller.cpu) / wall);
  EXPECT_EQ(by_name.count("quor-hotkey"), 1u) << "the polling thread does not run";
}

// ---- recording cost -------------------------------------------------------

// CPU seconds and wake-ups of the application process (every thread but the
// bench's own) and of its web processes.
struct Usage {
  double app_s = 0;                 // the process less the bench's own threads
  std::map<pid_t, double> web_s;    // each web process
  std::map<long, long> wakes;       // each counted thread
};
Usage usage(const std::set<long>& excluded) {
  Usage u;
  u.app_s = process_cpu_s(getpid());
  for (const auto& [tid, t] : sample_threads(getpid())) {
    if (excluded.count(tid)) {
      u.app_s -= t.cpu_s;
      continue;
    }
    u.wakes[tid] = t.wakeups;
  }
  for (pid_t c : descendants(getpid()))
    if (cmdline(c).find("WebKitWebProcess") != std::string::npos) {
      u.web_s[c] = process_cpu_s(c);
      for (const auto& [tid, t] : sample_threads(c)) u.wakes[tid] = t.wakeups;
    }
  return u;
}

struct Share {
  double app = 0, web = 0, wakes = 0;  // % of one core, % of one core, per second
};
// What a process or thread did between the two samples; one that ended in
// between is left out (its wake-ups since the first are lost, never
// subtracted).
Share measure_for(std::chrono::seconds span, const std::set<long>& excluded) {
  const Usage a = usage(excluded);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(span);
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  const Usage b = usage(excluded);
  auto since = [](const auto& before, const auto& key, auto now) {
    auto it = before.find(key);
    return now - (it == before.end() ? decltype(now){} : it->second);
  };
  double web = 0, wakes = 0;
  for (const auto& [pid, cpu] : b.web_s) web += since(a.web_s, pid, cpu);
  for (const auto& [tid, n] : b.wakes) wakes += static_cast<double>(since(a.wakes, tid, n));
  return {100 * (b.app_s - a.app_s) / wall, 100 * web / wall, wakes / wall};
}

// While a dictation records (speech playing into the microphone, the overlay
// showing its meter), against the same run's reference: the overlay showing
// the same meter fed by a thread of the bench, nothing recording.
TEST_F(Measure, RecordingCost) {
  const auto span = short_run() ? 3s : std::chrono::seconds(20);
  std::set<long> excluded = {gettid_now()};
  std::atomic<bool> playing{true};
  std::atomic<long> player_tid{0}, feeder_tid{0};
  std::thread player([&] {
    player_tid = gettid_now();
    while (playing) play(fixtures() + "/speech.wav");
  });
  ASSERT_TRUE(toggle_recording());
  ASSERT_TRUE(desktop::wait_until([&] { return state->overlay.meter_level->load() > 0; }, 10s)) << "no sound reached the meter";
  std::this_thread::sleep_for(1s);
  excluded.insert(player_tid.load());
  const Share recording = measure_for(span, excluded);
  ASSERT_TRUE(cancel_recording());
  playing = false;
  player.join();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s));

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    feeder_tid = gettid_now();
    const auto start = Steady::now();
    auto next = start;
    while (feeding) {
      const double t = std::chrono::duration<double>(Steady::now() - start).count();
      state->overlay.meter_level->store(0.5f + 0.45f * static_cast<float>(std::sin(t * 10.0)));
      next += 30ms;
      std::this_thread::sleep_until(next);
    }
  });
  overlay::sync_overlay_for_state(handle(), overlay::OverlayState::Listening);
  std::this_thread::sleep_for(2s);
  excluded.insert(feeder_tid.load());
  const Share reference = measure_for(span, excluded);
  feeding = false;
  feeder.join();
  overlay::sync_overlay_for_settings(handle());

  constexpr double kGoalPercent = 12;
  const double ours = recording.app + recording.web, theirs = reference.app + reference.web;
  std::printf("recording %.0f s (speech playing), application + its web process: %.2f %% of one core "
              "(application %.2f %%, web %.2f %%; goal %.0f %%: %.2fx the goal), %.0f wake-ups/s\n",
              std::chrono::duration<double>(span).count(), ours, recording.app, recording.web, kGoalPercent,
              ours / kGoalPercent, recording.wakes);
  std::printf("  reference, the overlay's meter alone fed by the bench: %.2f %% (application %.2f %%, web %.2f %%), "
              "%.0f wake-ups/s\n", theirs, reference.app, reference.web, reference.wakes);
  std::printf("  ratio recording / meter alone: CPU %.2f, wake-ups %.2f\n", ours / std::max(theirs, 0.01),
              recording.wakes / std::max(reference.wakes, 1.0));
}

// ---- memory over dictations ------------------------------------------------

// One process's proportional set size in MB, and the part of it that is the
// process's own memory (anonymous and shared-memory pages). The rest is
// mapped files, the libraries above all, whose pages are split among every
// process on the machine that maps them: another program's web process
// starting or ending moves that part by tens of MB while ours does nothing.
struct Footprint {
  double pss = 0, own = 0;
  Footprint& operator+=(const Footprint& o) {
    pss += o.pss;
    own += o.own;
    return *this;
  }
  Footprint operator-(const Footprint& o) const { return {pss - o.pss, own - o.own}; }
};
Footprint footprint_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Footprint out;
  std::string key;
  while (f >> key) {
    double kb = 0;
    if (key == "Pss:" || key == "Pss_Anon:" || key == "Pss_Shmem:") f >> kb;
    if (key == "Pss:") out.pss = kb / 1024;
    else if (key == "Pss_Anon:" || key == "Pss_Shmem:") out.own += kb / 1024;
    f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return out;
}
// The application's processes: this one (the application runs in it), its
// web, network and engine processes. The bench's own stand-ins below it (the
// service, the target window, the players) are not the application's.
struct Pss {
  Footprint app, web, network, engine;
  Footprint stand_ins;  // shown, not counted
  Footprint all() const {
    Footprint t = app;
    t += web;
    t += network;
    t += engine;
    return t;
  }
  Pss operator-(const Pss& o) const {
    return {app - o.app, web - o.web, network - o.network, engine - o.engine, stand_ins - o.stand_ins};
  }
};
Pss pss_now() {
  Pss p;
  p.app = footprint_of(getpid());
  for (pid_t c : descendants(getpid())) {
    const std::string cmd = cmdline(c);
    if (cmd.find("WebKitWebProcess") != std::string::npos) p.web += footprint_of(c);
    else if (cmd.find("WebKitNetworkProcess") != std::string::npos) p.network += footprint_of(c);
    else if (cmd.find("--speech-engine") != std::string::npos) p.engine += footprint_of(c);
    else p.stand_ins += footprint_of(c);
  }
  return p;
}
std::string pss_line(const Pss& p) {
  auto both = [](const Footprint& f) { return fmt::format("{:.1f} ({:.1f} own)", f.pss, f.own); };
  return fmt::format("{} MB: application {}, web {}, network {}, engine {}; the bench's stand-ins {} besides",
                     both(p.all()), both(p.app), both(p.web), both(p.network), both(p.engine), both(p.stand_ins));
}

// A hundred short dictations into a text window, the PSS every ten; the
// figure is the growth from the tenth (warmed up) to the last, against the
// goal's 10 MB. Each reading waits a moment after its dictation, so that it
// finds the processes at rest (the clipboard restored, the pages' answers
// handled) rather than at whatever point of their work the last one left.
TEST_F(Measure, MemoryOverDictations) {
  const int dictations = short_run() ? 3 : 100;
  const std::string wav = fixtures() + "/short-speech.wav";
  {
    int status = 0;
    desktop::sh("sox " + fixtures() + "/speech16.wav " + wav + " trim 0 1.2", &status);
    ASSERT_EQ(status, 0);
  }
  state->dictation.insertion_mode.set(InsertionMode::Batch);
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "bench-memory");
  ASSERT_NE(target.window, 0u);
  std::printf("PSS over %d dictations (the application's processes; in brackets their own memory, the PSS less "
              "mapped files):\n", dictations);
  const Pss before = pss_now();
  std::printf("  before: %s\n", pss_line(before).c_str());
  Pss at_ten;
  for (int i = 1; i <= dictations; ++i) {
    ASSERT_TRUE(toggle_recording()) << "dictation " << i;
    play(wav);
    confirm_recording();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(60s)) << "dictation " << i;
    if (i % 10 == 0 || i == dictations) {
      std::this_thread::sleep_for(2s);
      const Pss now = pss_now();
      std::printf("  after %3d: %s\n", i, pss_line(now).c_str());
      if (i == 10) at_ten = now;
      if (i == dictations && at_ten.all().pss > 0) {
        const Pss grown = now - at_ten;
        std::printf("  growth from the 10th to the %dth: %s\n", i, pss_line(grown).c_str());
        std::printf("  goal within 10 MB: PSS %.2fx the goal, own memory %.2fx the goal\n", grown.all().pss / 10,
                    grown.all().own / 10);
      }
    }
  }
}

// ---- key press to Hotkey event ---------------------------------------------

TEST_F(Measure, KeyToHotkeyEvent) {
  const unsigned keycode = right_alt_keycode();
  BareListener reference(keycode);
  ASSERT_TRUE(reference.ok());
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  hotkey::KeyMonitor& monitor = *state->hotkey.key_monitor;
  ASSERT_TRUE(monitor.active()) << "the key monitor runs in fallback";

  const int presses = short_run() ? 3 : 25;
  std::vector<double> to_reference, to_monitor, to_event;
  for (int i = 0; i < presses; ++i) {
    // Presses far enough apart that no two make a double tap, and the loop
    // idles in between (the press must wake it).
    std::this_thread::sleep_for(short_run() ? 700ms : 2500ms);
    const std::uint64_t events_before = monitor.events();
    const std::uint64_t ref_before = reference.presses();
    const auto sent = Steady::now();
    XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
    XFlush(dpy);
    std::optional<Steady::time_point> seen_monitor, event_at;
    const auto limit = sent + 1s;
    while (Steady::now() < limit && (!seen_monitor || !event_at)) {
      if (!seen_monitor && monitor.events() != events_before) seen_monitor = Steady::now();
      {
        auto m = state->machine.lock_take_over();
        if (auto* p = std::get_if<dictation::press::Pending>(&m->press()); p && p->at >= sent) event_at = p->at;
      }
      std::this_thread::yield();
    }
    // Up before the single-modifier hold starts a dictation.
    std::this_thread::sleep_for(60ms);
    XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
    XFlush(dpy);
    if (!seen_monitor || !event_at || reference.presses() == ref_before) {
      ADD_FAILURE() << "press " << i << " was not seen by every party";
      continue;
    }
    to_reference.push_back(ms(reference.last_press() - sent));
    to_monitor.push_back(ms(*seen_monitor - sent));
    to_event.push_back(ms(*event_at - sent));
  }
  XCloseDisplay(dpy);
  ASSERT_FALSE(to_event.empty());
  const double ref = median(to_reference), event = median(to_event);
  std::printf("right Alt press (XTest) to, over %zu presses (median / 95th percentile):\n", to_event.size());
  std::printf("  bare XInput2 listener: %.3f / %.3f ms\n", ref, quantile(to_reference, 0.95));
  std::printf("  key monitor's event count: %.3f / %.3f ms\n", median(to_monitor), quantile(to_monitor, 0.95));
  std::printf("  dictation machine's Hotkey event: %.3f / %.3f ms (%.2fx the bare listener, %.3f ms more)\n", event,
              quantile(to_event, 0.95), ref > 0 ? event / ref : 0.0, event - ref);
  EXPECT_TRUE(wait_phase<dictation::phase::Idle>(2s)) << "a press started a dictation";
}

// ---- live dictation: per-segment latency ------------------------------------

// The 16 kHz mono samples of a WAV that sox wrote (a 44-byte header).
std::vector<float> read_wav16(const std::string& path) {
  auto bytes = desktop::read_file(path);
  std::vector<float> out;
  if (!bytes || bytes->size() < 44) return out;
  // Skip to the "data" chunk.
  std::size_t p = 12;
  while (p + 8 <= bytes->size()) {
    const std::string id = bytes->substr(p, 4);
    std::uint32_t len = 0;
    std::memcpy(&len, bytes->data() + p + 4, 4);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(len, bytes->size() - p - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes->data() + p + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      break;
    }
    p += 8 + len;
  }
  return out;
}

void xdotool(const std::string& args) {
  int status = 0;
  desktop::sh("xdotool " + args, &status);
  ASSERT_EQ(status, 0) << args;
}
std::string ralt() { return std::to_string(right_alt_keycode()); }
void double_tap() {
  const std::string tap = "keydown " + ralt() + " sleep 0.08 keyup " + ralt();
  xdotool(tap + " sleep 0.1 " + tap);
}
bool recording_locked(AppState& s) {
  auto m = s.machine.lock_take_over();
  auto* r = std::get_if<dictation::Machine::Recording>(&m->phase());
  return r && r->locked;
}

// The decode the live worker makes of a segment, alone: with the previous
// segment's audio before it and word timings asked for; without timings (or
// without a previous segment) the segment's own audio as one piece.
double decode_alone(transcriber::LoadedBackend& backend, const std::optional<dictation::DecodeContext>& context,
                    const dictation::LiveSegment& seg) {
  const transcriber::TranscribeRequest request{"en", std::nullopt};
  const auto t0 = Steady::now();
  if (context) {
    std::vector<float> input = dictation::audio_before(*context, seg).first;
    if (input.size() < dictation::kLivePaddedSamples) input.resize(dictation::kLivePaddedSamples, 0.0f);
    auto timed = backend.decode(
        [&](const transcriber::TranscriberBackend& b) { return b.transcribe_timed(input, request); });
    if (!timed) ADD_FAILURE() << timed.error();
    if (timed && timed->has_value()) return ms(Steady::now() - t0);
  }
  auto r = dictation_pipeline::transcribe_padded(backend, request, seg.samples);
  if (!r) ADD_FAILURE() << r.error();
  return ms(Steady::now() - t0);
}

// Plays 16 kHz mono samples into the virtual microphone's sink, as a voice
// reaches a microphone, in pieces of 20 ms through a stream with a short
// buffer; each piece is stamped with the moment its last sample is heard:
// the time it was written plus the stream's latency then. Blocks until all
// of it has been played.
class StampedPlayer {
 public:
  bool play(const std::vector<float>& audio, std::string* error) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40 * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int e = 0;
    pa_simple* s = pa_simple_new(nullptr, "bench_app", PA_STREAM_PLAYBACK, "vmic_sink", "speech", &spec, nullptr,
                                 &attr, &e);
    if (!s) {
      *error = pa_strerror(e);
      return false;
    }
    constexpr std::size_t kPiece = 320;
    for (std::size_t pos = 0; pos < audio.size(); pos += kPiece) {
      const std::size_t n = std::min(kPiece, audio.size() - pos);
      if (pa_simple_write(s, audio.data() + pos, n * sizeof(float), &e) < 0) {
        *error = pa_strerror(e);
        pa_simple_free(s);
        return false;
      }
      const pa_usec_t latency = pa_simple_get_latency(s, &e);
      heard_.push_back({pos + n, Steady::now() + std::chrono::microseconds(latency)});
    }
    const bool drained = pa_simple_drain(s, &e) >= 0;
    if (!drained) *error = pa_strerror(e);
    pa_simple_free(s);
    return drained;
  }
  // When the sample at this index was heard. Within a stretch the stream
  // plays in real time, so the pieces around the sample (half a second each
  // way) give one start each and their median serves (a latency read late
  // skews one stamp, not the median); an underrun on a crowded machine only
  // moves the stretches after it.
  Steady::time_point heard(std::uint64_t sample) const {
    const auto at = std::lower_bound(heard_.begin(), heard_.end(), sample,
                                     [](const Mark& m, std::uint64_t x) { return m.end < x; });
    const std::ptrdiff_t i = std::min<std::ptrdiff_t>(at - heard_.begin(), static_cast<std::ptrdiff_t>(heard_.size()) - 1);
    constexpr std::ptrdiff_t kAround = 25;
    std::vector<Steady::time_point> starts;
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, i - kAround);
         k <= std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(heard_.size()) - 1, i + kAround); ++k)
      starts.push_back(heard_[static_cast<std::size_t>(k)].at - samples(heard_[static_cast<std::size_t>(k)].end));
    std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2), starts.end());
    return starts[starts.size() / 2] + samples(sample);
  }

 private:
  static Steady::duration samples(std::uint64_t n) {
    return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(static_cast<double>(n) / 16000.0));
  }
  struct Mark {
    std::uint64_t end;
    Steady::time_point at;
  };
  std::vector<Mark> heard_;
};

// The target's own stamps of its entry's changes (gtk_target.py --stamps):
// when its text grew, on the steady clock.
std::vector<Steady::time_point> growth_stamps(const std::string& path) {
  std::vector<Steady::time_point> out;
  std::istringstream in(desktop::read_file(path).value_or(""));
  long long ns = 0;
  long length = 0, last = 0;
  while (in >> ns >> length) {
    if (length > last) out.push_back(Steady::time_point(std::chrono::nanoseconds(ns)));
    last = length;
  }
  return out;
}

TEST_F(Measure, LiveSegments) {
  // Utterances 4 s apart: far enough that a segment's work is mostly done
  // before the next one ends, near enough that the model stays loaded (under
  // memory pressure an idle model goes after 5 s).
  const int utterances = short_run() ? 2 : 8;
  const std::string wav = fixtures() + "/spaced.wav";
  {
    std::string cmd = "sox -n -r 16000 -c 1 -b 16 " + fixtures() + "/rest.wav trim 0 4 && sox";
    for (int i = 0; i < utterances; ++i) cmd += " " + fixtures() + "/speech16.wav " + fixtures() + "/rest.wav";
    int status = 0;
    desktop::sh(cmd + " " + wav, &status);
    ASSERT_EQ(status, 0) << cmd;
  }
  const std::vector<float> audio = read_wav16(wav);
  ASSERT_FALSE(audio.empty());
  auto backend = model_loader::dictation_backend(*state);
  ASSERT_TRUE(backend) << "no loaded model";
  // The fixture cut as the live worker cuts it.
  const auto cfg = dictation::live_segmenter_config(backend->model_id());
  const std::vector<dictation::LiveSegment> segments = dictation::LiveSegmenter(cfg).push(audio);
  ASSERT_EQ(segments.size(), static_cast<std::size_t>(utterances));

  state->dictation.insertion_mode.set(InsertionMode::Live);
  desktop::Target target = desktop::start_target(desktop::TargetKind::Gtk, "bench-live", {"--stamps"});
  ASSERT_NE(target.window, 0u);
  watch_events({"dictation-segment-inserted", "dictation-error"});
  clear_events();
  // An idle model may have been released meanwhile (memory pressure): the
  // first segment would pay for its return, which is no per-segment cost.
  const transcriber::TranscribeRequest request{"en", std::nullopt};
  ASSERT_TRUE(dictation_pipeline::transcribe_padded(*backend, request, std::vector<float>(16000, 0.0f)));
  std::this_thread::sleep_for(600ms);
  double_tap();
  ASSERT_TRUE(desktop::wait_until([&] { return recording_locked(*state); }, 3s)) << "the double tap locked nothing";

  const std::size_t released_before = count_in_log("[residency] released the idle model");
  // The way these segments were timed before, for comparison in the same
  // run: a watcher reading the target's text every 2 ms, from the moment the
  // player was asked to start.
  std::mutex polled_mu;
  std::vector<Steady::time_point> polled;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    std::string last;
    while (watching.load()) {
      std::string now = target.contents();
      if (now != last) {
        std::lock_guard lk(polled_mu);
        polled.push_back(Steady::now());
        last = std::move(now);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  StampedPlayer player;
  std::string play_error;
  const auto asked = Steady::now();
  const bool played = player.play(audio, &play_error);
  if (!played) {
    watching = false;
    watcher.join();
  }
  ASSERT_TRUE(played) << play_error;
  const std::string stamps = target.out + ".stamps";
  // Still recording, with the overlay up and the capture running as during
  // the segments: each segment decoded alone through the application's loaded
  // model, one at a time, once the last segment's text is in (the worker
  // idles in the silence).
  desktop::wait_until([&] { return growth_stamps(stamps).size() >= segments.size(); }, 30s);
  std::vector<double> decode;
  {
    std::optional<dictation::DecodeContext> context;
    for (const auto& seg : segments) {
      // The median of three, so that one decode caught by the machine's other
      // work does not stand for the segment.
      std::vector<double> tries;
      for (int k = 0; k < 3; ++k) tries.push_back(decode_alone(*backend, context, seg));
      decode.push_back(median(tries));
      const std::size_t keep = std::min(seg.samples.size(), dictation::kLiveContextSamples);
      context = dictation::DecodeContext{
          std::vector<float>(seg.samples.end() - static_cast<std::ptrdiff_t>(keep), seg.samples.end()),
          seg.start_sample + seg.samples.size(), false};
    }
  }
  const bool still_recording = recording_locked(*state);
  double_tap();
  const bool idle = wait_phase<dictation::phase::Idle>(60s);
  watching = false;
  watcher.join();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(still_recording) << "the dictation ended before the decodes alone";
  const std::size_t released = count_in_log("[residency] released the idle model") - released_before;
  EXPECT_TRUE(seen("dictation-error", "reason").empty()) << seen_events().dump();

  std::vector<double> app_latency;
  for (const auto& m : seen_events())
    if (m["event"] == "dictation-segment-inserted" && m["payload"]["audio_seconds"].get<double>() > 0)
      app_latency.push_back(m["payload"]["latency_ms"].get<double>());
  // A segment's text is in the window with the first growth of the entry
  // after its audio was heard to the end.
  const std::vector<Steady::time_point> grown = growth_stamps(stamps);
  std::vector<double> window_latency;
  std::size_t change = 0;
  for (const auto& seg : segments) {
    const auto ended = player.heard(seg.end_sample);
    while (change < grown.size() && grown[change] < ended) ++change;
    if (change < grown.size()) window_latency.push_back(ms(grown[change++] - ended));
  }
  std::vector<double> polled_latency;
  change = 0;
  for (const auto& seg : segments) {
    const auto ended = asked + std::chrono::duration_cast<Steady::duration>(
                                   std::chrono::duration<double>(static_cast<double>(seg.end_sample) / 16000.0));
    while (change < polled.size() && polled[change] < ended) ++change;
    if (change < polled.size()) polled_latency.push_back(ms(polled[change++] - ended));
  }
  ASSERT_FALSE(app_latency.empty()) << "no segment was pasted while the user spoke";
  ASSERT_FALSE(window_latency.empty()) << "no text reached the window";
  ASSERT_FALSE(decode.empty());

  // The fixed waits: a segment after a second of speech is cut 800 ms into
  // its pause, and its decode may start at 500 ms as a candidate; after the
  // paste chord the clipboard is restored 120 ms later and the paste settles
  // 100 ms before the worker goes on.
  const double cut = static_cast<double>(cfg.long_pause_ms), candidate = static_cast<double>(cfg.min_pause_ms);
  const double after_chord = static_cast<double>((paste::kRestoreDelay + paste::kPasteSettle).count());
  auto wait_for = [&](double d) { return std::max(cut, candidate + d); };
  std::printf("live dictation of %d utterances: %zu segments pasted, %zu seen in the window, %zu decoded alone\n",
              utterances, app_latency.size(), window_latency.size(), decode.size());
  if (released) std::printf("  the model was released and loaded again %zu time(s) during the dictation\n", released);
  std::printf("  per segment: decode alone / in the window beyond decode and waits / the application's figure beyond\n");
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const double d = decode[i], w = wait_for(d);
    std::printf("    %zu: %.0f ms / %s / %s\n", i, d,
                i < window_latency.size() ? fmt::format("{:.1f} ms", window_latency[i] - w).c_str() : "-",
                i < app_latency.size() ? fmt::format("{:.1f} ms", app_latency[i] - w - after_chord).c_str() : "-");
  }
  const double d50 = median(decode), d95 = quantile(decode, 0.95);
  const double wait50 = wait_for(d50), wait95 = wait_for(d95);
  const double w50 = median(window_latency), w95 = quantile(window_latency, 0.95);
  const double a50 = median(app_latency), a95 = quantile(app_latency, 0.95);
  std::printf("  decode of a segment alone: median %.1f ms, 95th percentile %.1f ms\n", d50, d95);
  std::printf("  fixed waits: the cut %.0f ms into the pause, the candidate's decode from %.0f ms, %.0f ms after the chord\n",
              cut, candidate, after_chord);
  std::printf("  end of the segment's audio as heard to its text in the window (the window's own stamps): median %.0f ms, "
              "95th percentile %.0f ms\n",
              w50, w95);
  std::printf("    besides decode and waits: median %.1f ms, 95th percentile %.1f ms (goal under 30 ms); ratio %.3f / %.3f\n",
              w50 - wait50, w95 - wait95, w50 / wait50, w95 / wait95);
  if (!polled_latency.empty()) {
    const double p50 = median(polled_latency), p95 = quantile(polled_latency, 0.95);
    std::printf("  the same timed as before (a watcher reading the text every 2 ms, from the player's start): median %.0f ms, "
                "95th percentile %.0f ms; besides decode and waits %.1f / %.1f ms\n",
                p50, p95, p50 - wait50, p95 - wait95);
  }
  std::printf("  end of the segment's audio to the paste's end (the application's own figure): median %.0f ms, 95th percentile %.0f ms\n",
              a50, a95);
  std::printf("    besides decode and waits: median %.1f ms, 95th percentile %.1f ms; ratio %.3f / %.3f\n",
              a50 - wait50 - after_chord, a95 - wait95 - after_chord, a50 / (wait50 + after_chord),
              a95 / (wait95 + after_chord));
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) { return quor::desktop::app::run_tests(argc, argv); }
