// A dictation through the dictation flow with the Parakeet model loaded in
// the real engine child: a scripted microphone records, the batch finisher
// decodes in the child, and the steered text reaches the text pipeline.
#include "support/build_paths.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/services.h"
#include "settings/preferences/hooks.h"
#include "speech/audio/audio_state.h"
#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"
#include "support/audio/fake_audio.h"
#include "support/speech_engine/tiny_transducer.h"
#include "support/test_shell.h"
#include "support/wait.h"

namespace quor::dictation {
namespace {

using namespace std::chrono_literals;

TEST(ParakeetDictation, TheFlowDeliversTheChildsDecodeOfTheRecording) {
  // EngineBackend::start spawns the program named here, so the built application has to be set
  // before the model is loaded below.
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  reset_services();
  settings::reset_hooks();
  auto host = std::make_shared<test::FakeAudioHost>();
  auto clock = std::make_shared<test::FastClock>(10);
  // A chunk of 320 frames at 16000 a second lasts 20 ms, so the 32000 samples played later are two
  // seconds, or 100 chunks.
  auto mic = host->add_device({.name = std::string("Built-in Microphone"), .sample_rate = 16000, .channels = 1,
                               .chunk_frames = 320});
  host->set_default_input(mic);
  auto state = std::make_shared<AppState>();
  state->audio = std::make_shared<audio::AudioState>(host, clock);
  test::TestApp app(state);
  install_audio_callbacks(app, *state);

  // The delivery hook fills both vectors while the test polls them, so every access takes this
  // lock.
  std::mutex mu;
  std::vector<dictation_pipeline::PipelineRequest> delivered;
  std::vector<std::string> models;
  auto& s = services();
  s.dictation_allowed = [](AppState&) { return true; };
  s.frontmost_app = [] { return platform::FrontmostApp{4242, "gedit"}; };
  s.present_lifecycle = [](AppState&, shell::AppHandle&) {};
  s.reconcile_after_dictation = [](AppState&, shell::AppHandle&) {};
  s.emit_overlay_error = [](shell::AppHandle&, const std::string&) {};
  s.sync_overlay_for_state = [](shell::AppHandle&, const std::string&) {};
  s.list_words = [](shell::AppHandle&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  // Both vectors grow under one lock, which keeps the model at an index with the request at the
  // same index. The hook captures locals by reference and must not be called once the test has
  // returned.
  s.complete_dictation = [&](shell::AppHandle&, const std::shared_ptr<AppState>&,
                             const dictation_pipeline::PipelineRequest& r, const dictation_pipeline::DictationFacts& f) {
    std::lock_guard lk(mu);
    delivered.push_back(r);
    models.push_back(f.model);
    return true;
  };

  auto started = speech_engine::EngineBackend::start(parakeet::kModelId,
                                                     {speech_engine::ModelLocation::Kind::Parakeet, test::tiny_transducer_dir()});
  ASSERT_TRUE(started.ok()) << started.error();
  // The slot is filled before the machine hears that the model is ready, so a recording started on
  // that news finds a backend to decode with.
  state->model.slot.set(transcriber::LoadedBackend::create(std::move(*started)));
  step(*state, event::ModelState::ready());

  std::vector<float> speech(32000);
  // A step of 0.15 radians at 16000 samples a second gives a tone of about 382 Hz.
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.3f * std::sin(static_cast<float>(i) * 0.15f);
  ASSERT_TRUE(toggle_recording_from_overlay(app));
  mic->play(speech);
  // Stopping before the device has played everything would cut the recording short. The 20 ms
  // after it, one chunk's length, leave time for the last chunk to be taken.
  ASSERT_TRUE(mic->wait_idle(5000ms));
  std::this_thread::sleep_for(20ms);
  stop_recording(app);
  // Delivery comes some time after stop_recording, so the test polls, and the limit turns a hang
  // into a failure.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      // The lock ends with this block; held through the sleep, it would keep the hook from
      // delivering.
      std::lock_guard lk(mu);
      if (!delivered.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "nothing was delivered";
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].transcript, test::kTinyTransducerText);
    EXPECT_EQ(models[0], "parakeet-tdt-v3-int8");
  }
  for (const auto& e : app.events()) EXPECT_NE(e.event, "dictation-error") << e.payload.dump();
  // Wait for the machine before the state goes away.
  test::wait_until([&] { return std::holds_alternative<phase::Idle>(state->machine.lock_take_over()->phase()); }, 5s, 10ms);
  // A delivery can be seen before its finisher has returned, and a finisher still running could
  // meet the slot and hooks that are cleared next.
  test::wait_until([] { return finishers_in_flight() == 0; }, 5s, 1ms);
  state->model.slot.lock()->reset();
  reset_services();
  settings::reset_hooks();
}

}  // namespace
}  // namespace quor::dictation
