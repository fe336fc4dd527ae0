/*
 * Gathers the IPC bundles of the features into one vector, in a fixed order. The start-up in run()
 * passes it to Ipc::create, and the resulting registry supplies the shell's invoke handler. That
 * happens after install_hooks() and before build_state(), so the functions called here cannot
 * count on that state existing. An exception thrown by one of them ends the program through
 * fatal_exit.
 */
#include "app/run.h"

#include "cloud/account/commands.h"
#include "companion/agent_companion/reply.h"
#include "diagnostics/feedback/feedback.h"
#include "diagnostics/native_smoke/native_smoke.h"
#include "dictation/flow/events.h"
#include "dictation/shortcuts/shortcuts.h"
#include "settings/history/history.h"
#include "settings/local_usage/local_usage.h"
#include "settings/preferences/commands.h"
#include "speech/model_status/status.h"
#include "text/dictionary/dictionary.h"
#include "text/snippets/snippets.h"
#include "transforms/custom_transforms/commands.h"
#include "transforms/transform_run/entry.h"
#include "ui/app_drag/app_drag.h"
#include "ui/onboarding/onboarding.h"
#include "ui/overlay/overlay.h"
#include "ui/permissions/permissions.h"
#include "ui/tray/menu.h"
#include "ui/windows/windows.h"

namespace quor::app {

// Registry order: settings, shortcuts, model_status, overlay, dictation,
// transform, custom_transforms, transform_preview, history, snippets,
// dictionary, agent_companion, agent_reply, onboarding, permissions, app_drag,
// windows, tray_menu, account, feedback, local_usage, native_smoke.
// Each feature adds its bundle at its position when it lands.
std::vector<ipc::FeatureIpc> feature_bundles() {
  std::vector<ipc::FeatureIpc> bundles;
  bundles.push_back(settings::ipc());
  bundles.push_back(shortcuts::ipc());
  bundles.push_back(model_status::ipc());
  bundles.push_back(overlay::ipc());
  bundles.push_back(dictation::ipc());
  // transform_run supplies two bundles, and custom_transforms sits between them; joining the two
  // calls would change the registry order.
  bundles.push_back(transform_run::ipc());
  bundles.push_back(custom_transforms::ipc());
  bundles.push_back(transform_run::preview_ipc());
  bundles.push_back(history::ipc());
  bundles.push_back(snippets::ipc());
  bundles.push_back(dictionary::ipc());
  // The companion and its replies are separate bundles from one namespace, the companion's first.
  bundles.push_back(agent_companion::companion_ipc());
  bundles.push_back(agent_companion::reply_ipc());
  bundles.push_back(onboarding::ipc());
  bundles.push_back(permissions::ipc());
  bundles.push_back(app_drag::ipc());
  bundles.push_back(windows::ipc());
  bundles.push_back(tray::ipc());
  bundles.push_back(account::ipc());
  bundles.push_back(feedback::ipc());
  bundles.push_back(local_usage::ipc());
  bundles.push_back(native_smoke::ipc());
  // The caller owns the vector; nothing is kept here, so another call would build every bundle
  // again.
  return bundles;
}

}  // namespace quor::app
