#include <gtest/gtest.h>

#include <thread>

#include "cloud/account/account.h"
#include "app/run.h"
#include "speech/audio/audio_state.h"
#include "cloud/cloud_transcribe/realtime.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/machine.h"
#include "dictation/flow/finish.h"
#include "support/account/fakes.h"
#include "support/model/fake_backend.h"
#include "support/temp_dir.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/test_shell.h"
#include "support/wait.h"
#include "transforms/transform_run/entry.h"
#include "transforms/transform_run/services.h"
#include "ui/tray/lifecycle.h"
#include "unit/transforms/transform_run/fake_world.h"

using namespace quor;

TEST(Entry, SpeechEngineSwitchIsExactlyTheFirstArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool child;
  };
  std::vector<Case> cases = {
      {{"vv"}, false},
      {{"vv", "--speech-engine"}, true},
      {{"vv", "--speech-engine", "extra", "args"}, true},
      {{"vv", "other", "--speech-engine"}, false},
      {{"vv", "--Speech-Engine"}, false},
      {{"vv", "--speech-engine=1"}, false},
      {{"vv", "--speech-engine "}, false},
      {{"vv", "--speech-engin"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::is_speech_engine_switch(static_cast<int>(c.argv.size()), c.argv.data()), c.child)
        << (c.argv.size() > 1 ? c.argv[1] : "<none>");
}

TEST(Run, StartUpOrderSetupOnceAndShutDown) {
  test::TempHome home;
  // The shell is owned (and destroyed) by run(), so everything is observed
  // through what it hands out while running and through the state handle.
  auto shell = std::make_unique<test::TestShell>();
  auto* sh = shell.get();
  std::shared_ptr<AppState> state;
  std::vector<std::string> plugins;
  std::string product;
  bool setup_consumed = false, running_during_loop = false;
  auto control = std::make_shared<test::FakeBackendControl>();
  std::vector<shell::RunEventKind> delivered;
  sh->during_run = [&](test::TestApp& app) {
    // A name no bundle registered gets the shell's error through the handler.
    auto r = app.invoke(sh->config.invoke_handler, "no_such_command");
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->value(), json::Json("Command no_such_command not found"));
    state = app.state();
    plugins = sh->config.plugins;
    product = sh->context.product_name;
    setup_consumed = !sh->config.setup && sh->setup_error.empty();
    running_during_loop = state->overlay.running->load();
    // The start-up load fails against the refusing loopback host and leaves
    // the slot alone from then on; then a loaded model goes into the slot, so
    // the exit's release has something to end.
    for (int i = 0; i < 1000 && state->model.current_status.get().phase !=
                                    model_status::ModelStatusPayload::Phase::Error; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state->model.current_status.get().phase, model_status::ModelStatusPayload::Phase::Error);
    *state->model.slot.lock() =
        transcriber::LoadedBackend::create(std::make_unique<test::FakeBackend>("small", control));
  };
  sh->on_finish = [&] { delivered = sh->delivered; };
  int code = app::run(std::move(shell));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(plugins, (std::vector<std::string>{"updater", "process", "dialog", "deep-link", "store"}));
  EXPECT_EQ(product, "Vantor Vuzoz Beta");
  EXPECT_TRUE(setup_consumed);  // one-shot, ran without error
  EXPECT_TRUE(running_during_loop);
  ASSERT_TRUE(state);
  // Exit request then exit: the running flag is cleared and stays cleared.
  EXPECT_FALSE(state->overlay.running->load());
  EXPECT_FALSE(state->model.slot.lock()->operator bool());
  EXPECT_EQ(control->destroyed.load(), 1) << "the backend (and with it the engine child) ends at exit";
  EXPECT_TRUE(state->model.shutting_down.load());
  EXPECT_EQ(delivered, (std::vector<shell::RunEventKind>{shell::RunEventKind::Ready,
                                                        shell::RunEventKind::ExitRequested,
                                                        shell::RunEventKind::Exit}));
}

// A tray icon that cannot be made is a failed start-up, not a warning: the
// setup hook's error reaches the shell and the loop never runs. (In a child:
// what setup started before the tray runs on without an exit.)
TEST(RunDeathTest, ATrayThatCannotBeMadeEndsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempHome home;
        auto shell = std::make_unique<test::TestShell>();
        auto* sh = shell.get();
        sh->tray.fail_next("new_tray");
        bool ran = false;
        sh->during_run = [&](test::TestApp&) { ran = true; };
        int code = app::run(std::move(shell));
        std::fprintf(stderr, "loop %s\n", ran ? "ran" : "never ran");
        std::fflush(stderr);
        std::_Exit(code);
      },
      testing::ExitedWithCode(1), "loop never ran");
}

TEST(Run, StateOutlivesTheShellForHoldersOfTheHandle) {
  test::TempHome home;
  std::shared_ptr<AppState> kept;
  {
    auto shell = std::make_unique<test::TestShell>();
    auto* sh = shell.get();
    sh->during_run = [&](test::TestApp& app) {
      kept = app.state();
      // The start-up load thread ends (refused by the loopback host) before
      // the test process does.
      for (int i = 0; i < 1000 && kept->model.current_status.get().phase !=
                                      model_status::ModelStatusPayload::Phase::Error; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    app::run(std::move(shell));
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dictation.language.get(), "en");
}

// Quitting while a Transform waits for a slow cloud: the exit lets the
// worker finish (it pastes its result) before the shell and the state go,
// instead of leaving it to run on into what is being torn down.
TEST(Run, ExitWaitsForARunningTransform) {
  test::TempHome home;
  transform_run::testing::FakeWorld world;
  world.install();
  // A worker thread of its own, as in the product.
  transform_run::services().spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  std::atomic<bool> refining{false};
  world.during_refine = [&] {
    refining = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  auto shell = std::make_unique<test::TestShell>();
  auto* sh = shell.get();
  bool started = false;
  sh->during_run = [&](test::TestApp& app) {
    auto state = app.state();
    // The start-up load fails against the refusing loopback host first.
    for (int i = 0; i < 1000 && state->model.current_status.get().phase !=
                                    model_status::ModelStatusPayload::Phase::Error; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state->machine.lock()->handle(dictation::event::ModelState::ready());
    state->post_process.cloud_consent.set(true);
    started = transform_run::transform_selection_with_role(
        app, transform::TransformRole::builtin(PlatformCloudRefineRole::Refine));
    test::wait_until([&] { return refining.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(2));
  };
  app::run(std::move(shell));
  ASSERT_TRUE(started);
  EXPECT_EQ(transform_run::workers_in_flight(), 0);
  {
    std::lock_guard l(world.mu);
    ASSERT_EQ(world.pasted.size(), 1u) << "the exit did not wait for the Transform";
    EXPECT_EQ(world.pasted[0].first, "the quick fox");
  }
  transform_run::reset_services();
}

// Quitting while the last dictation is still being finished (its transcript
// pasted, the clipboard put back): the exit waits for the finisher, whose
// guard still reports to the shell, instead of tearing the shell down under it.
TEST(Run, ExitWaitsForADictationFinisher) {
  test::TempHome home;
  std::atomic<bool> finished{false};
  bool started = false;
  auto shell = std::make_unique<test::TestShell>();
  shell->during_run = [&](test::TestApp& app) {
    auto state = app.state();
    for (int i = 0; i < 1000 && state->model.current_status.get().phase !=
                                    model_status::ModelStatusPayload::Phase::Error; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = dictation::spawn_finisher(app, state, 0, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      finished = true;
    });
  };
  app::run(std::move(shell));
  ASSERT_TRUE(started);
  EXPECT_TRUE(finished.load()) << "the exit did not wait for the finisher";
  EXPECT_EQ(dictation::finishers_in_flight(), 0);
}

namespace {
bool wait_for_model_error(AppState& state) {
  for (int i = 0; i < 1000; ++i) {
    if (state.model.current_status.get().phase == model_status::ModelStatusPayload::Phase::Error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

// Quitting while the tray animates a transcription: the animation thread
// posts its frames to the shell, so the exit stops it and waits for it
// instead of leaving it to post into a shell that is gone.
TEST(Run, ExitStopsTheTrayAnimation) {
  test::TempHome home;
  int animating = 0;
  auto shell = std::make_unique<test::TestShell>();
  shell->during_run = [&](test::TestApp& app) {
    auto state = app.state();
    ASSERT_TRUE(wait_for_model_error(*state));
    using namespace dictation;
    (void)step(*state, event::ModelState::ready());
    (void)step(*state, event::OverlayToggle{});
    std::uint64_t g = state->machine.lock_take_over()->generation();
    (void)step(*state, event::CaptureReady<Capture>{Capture{}, Instant{}, g});
    (void)step(*state, event::Stop{});
    tray::present_lifecycle(*state, app);
    animating = tray::animation_threads_alive();
  };
  app::run(std::move(shell));
  ASSERT_GE(animating, 1) << "the transcription was animated";
  EXPECT_EQ(tray::animation_threads_alive(), 0) << "the animation outlived the exit";
}

// Quitting right after a cloud dictation was cancelled: its realtime worker
// still ends its current step (here a slow keychain read for its token)
// before it sees the cancel, and the exit waits for it as for a finisher.
TEST(Run, ExitWaitsForACancelledRealtimeWorker) {
  test::TempHome home;
  struct SlowKeychain : account::TokenStore {
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    Result<std::optional<account::StoredTokens>> load() override {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      ++*reads;
      return err("keychain read failed for service com.vantor-voice.beta");
    }
    Result<void> save(const account::StoredTokens&) override { return err("keychain write failed"); }
    Result<void> remove() override { return err("keychain delete failed"); }
  };
  auto keychain = std::make_unique<SlowKeychain>();
  auto reads = keychain->reads;
  auto shell = std::make_unique<test::TestShell>();
  shell->during_run = [&](test::TestApp& app) {
    auto state = app.state();
    ASSERT_TRUE(wait_for_model_error(*state));
    // A keychain that stays unavailable allows cloud dictation and is read
    // again for every token.
    state->account = std::make_shared<account::AccountClient>(account::PlatformApi("http://127.0.0.1:1"),
                                                              std::move(keychain));
    test::RecordingHost host;
    (void)state->account->restore(host);
    ASSERT_TRUE(state->account->dictation_allowed());
    state->dictation.cloud_audio_consent.set(true);
    auto [tx, rx] = audio::make_channel<audio::AudioChunk>(cloud_transcribe::kTapChunks);
    audio::AudioTap tap{std::move(rx), std::make_shared<std::atomic<bool>>(false), 48000, {}};
    auto session = cloud_transcribe::start_realtime_worker(app, state, std::move(tap), false, "rid-exit", "en");
    tx.close();
    cloud_transcribe::cancel_realtime_session(session);
  };
  app::run(std::move(shell));
  EXPECT_EQ(reads->load(), 2) << "the exit did not wait for the worker's token read";
  EXPECT_EQ(cloud_transcribe::realtime_workers_alive(), 0);
}

TEST(RunDeathTest, ContextThatFailsEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app::run(std::make_unique<test::TestShell>(),
                       []() -> shell::ApplicationContext { throw std::runtime_error("bad context"); }),
              testing::ExitedWithCode(101), "generated application context panicked during creation");
}

TEST(RunDeathTest, ShellBuildFailureIsFatalWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto shell = std::make_unique<test::TestShell>();
  shell->build_result = err("no display");
  EXPECT_EXIT(app::run(std::move(shell)), testing::ExitedWithCode(1), "error while building Vantor Vuzoz: no display");
}
