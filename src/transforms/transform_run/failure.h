#pragma once
// How a Transform that did not complete is described, the texts the user
// gets for it, and the one checked road by which a Transform result replaces
// the selection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::transform_run {

// The text shown for a failure code (exact match of the whole code; any
// other code reads "Transform failed").
std::string_view transform_failure_message(std::string_view code);

// A run that did not complete. The summary fields describe the run, never
// its text, and reach no page or warning line.
struct TransformFailure {
  std::optional<std::string_view> role_value;
  std::optional<std::string_view> size_bucket;
  std::uint64_t elapsed_ms = 0;
  std::string message;
  std::optional<std::string> context;  // the cloud call's request id
  std::string code;

  // The caller's message; no Role value, size bucket or context.
  static TransformFailure make(std::string code, std::string message, std::chrono::steady_clock::time_point start);
  // The message of the code's table row.
  static TransformFailure with_context(std::string code, std::optional<std::string_view> role_value,
                                       std::optional<std::string_view> size_bucket, std::uint64_t elapsed_ms,
                                       std::optional<std::string> context);
};

// Why verify_and_paste did not paste.
struct VerifyPasteError {
  enum class Kind { FocusChanged, SelectionChanged, SelectionRecheckFailed, PasteFailed };
  Kind kind;
  std::string paste_error;  // PasteFailed only: the paste's own text

  // "focus_changed", "selection_changed", "selection_capture_failed", "paste_failed".
  std::string_view code() const;
};

// Pastes `text` over the selection only while the target is still frontmost
// and its selection is still byte for byte the text that was sent. Holds the
// synthetic-input guard throughout; records paste health for the paste
// attempt only.
std::optional<VerifyPasteError> verify_and_paste(shell::AppHandle& app, AppState& state, std::int32_t target_pid,
                                                 const std::string& sent, const std::string& text);

}  // namespace quor::transform_run
