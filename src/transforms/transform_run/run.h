#pragma once
// One Transform run from start to end: the selection of another application
// is copied, rewritten by a cloud Role, and pasted back over the selection
// after a check, or handed to the preview panel. The selected and the
// rewritten text reach no log line and no event but the panel's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::transform_run {

inline constexpr std::size_t kSelectionLimit = 10000;  // Unicode scalar values

// A run that completed; only the fact of success is acted on.
struct TransformOutcome {
  std::string_view role_value;
  std::string_view size_bucket;
  std::uint64_t elapsed_ms = 0;
  std::string request_id;
  bool previewed = false;
};

// "refine", "autofix", "prompt_engineer", "sales_email_same", or "custom".
std::string_view role_value(const transform::TransformRole& role);
// "1-500", "501-2000", "2001-5000", "5001-10000" for 1..10,000 characters.
std::string_view size_bucket(std::size_t characters);

// Runs one Transform to its end on the calling thread. The caller has set
// TransformState's running flag for it; the run clears it exactly once,
// before anything is reported.
void run_transform(shell::AppHandle& app, transform::TransformRole role);

bool transform_cloud_consent_granted(AppState& state);
// Parks the Role (replacing one parked earlier) and asks the overlay for consent.
void request_transform_cloud_consent(shell::AppHandle& app, AppState& state, transform::TransformRole role);
// The overlay's notice: "overlay-error" with the text, after the overlay
// syncs the run asked for.
void emit_overlay_notice(shell::AppHandle& app, std::string_view text);
// The how-to card shown when a Transform found nothing selected.
void emit_transform_hint(shell::AppHandle& app, AppState& state, const transform::TransformRole& role);

}  // namespace quor::transform_run
