/*
 * Runs the start-up steps one after another on the caller's thread and skips entries that are
 * empty. An error from brand, register_deep_links or tray_install returns at once, so the steps
 * after it do not run, while a thread that cannot be started ends the process through fatal_exit.
 * Onboarding and permissions are read early, and their values decide near the end whether the
 * microphone warm-up gets a thread. The key monitor's thread reports back through a small channel;
 * a missing or failed report is logged and start-up goes on.
 */
#include "app/setup.h"

#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "speech/audio/audio_state.h"

namespace quor::app {

namespace {

// One-shot channel of step 17. The sender closes it when its last holder
// lets go, so an ended monitor thread without a report is seen at once.
struct ReportChannel {
  // Guards report and closed; the sender and the waiting hook both change them under it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> report;
  bool closed = false;
};

class ReportSender final : public StartReport {
 public:
  explicit ReportSender(std::shared_ptr<ReportChannel> ch) : ch_(std::move(ch)) {}
  // Runs after a normal send as well; the report is then already stored, and closing only makes a
  // later send a no-op.
  ~ReportSender() override {
    std::lock_guard lk(ch_->mu);
    ch_->closed = true;
    ch_->cv.notify_all();
  }
  void send(Result<void> report) override {
    std::lock_guard lk(ch_->mu);
    // The first report wins. One sent after the hook has stopped waiting is dropped, because the
    // hook sets closed itself.
    if (ch_->report || ch_->closed) return;
    ch_->report = std::move(report);
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<ReportChannel> ch_;
};

// Nothing joins the detached thread, so fn must own what it uses or refer to things that outlive
// it. Only std::system_error becomes false; a start_thread entry replaces the whole mechanism.
bool start(const SetupSteps& steps, const char* name, std::function<void()> fn) {
  if (steps.start_thread) return steps.start_thread(name, std::move(fn));
  try {
    spawn_named(name, std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Result<void> run_setup(const SetupSteps& s, shell::AppHandle& app, std::shared_ptr<AppState> state) {
  // 1-3
  if (s.brand)
    if (auto r = s.brand(app); !r) return r;
  if (s.emit_startup_marker) s.emit_startup_marker(app);
  if (s.load_settings) s.load_settings(app, state);
  if (s.install_text_insertion) s.install_text_insertion(app);

  if (s.announce_permission_changes) s.announce_permission_changes(app);
  // 4, 5: the values of this moment decide the warm-up.
  bool onboarding_completed = s.is_onboarding_completed && s.is_onboarding_completed(app);
  // Without a check entry, a default-constructed status feeds both the warm-up decision and the
  // state marker.
  permissions::PermissionStatus status = s.check_permissions ? s.check_permissions() : permissions::PermissionStatus{};
  bool warm_up_wanted = onboarding_completed && status.all_granted();

  // 6-8
  if (s.show_window) s.show_window(app, "main", false);
  if (s.register_deep_links)
    if (auto r = s.register_deep_links(app, state); !r) return r;
  if (s.account_initialize) s.account_initialize(app, state);

  // 9-12
  if (s.adopt_all_spaces_panels) s.adopt_all_spaces_panels(app);
  if (s.overlay_start) s.overlay_start(app);
  std::string tooltip;
  if (s.tray_install) {
    auto r = s.tray_install(app, state);
    // The error is wrapped again because the step's result holds a string while this function's
    // result holds nothing.
    if (!r) return err(r.error());
    tooltip = std::move(r.value());
  }
  if (s.emit_native_state_marker) s.emit_native_state_marker(app, status, tooltip);

  // 13: both locks are always taken, in this order.
  bool cloud_chosen = false;
  {
    // Cloud counts only together with consent: with Cloud selected and consent false, cloud_chosen
    // stays false and the local model is loaded. The block releases both locks before the next
    // steps run.
    auto source = state->dictation.transcription_source.lock();
    auto consent = state->dictation.cloud_audio_consent.lock();
    cloud_chosen = *source == TranscriptionSource::Cloud && *consent;
  }

  // 14, 15
  if (s.model_residency_start) s.model_residency_start(state);
  if (!cloud_chosen) {
    std::string model_id = state->model.selected_model.get();
    if (s.spawn_model_load) s.spawn_model_load(state, app, std::move(model_id));
  } else if (s.skip_local_model_load) {
    s.skip_local_model_load(state, app);
  }

  // 16
  if (state->audio && s.install_audio_callbacks) s.install_audio_callbacks(app, state);

  // 17: wait at most the report time for the strict monitor.
  {
    auto channel = std::make_shared<ReportChannel>();
    auto sender = std::make_shared<ReportSender>(channel);
    auto body = s.run_strict_key_monitor;
    // The lambda is mutable so that it can move the sender out of its own closure. The sender is
    // then let go when the body returns, not when the thread function object is destroyed. A
    // shared_ptr also keeps the closure copyable, which std::function requires.
    bool started = start(s, "quor-hotkey-monitor", [body, state, sender]() mutable {
      auto held = std::move(sender);
      if (body) body(state, held);
    });
    // The closure has its own copy. If this one stayed, the channel could not close while the hook
    // waits, and a monitor thread that ended without a report would cost the full wait.
    sender.reset();
    if (!started) fatal_exit("failed to spawn hotkey monitor thread");
    std::unique_lock lk(channel->mu);
    // The predicate is tested before sleeping, so a report that came in before this line is not
    // missed. With the default setting the wait ends after 2000 ms at the latest.
    channel->cv.wait_for(lk, s.monitor_report_wait, [&] { return channel->report || channel->closed; });
    if (channel->report && !channel->report->ok())
      spdlog::warn("[hotkey-monitor] strict monitor unavailable: {}", channel->report->error());
    else if (!channel->report)
      spdlog::warn("[hotkey-monitor] strict monitor init timed out; using fallback");
    // A late report finds the channel closed and is lost.
    channel->closed = true;
  }

  // 18, 19
  {
    // The thread keeps a plain pointer, so the handle must outlive the polling loop.
    shell::AppHandle* handle = &app;
    auto loop = s.hotkey_polling_loop;
    if (!start(s, "quor-hotkey", [handle, loop] {
          if (loop) loop(*handle);
        }))
      fatal_exit("failed to spawn hotkey thread");
  }
  // The warm-up is optional, but once it is wanted, failing to start its thread is as fatal as for
  // the hotkey threads.
  if (warm_up_wanted) {
    shell::AppHandle* handle = &app;
    auto warm = s.warm_up_audio;
    if (!start(s, "", [handle, warm] {
          if (warm) warm(*handle);
        }))
      fatal_exit("failed to spawn thread");
  }
  spdlog::info("[setup] start-up complete");
  return ok();
}

}  // namespace quor::app
