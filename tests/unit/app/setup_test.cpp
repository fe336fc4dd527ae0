/*
 * Runs app::run_setup against a table of replaceable steps and checks the order of calls, the log
 * text and the returned result. recording() fills the table with lambdas that append their names
 * to a Recorder, as_wired() blanks the entries that the production table leaves empty, and single
 * tests swap one entry to inject a failure or a late answer. The fixture's AppState and test shell
 * are shared by the runs within one test, so the looping tests take a new Recorder per case. A
 * LogCapture has to exist before run_setup is called, because it swaps the default logger of the
 * process.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/setup.h"
#include "core/app_state.h"
#include "dictation/hotkey/key_monitor.h"
#include "speech/audio/audio_state.h"
#include "support/audio/fake_audio.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using permissions::PermissionState;

// Redirects the process-wide default logger into a string for the length of a scope. The logger
// found at construction comes back at destruction, so captures have to nest and not overlap.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    // The sink keeps a reference to out_, not a copy. The destructor body puts the old logger back
    // before out_ is destroyed, so later log calls do not write into a dead stream.
    auto logger = std::make_shared<spdlog::logger>("quor", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // A new spdlog logger starts at info; without this line debug messages would be dropped before
    // they reach the buffer.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Every entry records its name; threads run inline so that their start is
// recorded in order too.
struct Recorder {
  // Guards calls in case an entry is invoked from a thread other than the test's own.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  // Hands out a copy made under the lock, so the caller can search and compare it without holding
  // the mutex.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// The lambdas hold r by reference, so the Recorder must outlive each run that uses the table;
// completed and status are copied. The defaults describe a finished onboarding with all
// permissions granted, which is the case in which start-up goes as far as the audio warm-up.
app::SetupSteps recording(Recorder& r, bool completed = true,
                          permissions::PermissionStatus status = {PermissionState::Granted, PermissionState::Granted,
                                                                  PermissionState::Granted}) {
  app::SetupSteps s;
  s.brand = [&r](shell::AppHandle&) -> Result<void> {
    r.add("brand");
    return ok();
  };
  s.emit_startup_marker = [&r](shell::AppHandle&) { r.add("startup_marker"); };
  s.load_settings = [&r](shell::AppHandle&, const std::shared_ptr<AppState>&) { r.add("load_settings"); };
  s.install_text_insertion = [&r](shell::AppHandle&) { r.add("text_insertion"); };
  s.is_onboarding_completed = [&r, completed](shell::AppHandle&) {
    r.add("onboarding");
    return completed;
  };
  s.check_permissions = [&r, status] {
    r.add("permissions");
    return status;
  };
  s.show_window = [&r](shell::AppHandle&, std::string_view label, bool passive) {
    // The arguments become part of the entry: label "main" with passive false is recorded as "show
    // main false".
    r.add(fmt::format("show {} {}", label, passive));
  };
  s.register_deep_links = [&r](shell::AppHandle&, const std::shared_ptr<AppState>&) -> Result<void> {
    r.add("deep_links");
    return ok();
  };
  s.account_initialize = [&r](shell::AppHandle&, const std::shared_ptr<AppState>&) { r.add("account"); };
  s.adopt_all_spaces_panels = [&r](shell::AppHandle&) { r.add("panels"); };
  s.overlay_start = [&r](shell::AppHandle&) { r.add("overlay"); };
  s.tray_install = [&r](shell::AppHandle&, const std::shared_ptr<AppState>&) -> Result<std::string> {
    r.add("tray");
    // This value travels on to emit_native_state_marker, which records "state_marker true tip".
    // The order test therefore also shows that the tray's result is passed along.
    return std::string("tip");
  };
  s.emit_native_state_marker = [&r](shell::AppHandle&, const permissions::PermissionStatus& st,
                                    const std::string& tip) {
    r.add(fmt::format("state_marker {} {}", st.all_granted(), tip));
  };
  s.model_residency_start = [&r](std::shared_ptr<AppState>) { r.add("residency"); };
  s.spawn_model_load = [&r](std::shared_ptr<AppState>, shell::AppHandle&, std::string id) { r.add("load " + id); };
  s.skip_local_model_load = [&r](const std::shared_ptr<AppState>&, shell::AppHandle&) { r.add("skip_load"); };
  s.install_audio_callbacks = [&r](shell::AppHandle&, const std::shared_ptr<AppState>&) { r.add("audio_callbacks"); };
  s.run_strict_key_monitor = [&r](const std::shared_ptr<AppState>&, std::shared_ptr<app::StartReport> report) {
    r.add("key_monitor");
    // Reports at once. Since start_thread below runs bodies inline, the report has been sent
    // before run_setup can begin to wait for it.
    report->send(ok());
  };
  s.hotkey_polling_loop = [&r](shell::AppHandle&) { r.add("hotkey_loop"); };
  s.warm_up_audio = [&r](shell::AppHandle&) { r.add("warm_up"); };
  // Runs the body to its end on the caller's thread, so "thread quor-hotkey" is directly followed
  // by "hotkey_loop" in the record. Returning true tells run_setup that the thread started.
  s.start_thread = [&r](const char* name, std::function<void()> fn) {
    r.add(std::string("thread ") + (*name ? name : "(unnamed)"));
    fn();
    return true;
  };
  return s;
}

// The recorder's entries where the production table has one, the others
// empty as there: the order recorded is the order in which start-up reaches
// its subsystems.
app::SetupSteps as_wired(app::SetupSteps rec) {
  const app::SetupSteps wired = app::default_steps();
  // Checks only whether the production entry is set and never calls it. Both parameters are
  // generic because the entries have different function types.
  auto keep = [](auto& entry, const auto& production) {
    if (!production) entry = nullptr;
  };
  // An entry added to SetupSteps needs its own line here, or the recorder would stay in place even
  // where production has nothing. start_thread is not in the list, so threads keep running inline.
  keep(rec.brand, wired.brand);
  keep(rec.emit_startup_marker, wired.emit_startup_marker);
  keep(rec.load_settings, wired.load_settings);
  keep(rec.install_text_insertion, wired.install_text_insertion);
  keep(rec.is_onboarding_completed, wired.is_onboarding_completed);
  keep(rec.check_permissions, wired.check_permissions);
  keep(rec.show_window, wired.show_window);
  keep(rec.register_deep_links, wired.register_deep_links);
  keep(rec.account_initialize, wired.account_initialize);
  keep(rec.adopt_all_spaces_panels, wired.adopt_all_spaces_panels);
  keep(rec.overlay_start, wired.overlay_start);
  keep(rec.tray_install, wired.tray_install);
  keep(rec.emit_native_state_marker, wired.emit_native_state_marker);
  keep(rec.model_residency_start, wired.model_residency_start);
  keep(rec.spawn_model_load, wired.spawn_model_load);
  keep(rec.skip_local_model_load, wired.skip_local_model_load);
  keep(rec.install_audio_callbacks, wired.install_audio_callbacks);
  keep(rec.run_strict_key_monitor, wired.run_strict_key_monitor);
  keep(rec.hotkey_polling_loop, wired.hotkey_polling_loop);
  keep(rec.warm_up_audio, wired.warm_up_audio);
  return rec;
}

class Setup : public ::testing::Test {
 protected:
  // Declared first so that the temporary home exists before AppState and the shell are built and
  // goes away after them.
  test::TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Built from state, which therefore has to be declared above it.
  test::TestApp app{state};
  Recorder rec;
};

TEST_F(Setup, StepsRunInTheirOrder) {
  *state->model.selected_model.lock() = "base";
  state->audio = std::make_shared<audio::AudioState>(std::make_shared<test::FakeAudioHost>());
  LogCapture log;
  // Passing through as_wired means that an entry missing in production shows up as a missing name
  // in the list. The local model is chosen here, so "skip_load" is the one recorder entry that
  // does not appear.
  ASSERT_TRUE(app::run_setup(as_wired(recording(rec)), app, state));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{
                           "brand", "startup_marker", "load_settings", "text_insertion", "onboarding", "permissions",
                           "show main false", "deep_links", "account", "panels", "overlay", "tray",
                           "state_marker true tip", "residency", "load base", "audio_callbacks", "thread quor-hotkey-monitor",
                           "key_monitor", "thread quor-hotkey", "hotkey_loop", "thread (unnamed)", "warm_up"}));
  EXPECT_EQ(log.text().find("[hotkey-monitor]"), std::string::npos) << "a successful report logs nothing";
  EXPECT_NE(log.text().find("[setup] start-up complete"), std::string::npos);
}

// The key listener's thread is the listener itself: what it reports is why
// it reads no keys on this desktop, not an outcome found earlier.
TEST_F(Setup, TheMonitorThreadReportsWhyTheListenerReadsNoKeys) {
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  ::setenv("DISPLAY", ":4049", 1);  // no such X server
  state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
  auto s = recording(rec);
  // Only this entry comes from production. It still runs inline on the test's thread, so the test
  // goes on only because the listener gives up when it cannot reach the display.
  s.run_strict_key_monitor = app::default_steps().run_strict_key_monitor;
  // With an empty entry the log would hold the timeout line instead, and the failure further down
  // would point at the wrong cause.
  ASSERT_TRUE(s.run_strict_key_monitor);
  LogCapture log;
  ASSERT_TRUE(app::run_setup(s, app, state));
  EXPECT_NE(log.text().find("[hotkey-monitor] strict monitor unavailable: no X display; global keys need an X11 "
                            "session with XInput 2, then restart Vantor Vuzoz"),
            std::string::npos)
      << log.text();
}

TEST_F(Setup, CloudWithConsentSkipsTheLocalModelWithoutItLoads) {
  struct Case {
    TranscriptionSource source;
    bool consent;
    const char* expect;
  };
  // Skipping takes both the cloud source and the consent; either one alone still loads the local
  // model. No model is selected in this test, so "small" is the id start-up uses when nothing was
  // chosen.
  for (auto c : {Case{TranscriptionSource::Cloud, true, "skip_load"}, Case{TranscriptionSource::Cloud, false, "load small"},
                 Case{TranscriptionSource::LocalModel, true, "load small"}}) {
    // A new Recorder per case, otherwise an entry left by an earlier case could satisfy the
    // search. The state is shared, which is why both fields are written each time.
    Recorder r;
    *state->dictation.transcription_source.lock() = c.source;
    *state->dictation.cloud_audio_consent.lock() = c.consent;
    ASSERT_TRUE(app::run_setup(recording(r), app, state));
    auto calls = r.get();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.expect), calls.end()) << c.expect;
  }
}

TEST_F(Setup, WarmUpOnlyWhenSetUpAndEveryPermissionGranted) {
  const permissions::PermissionStatus granted{PermissionState::Granted, PermissionState::Granted,
                                              PermissionState::Granted};
  // Changes the microphone alone, so a denied or undecided microphone has to be enough to prevent
  // the warm-up while the other two stay granted.
  auto with = [&](PermissionState mic) {
    auto s = granted;
    s.microphone = mic;
    return s;
  };
  struct Case {
    bool completed;
    permissions::PermissionStatus status;
    bool warm;
  };
  for (const auto& c : {Case{true, granted, true}, Case{false, granted, false},
                        Case{true, with(PermissionState::Denied), false},
                        Case{true, with(PermissionState::NotDetermined), false}}) {
    Recorder r;
    ASSERT_TRUE(app::run_setup(recording(r, c.completed, c.status), app, state));
    auto calls = r.get();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "warm_up") != calls.end(), c.warm);
  }
}

TEST_F(Setup, FailingStepsEndStartUpThere) {
  struct Case {
    const char* failing;
    const char* last_before;
  };
  // last_before is the last name recorded before the failing step. The replaced entry records
  // nothing itself, so for "tray" the list must end with "overlay"; if start-up went on, a later
  // name would stand there.
  for (const auto& c : {Case{"brand", ""}, Case{"deep_links", "show main false"}, Case{"tray", "overlay"}}) {
    SCOPED_TRACE(c.failing);
    Recorder r;
    auto s = recording(r);
    std::string f = c.failing;
    if (f == "brand") s.brand = [](shell::AppHandle&) -> Result<void> { return err("title refused"); };
    if (f == "deep_links")
      s.register_deep_links = [](shell::AppHandle&, const std::shared_ptr<AppState>&) -> Result<void> {
        return err("title refused");
      };
    if (f == "tray")
      s.tray_install = [](shell::AppHandle&, const std::shared_ptr<AppState>&) -> Result<std::string> {
        return err("title refused");
      };
    auto result = app::run_setup(s, app, state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "title refused");
    auto calls = r.get();
    // The conditional yields a std::string, so the comparison is by content and not by pointer.
    EXPECT_EQ(calls.empty() ? "" : calls.back(), c.last_before);
  }
}

TEST_F(Setup, OptionalSubsystemsMissingOrFailingLeaveStartUpStanding) {
  // Every entry of a subsystem that is not there: start-up still completes.
  LogCapture log;
  app::SetupSteps empty;
  // The wait is 2000 ms but the run must end within 1500 ms, so sitting out the full wait fails
  // the test.
  empty.monitor_report_wait = 2000ms;
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::run_setup(empty, app, state));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << "an ended monitor thread is not waited for";
  EXPECT_NE(log.text().find("[hotkey-monitor] strict monitor init timed out; using fallback"), std::string::npos);
}

TEST_F(Setup, MonitorReports) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<app::StartReport>)> monitor;
    const char* logged;  // empty: no monitor line
  };
  std::vector<Case> cases = {
      {"success", [](auto r) { r->send(ok()); }, ""},
      {"error", [](auto r) { r->send(err("no XRecord")); }, "[hotkey-monitor] strict monitor unavailable: no XRecord"},
      {"ends without a report", [](auto) {}, "[hotkey-monitor] strict monitor init timed out; using fallback"},
      {"late", [](auto r) {
         // The detached thread holds its own reference to the report, which keeps it alive after
         // run_setup has stopped waiting: the wait is 50 ms, the send comes after 150 ms.
         std::thread([r] {
           std::this_thread::sleep_for(150ms);
           r->send(ok());
         }).detach();
       },
       "[hotkey-monitor] strict monitor init timed out; using fallback"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Recorder r;
    auto s = recording(r);
    s.monitor_report_wait = 50ms;
    // The function is copied into the lambda, so the entry does not depend on the loop variable.
    s.run_strict_key_monitor = [m = c.monitor](const std::shared_ptr<AppState>&,
                                               std::shared_ptr<app::StartReport> report) { m(std::move(report)); };
    ASSERT_TRUE(app::run_setup(s, app, state));
    std::string text = log.text();
    if (*c.logged)
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("[hotkey-monitor]"), std::string::npos) << text;
  }
  std::this_thread::sleep_for(200ms);  // the late sender ends before the test
}

using SetupDeathTest = Setup;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// of the fixture is for. The statement runs in a child process, so a fatal exit there does not end
// the test program.
TEST_F(SetupDeathTest, ThreadsThatCannotStartAreFatal) {
  // The empty name belongs to the warm-up thread, recorded as "(unnamed)" elsewhere.
  for (const char* name : {"quor-hotkey-monitor", "quor-hotkey", ""}) {
    std::string wanted = *name ? name : "";
    const char* text = wanted == "quor-hotkey-monitor" ? "failed to spawn hotkey monitor thread"
                       : wanted == "quor-hotkey"       ? "failed to spawn hotkey thread"
                                                       : "failed to spawn thread";
    EXPECT_DEATH(
        {
          Recorder r;
          auto s = recording(r);
          s.start_thread = [wanted](const char* n, std::function<void()> fn) {
            // Refuses just the thread under test; the earlier ones run inline, so start-up gets as
            // far as that thread.
            if (wanted == n) return false;
            fn();
            return true;
          };
          (void)app::run_setup(s, app, state);
        },
        text);
  }
}

}  // namespace
}  // namespace quor
