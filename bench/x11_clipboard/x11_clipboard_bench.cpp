// Runs itself inside a private desktop session (session.sh) and measures:
// - chord to fetch: from posting the paste chord until the focused GTK entry
//   asks us for the data (what the paste's restore delay must exceed);
// - snapshot + restore of 1 MB and 20 MB clipboard contents owned by xclip,
//   against xclip itself reading the same contents (the reference).
#include "support/build_paths.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"
#include "support/desktop/desktop_helpers.h"

namespace {

using namespace std::chrono_literals;
using namespace quor;
using namespace quor::platform;
using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The result is in the counters: each sample runs from just before the chord to the observer's
// first call, while the benchmark's own time column also includes staging the text.
void BM_ChordToFetch(benchmark::State& state) {
  auto cb = x11::X11Clipboard::open();
  auto keys = x11::X11KeyInjector::open();
  if (!cb.ok() || !keys.ok()) return state.SkipWithError("no display");
  const std::string dir = desktop::session_dir();
  desktop::Child target({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/e2e/x11/gtk_target.py",
                         dir + "/bench", "bench-target"});
  auto w = desktop::wait_for_window("^bench-target$", 10s);
  if (!w || !desktop::activate(*w)) return state.SkipWithError("target window did not come up");

  std::mutex m;
  std::condition_variable cv;
  // Shared with the fetch observer and guarded by m; empty until the first fetch after a reset.
  std::optional<Clock::time_point> fetched;
  (*cb)->set_fetch_observer([&](const std::string&) {
    std::lock_guard lock(m);
    // Only the first request counts; a further one for the same paste would lengthen the sample.
    if (!fetched) fetched = Clock::now();
    cv.notify_all();
  });
  std::vector<double> samples;
  for (auto _ : state) {
    (void)(*cb)->stage_text("x");
    {
      std::lock_guard lock(m);
      // Cleared after staging and before the chord, so that a fetch left from the previous round
      // cannot end this one early.
      fetched.reset();
    }
    auto t0 = Clock::now();
    if (!(*keys)->post_shortcut(Shortcut::Paste).ok()) return state.SkipWithError("chord not posted");
    std::unique_lock lock(m);
    // The predicate also catches a fetch that came before the wait began, whose notification would
    // otherwise be missed. The lock is still held when the next line reads the time.
    if (!cv.wait_for(lock, 2s, [&] { return fetched.has_value(); })) return state.SkipWithError("target never asked");
    samples.push_back(ms(*fetched - t0));
  }
  state.counters["median_ms"] = median(samples);
  state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}
// With 25 samples the median is v[12], the 13th smallest.
BENCHMARK(BM_ChordToFetch)->Iterations(25)->Unit(benchmark::kMillisecond);

void BM_SnapshotRestore(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string file = desktop::session_dir() + "/bench-content";
  std::string bytes(size, '\0');
  // The fixed seed gives the same bytes on every run, so runs stay comparable.
  std::mt19937 rng(1);
  for (auto& c : bytes) c = static_cast<char>(rng());
  desktop::write_file(file, bytes);
  auto cb = x11::X11Clipboard::open();
  if (!cb.ok()) return state.SkipWithError("no display");

  std::vector<double> ours, reference;
  for (auto _ : state) {
    state.PauseTiming();
    // A new owner in each round, so that the snapshot reads from xclip and not what the previous
    // restore left.
    desktop::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", file});
    // xclip needs a moment to take the selection; reading earlier could find no image/png.
    desktop::wait_until([] { return desktop::sh("xclip -o -selection clipboard -t TARGETS 2>/dev/null")
                                        .find("image/png") != std::string::npos; }, 5s);
    // Reference: an independent client reading the same contents.
    auto r0 = Clock::now();
    // This time includes starting the xclip process, not just the transfer.
    desktop::sh("xclip -o -selection clipboard -t image/png > /dev/null");
    reference.push_back(ms(Clock::now() - r0));
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto snap = (*cb)->snapshot();
    // Restoring an empty snapshot would yield a fast but meaningless sample.
    if (!snap.ok() || snap->items.empty()) return state.SkipWithError("snapshot failed");
    if (!(*cb)->restore(std::move(*snap)).ok()) return state.SkipWithError("restore failed");
    ours.push_back(ms(Clock::now() - t0));
  }
  state.counters["median_ms"] = median(ours);
  state.counters["xclip_read_median_ms"] = median(reference);
  // Medians of 30 ms and 20 ms give 1.5; a zero reference gives 0 instead of a division by zero.
  state.counters["ratio_vs_xclip_read"] = median(reference) > 0 ? median(ours) / median(reference) : 0;
  state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_SnapshotRestore)->Arg(1'000'000)->Arg(20'000'000)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before Initialize, which removes the flags it recognises from argv; the rerun needs them
  // all.
  desktop::reexec_in_session(argc, argv, {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
