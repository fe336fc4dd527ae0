// The model loader against fake model files and fake backends: the status
// sequence, generations, the busy machine, the cloud source, failures and
// exit. Tray calls and events are recorded as the tray and the pages see them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/app_state.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/hooks.h"
#include "speech/model_files/download.h"
#include "speech/model_loader/loader.h"
#include "speech/model_loader/steps.h"
#include "speech/model_status/status.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/model/fake_backend.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "ui/tray/entry.h"

namespace quor::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using model_status::ModelStatusPayload;
using Phase = ModelStatusPayload::Phase;

// Polls once a millisecond until pred holds or the limit passes. The steady clock keeps the limit
// right when the system time is changed. A timeout only returns false, so the caller has to assert
// on the result.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs the real loader, status and dictation machine with the outer pieces replaced: the tray
// entry records its calls, ensure_files plays a download, and start_backend returns a FakeBackend.
// The test steers each fake backend through the control object kept for its model name.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    tray::TrayEntry entry;
    entry.update_ready_hint = [this](AppState&, shell::AppHandle&) { record("ready-hint"); };
    entry.update_tray_status = [this](AppState&, const std::string& text) {
      // The probe can block this callback for up to two seconds, so it only runs in the test that
      // switches it on. A counter is kept here and checked at the end of that test.
      if (watch_save_lock && !save_lock_free()) ++tray_under_save_lock;
      record("status:" + text);
    };
    tray::install_entry(std::move(entry));
    // Both steps look at the fixture when they are called, not when they are installed, so a test
    // can set blocked, files_error or start_error after SetUp and before it starts a load.
    model_loader::Steps steps;
    steps.ensure_files = [this](const std::string& model, const model_files::ProgressFn& progress,
                                const model_files::CancelToken& cancel) { return ensure_files(model, progress, cancel); };
    steps.start_backend = [this](const std::string& model,
                                 const model_files::ModelFilesLocation&) -> Result<std::unique_ptr<transcriber::TranscriberBackend>> {
      if (start_error) return err(*start_error);
      return std::unique_ptr<transcriber::TranscriberBackend>(std::make_unique<FakeBackend>(model, control(model)));
    };
    model_loader::set_steps(std::move(steps));
  }
  // release_all comes first so that a load still held in ensure_files can leave its loop. The
  // installed steps and tray callbacks capture this, so they are replaced before the fixture is
  // destroyed.
  void TearDown() override {
    release_all = true;
    model_loader::detach_app(app);
    model_loader::set_steps({});
    tray::install_entry({});
    settings::reset_hooks();
  }

  // Runs on the load thread and plays one download: cache check, an optional hold for names in
  // blocked, an optional failure, then the progress reports and the location. A name must be in
  // blocked before its load starts, since the set is read without a lock.
  Result<model_files::ModelFilesLocation> ensure_files(const std::string& model, const model_files::ProgressFn& progress,
                                                       const model_files::CancelToken& cancel) {
    using K = model_files::LoadProgress::Kind;
    progress({K::CheckingCache, model, 0, 0, std::nullopt, std::nullopt});
    if (blocked.count(model)) {
      {
        std::lock_guard lock(entered_mutex);
        entered.insert(model);
      }
      // A download in progress: it stops at its next cancellation check.
      while (!release_all) {
        // Only a held load looks at the token. Once release_all is set the loop ends without
        // another check, so the loader itself has to drop whatever an outdated load still reports.
        if (cancel.cancelled()) return err(model_files::kCancelledText);
        std::this_thread::sleep_for(1ms);
      }
    }
    if (files_error) return err(*files_error);
    progress({K::DownloadStarted, model, 0, 1000, std::nullopt, std::nullopt});
    // Halfway through: 500 of 1000 bytes at 100 bytes per second leaves 5 seconds, the figures the
    // status and tray texts are checked for.
    progress({K::Downloading, model, 500, 1000, 100, 5});
    progress({K::FilesReady, model, 0, 0, std::nullopt, std::nullopt});
    return model_files::ModelFilesLocation{model_files::ModelFilesLocation::Kind::Whisper, "/models/" + model};
  }

  // Creates the control object on first use, so the test and the load thread share one per model
  // whichever asks first. A test can therefore set warm_up before the backend exists, and still
  // read destroyed after it has gone.
  std::shared_ptr<FakeBackendControl> control(const std::string& model) {
    std::lock_guard<std::mutex> lk(mu);
    auto& c = controls[model];
    if (!c) c = std::make_shared<FakeBackendControl>();
    return c;
  }
  void record(std::string what) {
    std::lock_guard<std::mutex> lk(mu);
    tray_calls.push_back(std::move(what));
  }
  std::vector<std::string> tray() {
    std::lock_guard<std::mutex> lk(mu);
    return tray_calls;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.event == "model-status") out.push_back(e.text);
    return out;
  }
  ModelStatusPayload status() { return state->model.current_status.get(); }
  bool idle() { return std::holds_alternative<dictation::phase::Idle>(state->machine.lock()->phase()); }
  // A failed ASSERT in here ends only this helper, not the test that called it.
  void make_ready(const std::string& model) {
    model_loader::spawn_load(state, app, model);
    ASSERT_TRUE(eventually([&] { return status().is(Phase::Ready, model); })) << status().to_json().dump();
    settle();
  }
  // The status is stored before it is announced: waits until the stored one
  // has been announced and presented.
  void settle() {
    // Compares the stored status with both the last event and the last tray call. A status without
    // a tray text, such as ready, is expected to show up as "ready-hint". The JSON is compared
    // after parsing, so formatting does not matter.
    ASSERT_TRUE(eventually([&] {
      auto current = status();
      auto text = model_status::tray_status_text(current);
      const std::string last = text ? "status:" + *text : "ready-hint";
      auto s = statuses();
      auto t = tray();
      return !s.empty() && Json::parse(s.back()) == Json::parse(current.to_json().dump()) && !t.empty() &&
             t.back() == last;
    }));
  }
  // Puts the machine into a dictation that is starting; returns its generation.
  std::uint64_t begin_dictation() {
    auto m = state->machine.lock();
    m->handle(dictation::event::OverlayToggle{});
    // Read under the same lock as the toggle, so the number belongs to this very start.
    // StartFailed has to carry it back to end the dictation.
    return m->generation();
  }

  TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  TestApp app{state};
  // Guards controls and tray_calls, which the test and the load thread both use.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakeBackendControl>> controls;
  std::vector<std::string> tray_calls;
  std::set<std::string> blocked;
  // Written by the load thread, read by the test: behind a lock, since a
  // lookup of a missing name would insert it.
  std::mutex entered_mutex;
  std::set<std::string> entered;
  bool has_entered(const std::string& model) {
    std::lock_guard lock(entered_mutex);
    return entered.count(model) > 0;
  }
  std::atomic<bool> release_all{false};
  // Plain values that the load thread reads, so change them only while no load is running.
  std::optional<std::string> files_error, start_error;

  // The tray's real updates wait for the main thread, which may be waiting
  // for the settings save lock itself: whether another thread could take it
  // now, as the main thread would.
  bool save_lock_free() {
    // The helper thread is detached and may still wait for the lock after this function has given
    // up. It therefore owns copies of the state and flag pointers and touches nothing on this
    // stack.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread([state = state, taken] {
      auto g = state->settings.save_lock.lock();
      taken->store(true);
    }).detach();
    return eventually([&] { return taken->load(); }, 2s);
  }
  std::atomic<bool> watch_save_lock{false};
  std::atomic<int> tray_under_save_lock{0};
};

TEST_F(Loader, OneLoadPublishesEveryStepInOrderThenReady) {
  EXPECT_EQ(model_status::get_model_status(*state).to_json().dump(), R"({"phase":"loading","message":"Loading model..."})");
  make_ready("base");
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            R"({"phase":"loading","message":"Preparing model 'base'..."})",
                            R"({"phase":"checking_cache","model":"base"})",
                            R"({"phase":"downloading","model":"base","downloaded_bytes":0,"total_bytes":1000,"bytes_per_sec":null,"eta_seconds":null})",
                            R"({"phase":"downloading","model":"base","downloaded_bytes":500,"total_bytes":1000,"bytes_per_sec":100,"eta_seconds":5})",
                            R"({"phase":"initializing","model":"base"})",
                            R"({"phase":"ready","model":"base"})",
                        }));
  EXPECT_TRUE(idle());
  auto backend = model_loader::dictation_backend(*state);
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->model_id(), "base");
  // The first report has no remaining time, which the tray shows as two question marks. The
  // backslash between them keeps the sequence before the bracket from being read as a trigraph.
  EXPECT_EQ(tray(), (std::vector<std::string>{"status:Preparing model 'base'...", "status:Checking cache for base...",
                                              "status:Downloading base: 0% (~?\?)", "status:Downloading base: 50% (~5s)",
                                              "status:Initializing base...", "ready-hint"}));
  // Member order as the page reads it.
  auto r = app.invoke(ipc::Ipc::create([] {
                        std::vector<ipc::FeatureIpc> v;
                        v.push_back(model_status::ipc());
                        return v;
                      }()).invoke_handler(),
                      "get_model_status");
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->text(), R"({"phase":"ready","model":"base"})");
}

TEST_F(Loader, TwoQuickSelectionsPublishOnlyTheSecondsReady) {
  // The first load is held in its download while the second starts, which moves the generation on
  // and makes the first one's token stale. Waiting for has_entered makes sure the first is really
  // under way.
  blocked.insert("medium");
  model_loader::spawn_load(state, app, "medium");
  ASSERT_TRUE(eventually([&] { return has_entered("medium"); }));
  make_ready("small");
  release_all = true;
  // The first load ends quietly at its cancellation check: nothing of it
  // follows the second's start.
  std::this_thread::sleep_for(50ms);
  auto all = statuses();
  std::vector<std::string> after;
  bool seen_second = false;
  for (const auto& s : all) {
    // The quoted name first appears in the "Preparing model" message, so the list begins exactly
    // where the second load does.
    if (s.find("'small'") != std::string::npos) seen_second = true;
    if (seen_second) after.push_back(s);
  }
  for (const auto& s : after) EXPECT_EQ(s.find("medium"), std::string::npos) << s;
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& s) { return s.find("\"ready\"") != std::string::npos; }), 1);
  EXPECT_TRUE(status().is(Phase::Ready, "small"));
  EXPECT_EQ(state->model.load_generation.load(), 2u);
}

TEST_F(Loader, SelectionDuringADictationWaitsForItsEndThenLoads) {
  make_ready("small");
  auto g = begin_dictation();
  // The settings save of another model meets the running dictation.
  model_loader::spawn_load(state, app, "base");
  // During a dictation spawn_load only leaves this flag. The status and the backend in use must
  // stay as they are until the dictation ends.
  ASSERT_TRUE(eventually([&] { return state->model.reconcile_requested.load(); }));
  EXPECT_TRUE(status().is(Phase::Ready, "small"));
  EXPECT_EQ(model_loader::dictation_backend(*state)->model_id(), "small");
  // Set by hand because no settings save runs in this test; the reconcile below must load this
  // model.
  state->model.selected_model.set("base");
  // The start is aborted; the effect runner reconciles.
  state->machine.lock()->handle(dictation::event::StartFailed{g});
  model_loader::reconcile_after_dictation(state, app);
  ASSERT_TRUE(eventually([&] { return status().is(Phase::Ready, "base"); }));
  settle();
  EXPECT_EQ(model_loader::dictation_backend(*state)->model_id(), "base");
  // The test holds no pointer to the old backend, so replacing it in the slot is enough to destroy
  // it.
  EXPECT_EQ(control("small")->destroyed.load(), 1) << "the old backend ends once replaced";
  // Nothing flagged any more: a second reconcile does nothing.
  EXPECT_FALSE(model_loader::take_model_reconcile(*state));
}

TEST_F(Loader, CloudSourceEmptiesTheSlotAndMakesTheMachineIdle) {
  model_loader::skip_local_model_load(state, app);
  EXPECT_TRUE(idle()) << "NotRequired counts as ready";
  EXPECT_EQ(status().to_json().dump(), R"({"phase":"not_loaded","message":"Cloud transcription selected"})");
  // The machine turns idle although no model is loaded, and the tray hears of that before it gets
  // the status text.
  EXPECT_EQ(tray(), (std::vector<std::string>{"ready-hint", "status:Cloud transcription selected"}));
  // Cloud again with the slot already empty: only the generation moves.
  auto before = statuses().size();
  auto g = state->model.load_generation.load();
  // With an empty slot the call reports true and moves the generation on, which makes any queued
  // load stale, but it announces nothing a second time.
  EXPECT_TRUE(model_loader::retire_queued_load_if_released(*state));
  EXPECT_EQ(state->model.load_generation.load(), g + 1);
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(Loader, CloudChosenDuringADictationIsAppliedAfterItAndTheTrayWaitsForNoLock) {
  make_ready("small");
  // The source switch reaches the loader through these hooks; SetUp does not install them.
  model_loader::install_settings_hooks();
  watch_save_lock = true;
  state->dictation.cloud_audio_consent.set(true);
  auto g = begin_dictation();
  // The tray's source switch meets the dictation: the slot keeps its model.
  ASSERT_TRUE(settings::set_transcription_source(app, *state, true));
  EXPECT_TRUE(state->model.reconcile_requested.load());
  EXPECT_TRUE(status().is(Phase::Ready, "small"));
  state->machine.lock()->handle(dictation::event::StartFailed{g});
  model_loader::reconcile_after_dictation(state, app);
  ASSERT_TRUE(eventually([&] {
    auto t = tray();
    return !t.empty() && t.back() == std::string("status:") + model_loader::kCloudSelected;
  }, 10s)) << status().to_json().dump();
  EXPECT_EQ(status().phase, Phase::NotLoaded);
  EXPECT_FALSE(*state->model.slot.lock());
  EXPECT_TRUE(idle());
  // Back to local and to the cloud again while idle: the switch itself announces.
  ASSERT_TRUE(settings::set_transcription_source(app, *state, false));
  ASSERT_TRUE(eventually([&] { return status().is(Phase::Ready, "small"); }));
  settle();
  ASSERT_TRUE(settings::set_transcription_source(app, *state, true));
  // There is no waiting here: when the machine is idle, the switch must have told the tray by the
  // time it returns.
  EXPECT_EQ(tray().back(), std::string("status:") + model_loader::kCloudSelected);
  EXPECT_EQ(tray_under_save_lock.load(), 0) << "a tray update waited for the main thread under the save lock";
  // The application handle can go: nothing holds its link.
  auto detached = std::async(std::launch::async, [&] { model_loader::detach_app(app); });
  EXPECT_EQ(detached.wait_for(10s), std::future_status::ready);
}

TEST_F(Loader, SwitchingToCloudDuringADownloadStopsItQuietly) {
  blocked.insert("medium");
  model_loader::spawn_load(state, app, "medium");
  ASSERT_TRUE(eventually([&] { return has_entered("medium"); }));
  model_loader::skip_local_model_load(state, app);
  release_all = true;
  // Nothing signals that a load has ended quietly, so the test gives the released one a moment in
  // which a wrong status could still appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status().phase, Phase::NotLoaded);
  EXPECT_EQ(statuses().back(), R"({"phase":"not_loaded","message":"Cloud transcription selected"})");
  EXPECT_FALSE(*state->model.slot.lock());
}

TEST_F(Loader, FailuresBecomeTheErrorStatusAndAnUnavailableMachine) {
  struct Case {
    const char* name;
    std::optional<std::string> files_error, start_error;
    FakeBackendControl::WarmUp warm_up;
    std::optional<std::string> error;  // none: the load succeeds
  };
  // The last two cases differ on purpose. A crash during warm-up leaves the backend unusable and
  // becomes an error, while a warm-up that merely fails still ends in ready, which is why that
  // case expects no error text.
  const std::vector<Case> cases = {
      {"files", "Download failed: 404", std::nullopt, FakeBackendControl::WarmUp::Ok, "Download failed: 404"},
      {"engine", std::nullopt, "Speech engine exited while loading: unexpected end of file",
       FakeBackendControl::WarmUp::Ok, "Speech engine exited while loading: unexpected end of file"},
      {"warm-up crash", std::nullopt, std::nullopt, FakeBackendControl::WarmUp::Crash, model_loader::kWarmupCrashed},
      {"warm-up failure", std::nullopt, std::nullopt, FakeBackendControl::WarmUp::Fail, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_error = c.files_error;
    start_error = c.start_error;
    control("tiny")->warm_up = c.warm_up;
    model_loader::spawn_load(state, app, "tiny");
    // The end of each round puts a loading status back, so the result of the previous case cannot
    // satisfy this wait.
    ASSERT_TRUE(eventually([&] { return status().phase == Phase::Error || status().phase == Phase::Ready; }));
    settle();
    // The outer optional tells whether the machine is Unavailable at all, the inner one whether it
    // carries a message.
    std::optional<std::optional<std::string>> unavailable;  // the machine's message when Unavailable
    {
      auto m = state->machine.lock();
      if (auto* u = std::get_if<dictation::phase::Unavailable>(&m->phase())) unavailable = u->message;
    }
    if (c.error) {
      EXPECT_EQ(status().to_json().dump(), ModelStatusPayload::error(*c.error).to_json().dump());
      ASSERT_TRUE(unavailable);
      EXPECT_EQ(*unavailable, c.error);
      EXPECT_FALSE(*state->model.slot.lock());
      EXPECT_EQ(tray().back(), "status:Error: " + *c.error);
    } else {
      EXPECT_TRUE(status().is(Phase::Ready, "tiny"));
      EXPECT_TRUE(idle());
    }
    // The next settings save reloads after an error (the transition rule).
    state->model.current_status.set(ModelStatusPayload::loading("x"));
  }
}

TEST_F(Loader, AQuarantinedBackendIsNotHandedOutAndIsReloadedAfterTheDictation) {
  make_ready("small");
  auto backend = model_loader::dictation_backend(*state);
  // The broken backend turns the decode into kDecoderPanicked, not the "gone" that the callback
  // returns. From then on dictation_backend gives out nothing, although the status was never
  // changed by the test.
  control("small")->broken = true;
  auto r = backend->decode([](const transcriber::TranscriberBackend&) -> Result<std::string> { return err("gone"); });
  EXPECT_EQ(r.error(), transcriber::kDecoderPanicked);
  EXPECT_FALSE(model_loader::dictation_backend(*state));
  // Lets go of the test's own hold on the old backend before the reconcile, as a finished
  // dictation would.
  backend.reset();
  model_loader::reconcile_after_dictation(state, app);
  ASSERT_TRUE(eventually([&] { return model_loader::dictation_backend(*state) != nullptr; }));
  EXPECT_FALSE(model_loader::dictation_backend(*state)->is_quarantined());
}

TEST_F(Loader, ExitWithAPinnedBackendEndsItWhenTheDictationLetsGo) {
  make_ready("small");
  // This pointer shares ownership with the slot. Shutdown empties the slot at once, but the
  // backend lives until the last holder lets go, so destroyed goes from 0 to 1 only at the reset
  // below.
  auto pinned = model_loader::dictation_backend(*state);
  model_loader::release_model_for_shutdown(*state);
  EXPECT_FALSE(*state->model.slot.lock());
  EXPECT_EQ(control("small")->destroyed.load(), 0);
  pinned.reset();
  EXPECT_EQ(control("small")->destroyed.load(), 1);
  // A load that begins after exit does nothing at all.
  auto before = statuses().size();
  model_loader::spawn_load(state, app, "tiny");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(Loader, ALoadStillRunningAtExitPublishesNothing) {
  blocked.insert("base");
  model_loader::spawn_load(state, app, "base");
  ASSERT_TRUE(eventually([&] { return has_entered("base"); }));
  // The load is still held at this point. The number of statuses is taken after the release and
  // before the load may go on, so anything it publishes later shows up as a difference.
  model_loader::release_model_for_shutdown(*state);
  auto before = statuses().size();
  release_all = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statuses().size(), before);
  EXPECT_FALSE(*state->model.slot.lock());
}

TEST_F(Loader, TheSettingsTransitionLoadsWhatTheSettingsNowSelect) {
  struct Case {
    const char* name;
    std::string previous, model;
    ModelStatusPayload status;
    bool cloud;
    bool loads;
  };
  // An unchanged model is left alone only while it is ready or downloading under the same id. A
  // status of not loaded, an error, or ready for another id starts a load even though previous and
  // model are equal.
  const std::vector<Case> cases = {
      {"model changed", "small", "base", ModelStatusPayload::ready("small"), false, true},
      {"same model, ready", "small", "small", ModelStatusPayload::ready("small"), false, false},
      {"same model, still downloading", "small", "small", ModelStatusPayload::downloading("small", 1, 2, {}, {}),
       false, false},
      {"back from cloud", "small", "small", ModelStatusPayload::not_loaded(model_loader::kCloudSelected), false, true},
      {"after an error", "small", "small", ModelStatusPayload::error("x"), false, true},
      {"ready for another id", "small", "small", ModelStatusPayload::ready("base"), false, true},
  };
  model_loader::install_settings_hooks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->model.current_status.set(c.status);
    auto g = state->model.load_generation.load();
    settings::hooks().model_transition(*state, app, c.previous, c.model);
    // The generation moves within the call itself, so it can be checked at once: by one when a
    // load starts, not at all otherwise.
    EXPECT_EQ(state->model.load_generation.load(), g + (c.loads ? 1 : 0));
    if (c.loads) {
      ASSERT_TRUE(eventually([&] { return status().is(Phase::Ready, c.model); }));
      // Without this a late announcement from one case could arrive while the next one is being
      // checked.
      settle();
    }
  }
  // Cloud with consent: the slot is emptied.
  state->dictation.transcription_source.set(TranscriptionSource::Cloud);
  state->dictation.cloud_audio_consent.set(true);
  settings::hooks().model_transition(*state, app, "small", "small");
  EXPECT_EQ(status().phase, Phase::NotLoaded);
  EXPECT_FALSE(*state->model.slot.lock());
  // Cloud without consent is still local: the same model loads again.
  state->dictation.cloud_audio_consent.set(false);
  // The source is still Cloud here; only the consent has been withdrawn. The slot was emptied just
  // before, so ready can only come from a new load.
  settings::hooks().model_transition(*state, app, "small", "small");
  ASSERT_TRUE(eventually([&] { return status().is(Phase::Ready, "small"); }));
  settle();
}

}  // namespace
}  // namespace quor::test
