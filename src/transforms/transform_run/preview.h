#pragma once
// The preview panel's core: the one result waiting for review, its
// generation counter, and the accept, regenerate, copy and discard workers.
// Events go to the "transform-preview" window only.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::transform_run {

inline constexpr const char* kPreviewWindow = "transform-preview";
inline constexpr const char* kPreviewActionRunning = "A preview action is already running.";
inline constexpr const char* kNoPreviewPending = "No preview is pending.";
inline constexpr const char* kTargetGone = "Paste target is no longer available — use Copy instead";

// {original_text, result_text, role_value, role_label}, in this order.
json::OrderedJson content_payload(const transform::PendingPreview& preview);

// Stores the preview in place of any older one and shows the panel; without
// a panel window the preview is dropped again.
void present(shell::AppHandle& app, AppState& state, transform::PendingPreview preview);
// Drops the pending preview and hides the panel; nothing when none is pending.
void discard_pending(shell::AppHandle& app);
// The hotkey's accept: claims the action itself, on a worker.
void accept(shell::AppHandle& app);

// A copy of the pending preview and the generation it belongs to.
std::pair<std::optional<transform::PendingPreview>, std::uint64_t> snapshot_pending(AppState& state);
// Sets the preview-action flag for the caller while a preview is pending.
Result<void> claim_pending_action(AppState& state);
void run_accept(shell::AppHandle& app, bool claimed);
void run_regenerate(shell::AppHandle& app, bool claimed);
// Writes the result to the clipboard for good; the preview stays pending.
Result<void> copy_pending(shell::AppHandle& app);

void hide(shell::AppHandle& app);
void emit_busy(shell::AppHandle& app, bool busy);
void emit_error(shell::AppHandle& app, const std::string& text);

}  // namespace quor::transform_run
