#include "app/run.h"

#include "account/commands.h"
#include "agent_companion/reply.h"
#include "app_drag/app_drag.h"
#include "custom_transforms/commands.h"
#include "dictation/events.h"
#include "dictionary/dictionary.h"
#include "feedback/feedback.h"
#include "history/history.h"
#include "local_usage/local_usage.h"
#include "model_status/status.h"
#include "native_smoke/native_smoke.h"
#include "onboarding/onboarding.h"
#include "overlay/overlay.h"
#include "permissions/permissions.h"
#include "settings/commands.h"
#include "shortcuts/shortcuts.h"
#include "snippets/snippets.h"
#include "transform_run/entry.h"
#include "tray/menu.h"
#include "windows/windows.h"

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
  bundles.push_back(transform_run::ipc());
  bundles.push_back(custom_transforms::ipc());
  bundles.push_back(transform_run::preview_ipc());
  bundles.push_back(history::ipc());
  bundles.push_back(snippets::ipc());
  bundles.push_back(dictionary::ipc());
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
  return bundles;
}

}  // namespace quor::app
