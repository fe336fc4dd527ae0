#pragma once
// The agent-reply panel's core: showing it for the session that waits,
// moving on after every answer, the answering commands, and dictated text
// handed to the focused reply composer. Also the companion's availability
// commands, which in this build answer "not available".
#include <memory>
#include <string>

#include "companion/agent_companion/install.h"
#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::agent_companion {

inline constexpr const char* kPanelLabel = "agent-reply";

void show(shell::AppHandle& app, const json::OrderedJson& payload);
void hide(shell::AppHandle& app);
void show_next_agent_reply_or_hide(shell::AppHandle& app, AppState& state);
// False when the panel is not on screen (the caller then keeps the text).
bool emit_dictation_text(shell::AppHandle& app, const std::string& text);

// Bundles "agent_companion" and "agent_reply".
ipc::FeatureIpc companion_ipc();
ipc::FeatureIpc reply_ipc();

}  // namespace quor::agent_companion
