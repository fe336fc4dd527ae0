// What residency costs a dictation, with the generated tiny model and 5 s of
// audio: (a) the first decode after "ready" (warm child) through the loaded
// backend, against (b) the same call on the engine backend alone, and (c) the
// first decode after the residency manager released the child (cold restore).
// Reports the three medians, (a)/(b) (goal <= 1.05), (c)/(a), and the restore
// cost the manager's time-out is computed from.
#include "support/build_paths.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "speech/model_residency/residency.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/speech_engine/tiny_whisper.h"

using namespace quor;
using Clk = std::chrono::steady_clock;

namespace {

double ms_since(Clk::time_point t0) { return std::chrono::duration<double, std::milli>(Clk::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A clock the benchmark moves past the idle time-out instead of waiting.
class SteppedClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now() + offset_.load(); }
  std::int64_t unix_nanos() override { return 0; }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  void jump(Duration d) { offset_.store(offset_.load() + d); }

 private:
  std::atomic<Duration> offset_{Duration::zero()};
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string model = test::tiny_whisper_model();
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  auto clock = std::make_shared<SteppedClock>();
  set_default_clock(clock);

  std::vector<float> audio(16000 * 5);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  const transcriber::TranscribeRequest req{"en", std::nullopt};

  auto state = std::make_shared<AppState>();
  state->machine.lock()->handle(dictation::event::ModelState::ready());
  model_residency::Options options;
  model_residency::start(state, std::move(options));

  std::vector<double> warm, engine_alone, cold;
  std::optional<std::chrono::nanoseconds> restore_cost;
  for (int i = 0; i < rounds; ++i) {
    auto started = speech_engine::EngineBackend::start("tiny", {speech_engine::ModelLocation::Kind::Whisper, model});
    if (!started.ok()) {
      std::fprintf(stderr, "engine start failed: %s\n", started.error().c_str());
      return 1;
    }
    const speech_engine::EngineBackend* engine = started->get();
    auto backend = transcriber::LoadedBackend::create(std::move(*started));
    (void)backend->decode([](const transcriber::TranscriberBackend& b) { return b.warm_up(); });
    *state->model.slot.lock() = backend;

    auto t0 = Clk::now();
    (void)backend->decode([&](const transcriber::TranscriberBackend& b) { return b.transcribe_request(audio, req); });
    warm.push_back(ms_since(t0));
    t0 = Clk::now();
    (void)engine->transcribe_request(audio, req);
    engine_alone.push_back(ms_since(t0));

    // Idle past any time-out: the manager releases the child.
    clock->jump(std::chrono::hours(1));
    model_residency::wake();
    while (engine->is_resident()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    restore_cost = engine->restore_cost();
    t0 = Clk::now();
    (void)backend->decode([&](const transcriber::TranscriberBackend& b) { return b.transcribe_request(audio, req); });
    cold.push_back(ms_since(t0));
    state->model.slot.lock()->reset();
  }
  model_residency::stop();
  set_default_clock(nullptr);

  const double a = median(warm), b = median(engine_alone), c = median(cold);
  std::printf("first decode after ready (warm child):  %8.2f ms\n", a);
  std::printf("engine call alone:                      %8.2f ms\n", b);
  std::printf("first decode after release (restore):   %8.2f ms\n", c);
  std::printf("warm / engine alone:                    %8.3f  (goal <= 1.05)\n", a / b);
  std::printf("restore / warm:                         %8.3f\n", c / a);
  if (restore_cost)
    std::printf("restore cost recorded:                  %8.2f ms\n",
                std::chrono::duration<double, std::milli>(*restore_cost).count());
  return 0;
}
