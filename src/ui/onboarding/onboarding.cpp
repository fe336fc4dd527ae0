/*
 * Backs the first-run guide with two commands, one that reads its state and one that finishes it.
 * Completion checks the permissions, saves the flag in the settings store, and only then restarts
 * the program or switches windows. Any failure up to the save returns an error with the windows
 * untouched, so the guide stays open and the page can try again.
 */
#include "ui/onboarding/onboarding.h"

#include "core/store/kv_store.h"
#include "settings/preferences/store.h"
#include "ui/permissions/permissions.h"
#include "ui/windows/windows.h"

namespace quor::onboarding {

json::OrderedJson onboarding_context(shell::AppHandle& app) {
  json::OrderedJson o = json::OrderedJson::object();
  o["completed"] = windows::is_onboarding_completed(app);
  o["permissions"] = permissions::to_json(permissions::check_permissions());
  // Without a probe result the page is told false.
  auto probe = permissions::probe();
  o["desktopAsks"] = probe && probe->desktop_asks();
  return o;
}

Result<void> complete_onboarding(shell::AppHandle& app, bool restart) {
  // Permissions are checked afresh here, since those the page got with its context may have
  // changed by now.
  if (!permissions::check_permissions().all_granted()) return err("Required permissions are not granted yet.");
  auto store = store::JsonStore::open(settings::kSettingsFile);
  if (!store) return errf("Failed to open settings store: {}", store.error());
  settings::ensure_schema_version(**store);
  (*store)->set("onboarding.completed", true);
  // The flag has to be on disk before the restart, because the new process knows only what was
  // saved.
  if (auto saved = (*store)->save(); !saved) return errf("Failed to save onboarding state: {}", saved.error());
  if (restart) {
    // Accessibility and key observation reach a process only when it starts.
    app.restart();
    // Leaves the window changes below to the path without a restart.
    return ok();
  }
  windows::restore_onboarding_window_level(app);
  // The guide's window may be gone already; a failed hide is ignored, as completion is saved by
  // then.
  if (app.has_window("onboarding")) (void)app.window_command("onboarding", "hide", json::Json::object());
  windows::show_main_section_for(app, "home", false);
  return ok();
}

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("OnboardingContext",
         "{ completed: boolean; permissions: PermissionStatus; /** The desktop's own dialogs ask for keyboard "
         "control and the shortcuts (its portals): other step texts, and no restart after granting. */ "
         "desktopAsks: boolean }");
  b.command<>("get_onboarding_context", {}, "OnboardingContext",
              [](ipc::Call& c) -> Result<json::OrderedJson> { return onboarding_context(c.app()); });
  b.command<std::optional<bool>>("complete_onboarding", {"restart"}, "null",
                                 [](ipc::Call& c, std::optional<bool> restart) -> Result<json::Json> {
                                   // A page that leaves out "restart" gets the hand-over to the
                                   // main window.
                                   if (auto r = complete_onboarding(c.app(), restart.value_or(false)); !r)
                                     return err(r.error());
                                   return ipc::null();
                                 });
  return b.build();
}

}  // namespace quor::onboarding
