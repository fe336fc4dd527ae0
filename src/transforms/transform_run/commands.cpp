/*
 * Ties the names the pages call to the functions that start Transforms and act on the preview, and
 * declares the events with their payload types. Each handler is thin: it calls on, then turns the
 * outcome into JSON or an error. Accept and regenerate claim the preview action first and leave
 * the slow work to a worker, so their null answer means begun, not finished.
 */
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform_run/entry.h"
#include "transforms/transform_run/preview.h"
#include "transforms/transform_run/services.h"

namespace quor::transform_run {

using json::Json;

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("TransformHint", "/** The how-to card of a Transform that found nothing selected. */ { title: string; body: string }");
  b.type("TransformCloudConsentRequired", "/** A Transform waits for the text-cloud consent card. */ null");
  b.command<>("transform_selection", {}, "boolean", [](ipc::Call& c) -> Result<Json> {
    auto state = c.state();
    // The Role is resolved at the moment of the call. A refused start answers false, not an error.
    return Json(transform_selection_with_role(c.app(), transform::resolve_sticky_transform_role(*state)));
  });
  b.command<>("allow_transform_cloud_consent", {}, "boolean", [](ipc::Call& c) -> Result<Json> {
    auto started = allow_cloud_consent_and_retry(c.app());
    // An error means that nothing was waiting or the consent could not be saved; false means that
    // the consent was stored but no run started.
    if (!started) return err(started.error());
    return Json(started.value());
  });
  b.command<>("dismiss_transform_cloud_consent", {}, "null", [](ipc::Call& c) -> Result<Json> {
    dismiss_cloud_consent(*c.state());
    return Json();
  });
  b.command<>("open_transform_settings", {}, "null", [](ipc::Call& c) -> Result<Json> {
    services().show_main_section(c.app(), "transforms");
    return Json();
  });
  b.command<std::string>("set_overlay_transform_role", {"role"}, "string",
                         [](ipc::Call& c, std::string role) -> Result<Json> {
                           auto stored = set_overlay_transform_role(c.app(), role);
                           if (!stored) return err(stored.error());
                           return Json(std::move(stored.value()));
                         });
  b.event("overlay-transform-consent-required", "TransformCloudConsentRequired");
  b.event("overlay-transform-hint", "TransformHint");
  return b.build();
}

ipc::FeatureIpc preview_ipc() {
  ipc::BundleBuilder b;
  b.type("PreviewContentPayload",
         "/** The result waiting in the preview panel; role_value is a built-in Role's wire name or \"custom\". */ "
         "{ original_text: string; result_text: string; role_value: string; role_label: string }");
  b.type("TransformPreviewBusy", "/** Accept, Regenerate or Copy is working. */ boolean");
  b.type("TransformPreviewError", "/** Why Accept or Regenerate failed; the shown result stays. */ string");
  b.command<>("get_transform_preview", {}, "PreviewContentPayload | null",
              [](ipc::Call& c) -> Result<json::OrderedJson> {
                auto state = c.state();
                // Held until the payload is built, so a worker cannot change the preview halfway
                // through. With no preview the page gets JSON null.
                auto g = state->transform.pending_preview.lock();
                if (!g->has_value()) return json::OrderedJson();
                return content_payload(**g);
              });
  b.command<>("accept_transform_preview", {}, "null", [](ipc::Call& c) -> Result<Json> {
    // Claimed here, not in the worker, so that a refusal reaches the page as this command's error.
    // The worker is told true and releases the claim when it ends; with false it would try to
    // claim again and give up, leaving this claim held.
    QUOR_TRY(claim_pending_action(*c.state()));
    // The worker may outlast this handler, so it captures the handle's address and not the Call.
    shell::AppHandle* app = &c.app();
    spawn_worker([app] { run_accept(*app, true); });
    return Json();
  });
  b.command<>("discard_transform_preview", {}, "null", [](ipc::Call& c) -> Result<Json> {
    // Only this command looks at the flag; discard_pending does not, so a discard from the hotkey
    // goes through even while an action works.
    if (c.state()->transform.preview_action_running.load()) return err(kPreviewActionRunning);
    discard_pending(c.app());
    return Json();
  });
  b.command<>("copy_transform_preview", {}, "null", [](ipc::Call& c) -> Result<Json> {
    // Makes and releases its own claim, so none may be taken here.
    QUOR_TRY(copy_pending(c.app()));
    return Json();
  });
  b.command<>("regenerate_transform_preview", {}, "null", [](ipc::Call& c) -> Result<Json> {
    QUOR_TRY(claim_pending_action(*c.state()));
    shell::AppHandle* app = &c.app();
    spawn_worker([app] { run_regenerate(*app, true); });
    return Json();
  });
  b.event("transform-preview", "PreviewContentPayload");
  b.event("transform-preview-busy", "TransformPreviewBusy");
  b.event("transform-preview-error", "TransformPreviewError");
  return b.build();
}

}  // namespace quor::transform_run
