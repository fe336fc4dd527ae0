/*
 * Replaces the functions in the shared services() table with lambdas over one struct, so a
 * Transform run can be driven and watched without the real desktop or network. A test sets the
 * fields that steer the answers, starts the run, calls run_workers() to carry out the queued work
 * and then reads what the fakes recorded. One mutex guards those fields, and no fake holds it
 * while it calls back into test code.
 */
#pragma once
// The world a Transform sees, faked: another application holding a
// selection, the cloud, the clipboard, the overlay and the tray. Workers the
// run starts wait in a queue until the test runs them.
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "transforms/transform_run/services.h"

namespace quor::transform_run::testing {

// The two ids only need to differ, so that the other application can be told from this one.
inline constexpr std::int32_t kTargetPid = 4242;
inline constexpr std::int32_t kOwnPid = 77;

// The installed lambdas keep a pointer to this object, so it has to stay in place until the
// services are reset.
struct FakeWorld {
  std::mutex mu;
  std::int32_t frontmost = kTargetPid;
  std::string selection = "teh quick fox";      // what the copy chord copies
  std::optional<std::string> capture_error;     // every capture fails with it
  std::optional<std::string> recapture_error;   // only captures after the first
  // Raised before the error checks, so failed captures count too.
  int captures = 0;
  std::optional<cloud_refine::CloudRefineFallback> preflight;
  cloud_refine::RefineResult refine_answer = cloud_refine::CloudRefinement{"the quick fox", "req-1"};
  // Runs in the middle of a refine call, where a test can change the world while the cloud is
  // "working".
  std::function<void()> during_refine;
  std::vector<std::string> refined_texts;
  std::vector<transform::TransformRole> refined_roles;
  std::optional<std::string> paste_error;
  std::vector<std::pair<std::string, std::int32_t>> pasted;
  std::optional<std::string> copy_error;
  std::vector<std::string> copied;
  bool activation_works = true;
  std::vector<std::string> overlay_states;
  int lifecycles = 0;
  std::vector<diagnostics::PasteHealth> health;
  int panel_shows = 0, panel_hides = 0;
  std::vector<std::string> sections;
  std::deque<std::function<void()>> workers;

  void install() {
    Services& s = services();
    s.frontmost_pid = [this] { std::lock_guard l(mu); return frontmost; };
    s.own_pid = [] { return kOwnPid; };
    s.capture_selection = [this](AppState&) -> Result<std::string> {
      std::lock_guard l(mu);
      ++captures;
      if (capture_error) return err(*capture_error);
      if (captures > 1 && recapture_error) return err(*recapture_error);
      return selection;
    };
    // A successful paste also becomes the selection, so the next capture returns the pasted text.
    // A failing one records nothing and leaves the selection alone. The pid is recorded but not
    // compared with frontmost.
    s.paste_text = [this](const std::string& text, std::int32_t pid) -> Result<void> {
      std::lock_guard l(mu);
      if (paste_error) return err(*paste_error);
      pasted.emplace_back(text, pid);
      selection = text;
      return ok();
    };
    s.copy_text = [this](const std::string& text) -> Result<void> {
      std::lock_guard l(mu);
      if (copy_error) return err(*copy_error);
      copied.push_back(text);
      return ok();
    };
    // When activation is set to fail, frontmost keeps its old value, as if the other application
    // had refused to come forward.
    s.activate = [this](std::int32_t pid) {
      std::lock_guard l(mu);
      if (!activation_works) return false;
      frontmost = pid;
      return true;
    };
    // Waits end at once, so delays in the run cost the tests no time.
    s.sleep = [](std::chrono::milliseconds) {};
    s.refine = [this](shell::AppHandle&, const std::shared_ptr<AppState>&, std::string_view text, std::string_view,
                      const transform::TransformRole& role) {
      // The hook is copied under the lock but called without it: the mutex is not recursive, so a
      // hook that used another fake would deadlock. The answer is read after the hook, which may
      // therefore still change it.
      std::function<void()> hook;
      {
        std::lock_guard l(mu);
        refined_texts.emplace_back(text);
        refined_roles.push_back(role);
        hook = during_refine;
      }
      if (hook) hook();
      std::lock_guard l(mu);
      return refine_answer;
    };
    s.preflight = [this](shell::AppHandle&, const std::shared_ptr<AppState>&, std::string_view) {
      std::lock_guard l(mu);
      return preflight;
    };
    s.sync_overlay = [this](shell::AppHandle&, std::string_view st) {
      std::lock_guard l(mu);
      overlay_states.emplace_back(st);
    };
    s.present_lifecycle = [this](AppState&, shell::AppHandle&) {
      std::lock_guard l(mu);
      ++lifecycles;
    };
    s.record_paste_health = [this](shell::AppHandle&, AppState&, const diagnostics::PasteHealth& h) {
      std::lock_guard l(mu);
      health.push_back(h);
    };
    s.show_preview_panel = [this](shell::AppHandle&) {
      std::lock_guard l(mu);
      ++panel_shows;
    };
    s.hide_preview_panel = [this](shell::AppHandle&) {
      std::lock_guard l(mu);
      ++panel_hides;
    };
    s.show_main_section = [this](shell::AppHandle&, std::string_view section) {
      std::lock_guard l(mu);
      sections.emplace_back(section);
    };
    s.spawn = [this](std::function<void()> body) {
      std::lock_guard l(mu);
      workers.push_back(std::move(body));
    };
  }

  // Runs the queued workers (and those they queue) on the calling thread.
  int run_workers() {
    // Returns how many workers ran, including those queued along the way; a worker that kept
    // queuing another would never let it end.
    int n = 0;
    for (;;) {
      std::function<void()> w;
      {
        // The lock covers only taking the worker off the queue, because the worker itself calls
        // fakes that lock the same mutex.
        std::lock_guard l(mu);
        if (workers.empty()) return n;
        w = std::move(workers.front());
        workers.pop_front();
      }
      w();
      ++n;
    }
  }
};

// An application whose dictation is idle, consent given, with the fakes installed.
class TransformFixture {
 protected:
  TransformFixture() {
    std::filesystem::create_directories(home.data_dir());
    world.install();
    // The machine has to hear that the model is ready before dictation counts as idle.
    state->machine.lock()->handle(dictation::event::ModelState::ready());
    state->post_process.cloud_consent.set(true);
  }
  // The services are reset in the destructor body, before the world member that the lambdas point
  // into is destroyed.
  ~TransformFixture() {
    reset_services();
    store::JsonStore::reset_registry();
  }

  // Events sent to one window (or to all, "*").
  std::vector<test::EmittedEvent> events_to(const std::string& target, const std::string& name = "") {
    std::vector<test::EmittedEvent> out;
    for (auto& e : app.events())
      if (e.target == target && (name.empty() || e.event == name)) out.push_back(e);
    return out;
  }
  // Only error notices sent to all windows are collected; one sent to a single window does not
  // appear.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (auto& e : events_to("*", "overlay-error")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  // app is built from state, so it must be declared after it.
  test::TempHome home;
  FakeWorld world;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
};

}  // namespace quor::transform_run::testing
