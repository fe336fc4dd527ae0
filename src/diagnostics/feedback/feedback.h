#pragma once
// What a user can share from diagnostics: the bundle (the snapshot as pretty
// JSON, for the clipboard) and feedback sent to the service with an optional
// snapshot. Neither carries transcript text, audio or clipboard contents.
#include <optional>
#include <string>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "diagnostics/feedback/snapshot.h"

namespace quor::feedback {

inline constexpr const char* kContractVersion = "2026-08-02.realtime-r2";

// The snapshot, two-space indented, no trailing newline.
std::string bundle_json(shell::AppHandle& app, AppState& state);

// The request body: members sorted by name at every depth.
json::Json feedback_body(const std::string& feedback, const std::optional<std::string>& category,
                         const std::optional<DiagnosticsSnapshot>& diagnostics);

// Blocking: sends the feedback on the calling thread (10 s for the whole
// authorised call); the error is the user message of the failure.
Result<void> submit_feedback(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& feedback,
                             const std::optional<std::string>& category, bool include_diagnostics);

// "get_diagnostics", "copy_diagnostics_bundle", "submit_feedback" and the
// event "diagnostics-updated".
ipc::FeatureIpc ipc();

}  // namespace quor::feedback
