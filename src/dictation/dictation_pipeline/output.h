#pragma once
// Output insertion: the final text of a whole dictation reaches its target,
// pasted into the application through the clipboard or handed to the
// agent-reply panel. Every outcome is reported through the overlay, the
// paste-health record and the log; nothing is answered.
#include <functional>
#include <string>

#include "diagnostics/health/paste_health.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::dictation_pipeline {

// Runs on the finisher thread; blocks for the paste (at least 220 ms).
// Uses the paste platform installed at start-up (paste::install_platform).
void insert_output_text(shell::AppHandle& app, AppState& state, const std::string& text,
                        const InsertionTarget& target);

// What output insertion asks of neighbouring subsystems. Each entry has a
// default that does what the subsystem's entry point is specified to do, so
// insertion works before the subsystem lands; the subsystem installs its own
// at start-up.
struct OutputHooks {
  // Overlay: back to idle, then the message on the overlay.
  std::function<void(shell::AppHandle&, const std::string& message)> emit_overlay_error;
  // Diagnostics: keep the record as the latest and announce it.
  std::function<void(shell::AppHandle&, AppState&, const diagnostics::PasteHealth&)> record_paste_health;
  // Agent companion: the text to the reply panel; false when the panel's
  // window is gone (the text then goes to the clipboard instead).
  std::function<bool(shell::AppHandle&, const std::string& text)> emit_agent_dictation_text;
};

OutputHooks& output_hooks();
// Back to the defaults (tests).
void reset_output_hooks();

// The overlay notices of a paste that did not happen.
inline constexpr const char* kCopiedToClipboardNotice = "Could not paste text; copied to clipboard";
inline constexpr const char* kPasteFailedNotice = "Could not paste text into the target app";

}  // namespace quor::dictation_pipeline
