#pragma once
// The first-run guide's commands: its context (completed flag and the
// permissions) and its completion, which stores "onboarding.completed" and
// either hands over to the main window or restarts the application.
#include <optional>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor::onboarding {

// {"completed": bool, "permissions": PermissionStatus}
json::OrderedJson onboarding_context(shell::AppHandle& app);

// Refuses while a permission is missing ("Required permissions are not
// granted yet."), then stores the flag; restart re-executes the program.
Result<void> complete_onboarding(shell::AppHandle& app, bool restart);

// The onboarding bundle: "get_onboarding_context", "complete_onboarding".
ipc::FeatureIpc ipc();

}  // namespace quor::onboarding
