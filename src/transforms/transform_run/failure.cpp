/*
 * Turns failure codes into the user's texts and carries out the checked paste. verify_and_paste
 * goes through focus, a fresh capture of the selection, comparison and paste, and stops at the
 * first step that fails. The code() of its error is one of the table's codes, so it can be passed
 * on to build a TransformFailure with the matching text.
 */
#include "transforms/transform_run/failure.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "core/app_state.h"
#include "diagnostics/health/paste_health.h"
#include "dictation/flow/synthetic_input.h"
#include "transforms/transform_run/services.h"

namespace quor::transform_run {

std::string_view transform_failure_message(std::string_view code) {
  // Several codes may share one text, as "network_error" and "service_unavailable" do, so a code
  // cannot be told from its message. The texts are literals, so the returned view stays valid.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"timeout", "Transform timed out"},
      {"rate_limited", "Too many cloud requests right now"},
      {"paste_failed", "Couldn't paste transformed text"},
      {"auth_required", "Sign in to use Transform"},
      {"network_error", "Cloud service is unavailable"},
      {"focus_changed", "Transform cancelled because focus changed"},
      {"invalid_request", "Selection can't be transformed"},
      {"consent_required", "Allow cloud processing to use Transform"},
      {"selection_changed", "Transform cancelled because the selection changed"},
      {"malformed_response", "Cloud response was invalid"},
      {"service_unavailable", "Cloud service is unavailable"},
      {"unsupported_language", "Transform supports English, Czech, and Russian"},
      {"provider_unavailable", "Cloud service is unavailable"},
      {"selection_capture_failed", "Couldn't re-check the selection before pasting"},
  };
  for (const auto& [c, m] : kTable)
    if (c == code) return m;
  return "Transform failed";
}

TransformFailure TransformFailure::make(std::string code, std::string message,
                                        std::chrono::steady_clock::time_point start) {
  TransformFailure f;
  f.code = std::move(code);
  f.message = std::move(message);
  // Whole milliseconds, cut off and not rounded: 1.9 ms gives 1. The steady clock does not run
  // backwards, so a start taken earlier cannot give a negative value, which the cast would turn
  // into a huge one.
  f.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return f;
}

TransformFailure TransformFailure::with_context(std::string code, std::optional<std::string_view> role_value,
                                                std::optional<std::string_view> size_bucket,
                                                std::uint64_t elapsed_ms, std::optional<std::string> context) {
  TransformFailure f;
  // Looked up before the next line moves `code` away; in the other order the lookup would read a
  // moved-from string.
  f.message = std::string(transform_failure_message(code));
  f.code = std::move(code);
  // This and the size bucket are stored as views, not copies: the text behind them must outlive
  // the failure.
  f.role_value = role_value;
  f.size_bucket = size_bucket;
  f.elapsed_ms = elapsed_ms;
  f.context = std::move(context);
  return f;
}

std::string_view VerifyPasteError::code() const {
  switch (kind) {
    case Kind::FocusChanged: return "focus_changed";
    case Kind::SelectionChanged: return "selection_changed";
    case Kind::SelectionRecheckFailed: return "selection_capture_failed";
    case Kind::PasteFailed: return "paste_failed";
  }
  // Reached only if `kind` holds a value outside the enum.
  return "paste_failed";
}

std::optional<VerifyPasteError> verify_and_paste(shell::AppHandle& app, AppState& state, std::int32_t target_pid,
                                                 const std::string& sent, const std::string& text) {
  Services& s = services();
  // The guard keeps the dictation hotkey from reading our own copy and paste
  // chords, and keeps any other injection from landing between them.
  dictation::SyntheticInput guard = dictation::begin_synthetic_input(state);
  // A pid below 1 counts as lost focus without asking for the frontmost application; the default
  // target_pid of a PendingPreview, -1, ends here.
  if (target_pid < 1 || s.frontmost_pid() != target_pid) return VerifyPasteError{VerifyPasteError::Kind::FocusChanged, {}};
  auto recaptured = s.capture_selection(state);
  // A failed capture is kept apart from a changed selection, because here it is unknown whether
  // the text is still the same.
  if (!recaptured) {
    spdlog::warn("[transform] selection revalidation failed error={}", recaptured.error());
    return VerifyPasteError{VerifyPasteError::Kind::SelectionRecheckFailed, {}};
  }
  // Nothing is normalised: if "abc" was sent and the capture now gives "abc" with a line break,
  // the paste is refused.
  if (recaptured.value() != sent) return VerifyPasteError{VerifyPasteError::Kind::SelectionChanged, {}};
  auto pasted = s.paste_text(text, target_pid);
  if (!pasted) {
    spdlog::warn("[transform] paste failed error={}", pasted.error());
    // The health record gets the reason code; the paste's own error text goes to the caller. The
    // returns above leave the record alone, since they tell nothing about whether pasting works.
    s.record_paste_health(app, state,
                          diagnostics::PasteHealth::failed(
                              std::string(diagnostics::paste_failure_reason_code(pasted.error()))));
    return VerifyPasteError{VerifyPasteError::Kind::PasteFailed, pasted.error()};
  }
  s.record_paste_health(app, state, diagnostics::PasteHealth::ok(std::nullopt));
  return std::nullopt;
}

}  // namespace quor::transform_run
