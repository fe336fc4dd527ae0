/*
 * Delivers the finished text to its target and reports how that went. insert_output_text sends it
 * either to the agent reply panel or through the installed paste platform; when delivery fails,
 * both routes meet in fall_back_to_clipboard, which shows one overlay notice. Neighbouring
 * subsystems are reached through a shared set of replaceable hooks. Only the paste route writes a
 * paste-health record.
 */
#include "dictation/dictation_pipeline/output.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "companion/agent_companion/reply.h"
#include "core/app_state.h"
#include "diagnostics/health/diagnostics.h"
#include "dictation/flow/synthetic_input.h"
#include "dictation/paste/internal.h"
#include "dictation/paste/paste.h"

namespace quor::dictation_pipeline {

namespace {

// Without an overlay window the message is dropped, and a failed emit is ignored.
void default_emit_overlay_error(shell::AppHandle& app, const std::string& message) {
  if (app.has_window("overlay")) (void)app.emit_to("overlay", "overlay-error", json::Json(message));
}

OutputHooks defaults() {
  return OutputHooks{default_emit_overlay_error, diagnostics::record_paste_health, agent_companion::emit_dictation_text};
}

std::uint64_t elapsed_ms(Clock& clock, Clock::TimePoint since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  // Clamped before the cast: a difference of -5 would otherwise become a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
}

bool hotkey_has_command_key(AppState& state) {
  // The keys are a reference reached through binding, so binding has to stay alive until the
  // search is done.
  auto binding = state.hotkey.dictation.lock("hotkey binding lock poisoned");
  const auto& keys = binding->keys();
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k == "MetaLeft" || k == "MetaRight"; });
}

// The overlay notice after a paste that did not happen: the text goes to the
// clipboard when its generation still is the one given.
void fall_back_to_clipboard(shell::AppHandle& app, const paste::Platform* platform, const std::string& text,
                            std::optional<std::int64_t> generation) {
  OutputHooks& hooks = output_hooks();
  // Without a known generation the clipboard is left alone, since a newer copy by the user could
  // not be told apart.
  if (generation && platform && platform->pasteboard) {
    auto copied = paste::copy_text_if_generation(*platform->pasteboard, text, *generation);
    if (copied) {
      hooks.emit_overlay_error(app, kCopiedToClipboardNotice);
      return;
    }
    // A refused copy falls through to the plain failure notice, so the user is never told of a
    // copy that did not happen.
    spdlog::warn("[paste] clipboard fallback skipped: {}", copied.error());
  }
  hooks.emit_overlay_error(app, kPasteFailedNotice);
}

}  // namespace

OutputHooks& output_hooks() {
  // Built on first use and returned by reference, so a hook assigned through it applies to later
  // insertions too.
  static OutputHooks h = defaults();
  return h;
}

void reset_output_hooks() { output_hooks() = defaults(); }

void insert_output_text(shell::AppHandle& app, AppState& state, const std::string& text,
                        const InsertionTarget& target) {
  // Pasting nothing would replace the user's selection in the target with
  // nothing; there is nothing to lose by not pasting.
  if (text.empty()) {
    spdlog::warn("[paste] nothing to insert: the text is empty");
    return;
  }
  // Read before synthetic input begins, so the binding's lock is already released by then.
  const bool command_key = hotkey_has_command_key(state);
  // Held until the function returns, so it spans the paste and the clipboard fallback on every
  // path.
  dictation::SyntheticInput guard = dictation::begin_synthetic_input(state);
  guard.set_wait_for_release(command_key);
  OutputHooks& hooks = output_hooks();
  // The shared pointer keeps this platform alive for the whole call.
  const std::shared_ptr<const paste::Platform> platform = paste::installed_platform();

  if (target.is_agent()) {
    if (hooks.emit_agent_dictation_text(app, text)) return;
    // The panel closed while the user spoke: the text is not dropped.
    spdlog::warn("[paste] agent reply panel is gone; text goes to the clipboard");
    std::optional<std::int64_t> generation;
    // No paste was tried, so there is no generation from a failure; the current one is taken
    // instead.
    if (platform && platform->pasteboard) generation = paste::detail::recovery_at_current_generation(*platform->pasteboard);
    fall_back_to_clipboard(app, platform.get(), text, generation);
    return;
  }

  const std::int32_t pid = target.pid;
  Clock& clock = platform ? platform->time() : default_clock();
  const auto start = clock.now();
  // This failure stands when no platform is installed. It has no generation, so the user gets the
  // plain failure notice.
  paste::PasteResult result = paste::PasteFailure{paste::FailureReason::EventCreationFailed, std::nullopt};
  // Without a way to type the chord (no XTEST) the clipboard still takes the text.
  if (platform) result = paste::paste_text(*platform, text, pid);

  if (const auto* pasted = std::get_if<paste::Pasted>(&result)) {
    // The text did arrive, so an incomplete restoration is only logged and the paste still counts
    // as done.
    if (pasted->restore_incomplete)
      spdlog::warn("[paste] text pasted but clipboard restoration did not complete (reason: clipboard_restore_failed)");
    // Measured on one clock from before the paste: 1000 ms is still "ok", 1001 ms is "slow".
    hooks.record_paste_health(app, state, diagnostics::PasteHealth::ok(elapsed_ms(clock, start), clock));
    return;
  }
  const auto& failure = std::get<paste::PasteFailure>(result);
  const std::string code(paste::reason_code(failure.reason));
  spdlog::warn("[paste] insertion failed (reason: {})", code);
  // The failure brings its own generation, which decides whether the text may still go to the
  // clipboard.
  fall_back_to_clipboard(app, platform.get(), text, failure.fallback_generation);
  hooks.record_paste_health(app, state,
                            diagnostics::PasteHealth::failed_with_elapsed(code, elapsed_ms(clock, start), clock));
}

}  // namespace quor::dictation_pipeline
