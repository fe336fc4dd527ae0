// Our resampler against libsoxr at its default and its low quality on the same
// 60 s of 48 kHz audio (the ratios, measured in the same run, against a goal of
// at most 0.5 of the low-quality time), and the allocations the capture path makes per device buffer
// (counted by a replaced global operator new).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "speech/audio/audio_state.h"
#include "speech/audio/resampler.h"

namespace {
// Times several ways of turning one fixed 48 kHz signal into 16 kHz and, separately, counts heap
// allocations while a fake device pushes buffers through the capture code. The resampling
// benchmarks share one input that is built on first use. The capture benchmark calls the callback
// its fake device stored, drains the tap on the same thread, and compares two readings of this
// process-wide counter around the timed loop. A reporter keeps times and counters by benchmark
// name, and main prints its summary from them after the run.
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  // Relaxed order is enough: only the total matters, and no other data is published through it.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new must not do, so a request for zero bytes asks
  // for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Replaced together with operator new, because memory that came from malloc has to go back through
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quor;

const std::vector<float>& sixty_seconds() {
  static const std::vector<float> v = [] {
    std::vector<float> s(48000 * 60);
    // The fixed seed repeats the same noise on each run, so runs of one build resample identical
    // samples.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 48000.0f) + noise(rng);
    return s;
  }();
  return v;
}

void BM_Ours_Streaming(benchmark::State& st) {
  const auto& in = sixty_seconds();
  std::vector<float> out;
  // 2,880,000 input samples at 3:1 give about 960,000 outputs. clear() keeps this capacity, so the
  // timed loop need not grow the vector.
  out.reserve(in.size() / 3 + 16);
  for (auto _ : st) {
    out.clear();
    // Created inside the loop, so set-up is part of the measured time and no state carries over
    // from the previous pass.
    auto r = audio::StreamingResampler::create(48000, 16000);
    // 480 samples are 10 ms at 48 kHz, which makes 6,000 full chunks here; the min matters only if
    // the input length stops being a multiple of 480.
    for (std::size_t pos = 0; pos < in.size(); pos += 480)
      r->push_into(std::span<const float>(in.data() + pos, std::min<std::size_t>(480, in.size() - pos)), out);
    r->emit_into(true, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["out"] = double(out.size());
}

void BM_Ours_OneShot(benchmark::State& st) {
  const auto& in = sixty_seconds();
  for (auto _ : st) {
    auto out = audio::resample(in, 48000, 16000);
    benchmark::DoNotOptimize(out.data());
  }
}

// The same work as one pass of BM_Ours_Streaming, as a plain function so the ratio benchmark can
// put its own clock readings around it. The clear lets one output vector serve repeated calls.
std::size_t run_ours(const std::vector<float>& in, std::vector<float>& out) {
  out.clear();
  auto r = audio::StreamingResampler::create(48000, 16000);
  for (std::size_t pos = 0; pos < in.size(); pos += 480)
    r->push_into(std::span<const float>(in.data() + pos, std::min<std::size_t>(480, in.size() - pos)), out);
  r->emit_into(true, out);
  return out.size();
}

// The same 480-sample chunks through libsoxr; quality is a soxr recipe
// (SOXR_HQ is its default, SOXR_LQ its low quality).
std::size_t run_soxr(const std::vector<float>& in, std::vector<float>& out, unsigned long quality) {
  soxr_error_t e;
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  soxr_t s = soxr_create(48000, 16000, 1, &e, nullptr, &q, nullptr);
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < in.size(); pos += 480) {
    std::size_t idone = 0, odone = 0;
    // Each call writes behind what is already there and passes the room that remains, so soxr
    // cannot run past the end of out.
    soxr_process(s, in.data() + pos, std::min<std::size_t>(480, in.size() - pos), &idone, out.data() + total,
                 out.size() - total, &odone);
    total += odone;
  }
  std::size_t odone = 0;
  // A null input tells soxr that the signal has ended, and it hands out the samples its filter
  // still held back.
  soxr_process(s, nullptr, 0, nullptr, out.data() + total, out.size() - total, &odone);
  total += odone;
  soxr_delete(s);
  return total;
}

void BM_Soxr_LowQuality(benchmark::State& st) {
  const auto& in = sixty_seconds();
  // Sized rather than reserved, because soxr writes through a raw pointer and run_soxr takes the
  // capacity from size().
  std::vector<float> out(in.size() / 3 + 1024);
  for (auto _ : st) {
    st.counters["out"] = double(run_soxr(in, out, SOXR_LQ));
    benchmark::DoNotOptimize(out.data());
  }
}

// This thread's processor time: on a busy machine the wall clock also counts
// the time other processes had the core.
double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Whole seconds plus nanoseconds: 1 s and 500,000,000 ns give 1.5.
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Ours against both soxr settings, interleaved in each iteration.
void BM_Ratio_OursOverSoxr(benchmark::State& st) {
  const auto& in = sixty_seconds();
  std::vector<float> ours, theirs(in.size() / 3 + 1024);
  ours.reserve(in.size() / 3 + 16);
  double t_ours = 0, t_lq = 0, t_hq = 0;
  for (auto _ : st) {
    // Four readings bound three adjacent intervals, so a slow spell of the machine tends to touch
    // all three contenders and not just one.
    const double a = thread_seconds();
    run_ours(in, ours);
    const double b = thread_seconds();
    run_soxr(in, theirs, SOXR_LQ);
    const double c = thread_seconds();
    run_soxr(in, theirs, SOXR_HQ);
    const double d = thread_seconds();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
    t_ours += b - a;
    t_lq += c - b;
    t_hq += d - c;
  }
  // Total over total, not a mean of per-iteration ratios: 3 s of ours against 6 s of low quality
  // gives 0.5, exactly the goal.
  st.counters["vs_soxr_low"] = t_ours / t_lq;
  st.counters["vs_soxr_default"] = t_ours / t_hq;
  st.counters["goal_max_vs_low"] = 0.5;
}

void BM_Soxr_Default(benchmark::State& st) {
  const auto& in = sixty_seconds();
  std::vector<float> out(in.size() / 3 + 1024);
  for (auto _ : st) {
    soxr_error_t e;
    // The null quality spec selects soxr's default recipe. As with our resampler, creation and
    // deletion are inside the timed loop.
    soxr_t s = soxr_create(48000, 16000, 1, &e, nullptr, nullptr, nullptr);
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < in.size(); pos += 480) {
      std::size_t idone = 0, odone = 0;
      soxr_process(s, in.data() + pos, std::min<std::size_t>(480, in.size() - pos), &idone, out.data() + total,
                   out.size() - total, &odone);
      total += odone;
    }
    std::size_t odone = 0;
    soxr_process(s, nullptr, 0, nullptr, out.data() + total, out.size() - total, &odone);
    total += odone;
    soxr_delete(s);
    benchmark::DoNotOptimize(out.data());
    st.counters["out"] = double(total);
  }
}

// A host whose one device hands its data callback to the benchmark, which
// then plays the audio thread itself.
struct DirectStream : platform::AudioInputStream {
  // Starts nothing: samples flow only when capture_path calls the stored callback.
  Result<void> play() override { return ok(); }
};
struct DirectDevice : platform::AudioDevice {
  // Empty until build_input_stream stores the capture code's callback here, so it may be called
  // only after a successful start.
  platform::InputDataCallback cb;
  std::optional<std::string> name() override { return "Bench Mic"; }
  bool supports_input() override { return true; }
  Result<platform::InputConfig> default_input_config() override { return platform::InputConfig{48000, 2}; }
  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(const platform::InputConfig&,
                                                                         platform::InputDataCallback on_data,
                                                                         platform::StreamErrorCallback) override {
    cb = std::move(on_data);
    return std::unique_ptr<platform::AudioInputStream>(std::make_unique<DirectStream>());
  }
};
struct DirectHost : platform::AudioHost {
  // Held by its concrete type so that capture_path can reach cb, which the AudioDevice interface
  // does not show.
  std::shared_ptr<DirectDevice> dev = std::make_shared<DirectDevice>();
  std::shared_ptr<platform::AudioDevice> default_input_device() override { return dev; }
  std::shared_ptr<platform::AudioDevice> default_output_device() override { return nullptr; }
  Result<std::vector<std::shared_ptr<platform::AudioDevice>>> devices() override {
    return std::vector<std::shared_ptr<platform::AudioDevice>>{};
  }
};

// Device buffers of 480 stereo frames through downmix, level, tap and the
// consumer (which drops each chunk after reading it).
void capture_path(benchmark::State& st, bool tap_only, bool unbounded) {
  auto host = std::make_shared<DirectHost>();
  audio::AudioState state(host);
  std::atomic<float> last_level{0};
  state.set_level_callback([&](float v) { last_level.store(v, std::memory_order_relaxed); });
  auto tap = state.start_with_tap(tap_only, unbounded, 1);
  if (!tap) {
    st.SkipWithError("capture did not start");
    return;
  }
  // 960 floats are 480 interleaved stereo frames, matching the two channels default_input_config
  // reports.
  std::vector<float> buffer(960);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = 0.2f * std::sin(float(i) * 0.05f);
  auto deliver = [&] {
    host->dev->cb(buffer.data(), buffer.size());
    audio::AudioChunk chunk;
    while (tap->receiver.try_recv(chunk) == audio::RecvStatus::Received) benchmark::DoNotOptimize(chunk.data());
    chunk = audio::AudioChunk();
  };
  // These 64 deliveries come before the first counter reading, so first-use allocations stay out
  // of the result.
  for (int i = 0; i < 64; ++i) deliver();  // warm the pool and the ring
  std::uint64_t chunks = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : st) {
    deliver();
    ++chunks;
  }
  // Read before the counters below are set, since adding entries to that map allocates too.
  const std::uint64_t allocs = g_allocs.load() - before;
  // 50 allocations over 100,000 chunks give 0.0005, and a run without chunks reports 0 instead of
  // dividing by zero.
  st.counters["allocs_per_chunk"] = chunks ? double(allocs) / double(chunks) : 0.0;
  st.counters["allocs"] = double(allocs);
  state.disarm();
  (void)state.take_capture_with_status();
}

void BM_CapturePath_TapOnly(benchmark::State& st) { capture_path(st, true, true); }
void BM_CapturePath_BoundedWithBuffer(benchmark::State& st) { capture_path(st, false, false); }

// The resampler benchmarks all use milliseconds. main divides their adjusted times directly, so
// changing the unit of just one would skew the printed ratios.
BENCHMARK(BM_Ours_Streaming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_OneShot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_Default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_LowQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_OursOverSoxr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapturePath_TapOnly);
// Bounded to fewer chunks than the tap holds: the consumer keeps up anyway.
BENCHMARK(BM_CapturePath_BoundedWithBuffer)->Iterations(100000);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base call keeps the usual console table; the loop after it only adds the copies main
    // needs.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      // Keys join benchmark and counter, as in "BM_CapturePath_TapOnly.allocs_per_chunk". A later
      // run of the same name overwrites the earlier value.
      for (const auto& [k, c] : r.counters) counters[r.benchmark_name() + "." + k] = c.value;
    }
  }
  std::map<std::string, double> times, counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // A command-line filter can leave benchmarks out; count() tests for them without inserting an
  // entry as operator[] would.
  if (rep.times.count("BM_Ours_Streaming") && rep.times.count("BM_Soxr_Default")) {
    std::printf("resampler 60 s 48k->16k: ours (streaming, 480-sample chunks) / soxr default = %.3f (goal <= 1.0)\n",
                rep.times["BM_Ours_Streaming"] / rep.times["BM_Soxr_Default"]);
    std::printf("resampler 60 s 48k->16k: ours (one-shot) / soxr default = %.3f\n",
                rep.times["BM_Ours_OneShot"] / rep.times["BM_Soxr_Default"]);
  }
  for (const char* name : {"BM_CapturePath_TapOnly", "BM_CapturePath_BoundedWithBuffer"}) {
    // Looked up with find, so a name without a recorded counter prints no line.
    auto it = rep.counters.find(std::string(name) + ".allocs_per_chunk");
    if (it != rep.counters.end())
      std::printf("%s: %.6f allocations per chunk (goal 0 for the tap path)\n", name, it->second);
  }
  benchmark::Shutdown();
  return 0;
}
