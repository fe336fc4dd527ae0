/*
 * Decides whether a Transform may start and hands an admitted one to a worker. The hotkey hooks
 * and the page commands meet in transform_selection_with_role, which takes the run slot, then
 * checks for a running dictation and for cloud consent. A Role that waited for consent goes
 * through the same checks again once it is given. The choice of the sticky Role is also saved
 * here, to the settings first and then to memory.
 */
#include "transforms/transform_run/entry.h"

#include <spdlog/spdlog.h>

#include <variant>

#include "core/app_state.h"
#include "core/util/utf8.h"
#include "dictation/flow/machine.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/store.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform_run/preview.h"
#include "transforms/transform_run/run.h"
#include "transforms/transform_run/services.h"

namespace quor::transform_run {

using transform::TransformRole;

namespace {

bool dictation_idle(AppState& state) {
  auto machine = state.machine.lock();
  return std::holds_alternative<dictation::phase::Idle>(machine->phase());
}

}  // namespace

bool transform_selection_with_role(shell::AppHandle& app, TransformRole role) {
  auto state = app.state();
  auto& t = state->transform;
  // The slot is taken before the other checks, so two starts at once cannot both pass them. Each
  // refusal below must call end(), or later starts would be told that a Transform is already
  // running.
  if (!t.try_begin()) {
    emit_overlay_notice(app, kAlreadyRunning);
    return false;
  }
  if (!dictation_idle(*state)) {
    t.end();
    emit_overlay_notice(app, kFinishDictation);
    return false;
  }
  if (!transform_cloud_consent_granted(*state)) {
    t.end();
    request_transform_cloud_consent(app, *state, std::move(role));
    return false;
  }
  // A start supersedes a request that was waiting for consent.
  t.pending_consent_role.set(std::nullopt);
  // The hotkey loop, parked without a time-out, keeps the Transform's
  // shortcuts from the focused application while it runs.
  if (state->hotkey.key_monitor) state->hotkey.key_monitor->unpark();
  // The slot is still held when the worker starts. `app` is captured by reference and must outlive
  // the worker; the lambda is mutable so that it can move the Role out.
  spawn_worker([&app, role = std::move(role)]() mutable { run_transform(app, std::move(role)); });
  return true;
}

bool transform_selection_for_custom(shell::AppHandle& app, const std::string& id) {
  auto record = transform::find_custom_transform(*app.state(), id);
  if (!record) {
    emit_overlay_notice(app, kTransformGone);
    return false;
  }
  return transform_selection_with_role(app, TransformRole::custom(std::move(*record)));
}

Result<bool> allow_cloud_consent_and_retry(shell::AppHandle& app) {
  auto state = app.state();
  std::optional<TransformRole> role;
  {
    // Held across the save, so the waiting Role cannot be swapped meanwhile. If the save fails,
    // the early return comes before reset() and the Role stays parked for another try. The block
    // must close before the start below, which sets pending_consent_role itself.
    auto parked = state->transform.pending_consent_role.lock();
    if (!parked->has_value()) return err(kNothingParked);
    role = **parked;
    {
      auto save = state->settings.save_lock.lock();
      QUOR_TRY(settings::persist_settings(app, {{"transcript_post_process.cloud_consent", json::Json(true)}}));
      // Set only after the save succeeded, so memory does not claim a consent that the settings
      // lack.
      state->post_process.cloud_consent.set(true);
    }
    parked->reset();
  }
  (void)settings::publish_settings_updated(app);
  // The parked Role is already cleared: if a dictation or another run refuses this start, it is
  // not parked again.
  return transform_selection_with_role(app, std::move(*role));
}

void dismiss_cloud_consent(AppState& state) { state.transform.pending_consent_role.set(std::nullopt); }

Result<std::string> set_overlay_transform_role(shell::AppHandle& app, const std::string& role) {
  const std::string_view trimmed = utf8::trim(role);
  // At least one character must follow the prefix: "custom:" has 7 and is refused, "custom:a" has
  // 8 and passes. The trimmed text serves this test only; built-in names must match untrimmed, so
  // " refine" is refused.
  const bool custom = trimmed.size() > 7 && trimmed.substr(0, 7) == "custom:";
  if (!custom && role != "refine" && role != "autofix" && role != "prompt_engineer" && role != "sales_email_same")
    return errf("Unknown transform profile: {}", role);
  auto state = app.state();
  std::string stored;
  {
    auto shortcut_guard = state->hotkey.shortcut_config.lock();
    auto selection = settings::settings_cloud_role_selection(*state, role);
    // A failed save returns here, before either value in memory has changed.
    QUOR_TRY(settings::persist_settings(app, {{"transcript_post_process.cloud_role", json::Json(selection.store_value)}}));
    state->post_process.cloud_role.set(selection.builtin);
    state->post_process.cloud_custom_transform_id.set(selection.custom_id);
    stored = std::move(selection.store_value);
  }
  (void)settings::publish_settings_updated(app);
  return stored;
}

void install_hotkey_hooks() {
  auto& hooks = hotkey::polling_hooks();
  // The Role is resolved when the hotkey fires, not when the hook is installed, so a newly chosen
  // one holds from the next press.
  hooks.transform_with_sticky_role = [](shell::AppHandle& app, AppState& state) {
    (void)transform_selection_with_role(app, transform::resolve_sticky_transform_role(state));
  };
  hooks.transform_custom = [](shell::AppHandle& app, const std::string& id) {
    (void)transform_selection_for_custom(app, id);
  };
  hooks.accept_preview = [](shell::AppHandle& app) { accept(app); };
  hooks.discard_preview = [](shell::AppHandle& app) { discard_pending(app); };
}

}  // namespace quor::transform_run
