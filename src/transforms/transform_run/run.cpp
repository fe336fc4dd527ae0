/*
 * Splits a Transform into a part that works and a part that reports. run_steps takes the checks,
 * the capture, the cloud call and the paste or preview in order, and hands back a
 * TransformOutcome, or a TransformFailure from the step that stopped it. run_transform wraps it:
 * it sets the overlay state, clears the running flag and turns the result into a log line and the
 * matching overlay message. The remaining functions supply the labels and overlay events for that.
 */
#include "transforms/transform_run/run.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <variant>

#include "core/app_state.h"
#include "core/util/utf8.h"
#include "dictation/flow/synthetic_input.h"
#include "dictation/hotkey/binding.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform_run/failure.h"
#include "transforms/transform_run/preview.h"
#include "transforms/transform_run/services.h"
#include "ui/overlay/overlay.h"

namespace quor::transform_run {

using transform::TransformRole;
using Clock = std::chrono::steady_clock;

namespace {

// steady_clock never runs backwards, so the difference is not negative and the cast to unsigned
// cannot wrap.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}


using RunResult = std::variant<TransformOutcome, TransformFailure>;

// Instruction, consent, preflight and target are settled before the copy chord is typed, so a run
// refused by one of them has not touched the other application's selection. The running flag and
// the overlay are left to run_transform, also when a step throws.
RunResult run_steps(shell::AppHandle& app, const std::shared_ptr<AppState>& state, const TransformRole& role,
                    Clock::time_point start) {
  Services& s = services();
  const std::string_view value = role_value(role);

  if (const auto* record = role.custom_record()) {
    if (auto valid = transform::validate_instruction(record->instruction); !valid) {
      spdlog::warn("[transform] stored custom instruction failed validation error={}", valid.error());
      return TransformFailure::make("invalid_instruction",
                                    "This Transform's instruction is invalid — edit it in Transforms", start);
    }
  }
  if (!transform_cloud_consent_granted(*state))
    return TransformFailure::make("consent_required", "Allow cloud processing to use Transform", start);

  const std::string language = state->dictation.language.get();

  if (auto fb = s.preflight(app, state, language))
    return TransformFailure::with_context(fb->reason, value, "unknown", fb->elapsed_ms, fb->request_id);

  // The default service answers -1 when there is no paste platform, which falls under the same
  // test as having no focused application. Our own pid is refused too, since the text must come
  // from another application.
  const std::int32_t target = s.frontmost_pid();
  if (target < 1 || target == s.own_pid())
    return TransformFailure::make("target_unavailable", "Select text in another app to transform", start);

  // The guard lives only as long as this lambda: synthetic input ends as soon as the capture
  // returns, and does not stay on during the cloud call.
  Result<std::string> captured = [&] {
    dictation::SyntheticInput guard = dictation::begin_synthetic_input(*state);
    return s.capture_selection(*state);
  }();
  if (!captured) {
    spdlog::warn("[transform] selection capture failed error={}", captured.error());
    return TransformFailure::make("selection_capture_failed", "Couldn't read the selected text", start);
  }
  const std::string selection = std::move(captured.value());

  // The capture takes time, and the user may have switched applications meanwhile. The pid read
  // before it must still be in front, or the run stops before any text is sent to the cloud.
  if (s.frontmost_pid() != target)
    return TransformFailure::with_context("focus_changed", value, "unknown", ms_since(start), std::nullopt);

  if (utf8::blank(selection)) return TransformFailure::make("empty_selection", "Select text to transform", start);
  // The limit counts characters, not bytes, so accented text is not refused early. A selection of
  // exactly 10,000 passes and falls in "5001-10000"; 10,001 is refused here, before size_bucket
  // sees it.
  const std::size_t characters = utf8::length(selection);
  if (characters > kSelectionLimit)
    return TransformFailure::make("selection_too_large", "Transform supports selections up to 10,000 characters",
                                  start);
  const std::string_view bucket = size_bucket(characters);

  auto refined = s.refine(app, state, selection, language, role);
  if (auto* fb = std::get_if<cloud_refine::CloudRefineFallback>(&refined))
    return TransformFailure::with_context(fb->reason, value, bucket, fb->elapsed_ms, fb->request_id);
  auto& result = std::get<cloud_refine::CloudRefinement>(refined);

  // A newer result always replaces an older one, also when it is pasted at once.
  discard_pending(app);

  // The elapsed time is a placeholder until the paste or the preview is done. The request id is
  // copied, not moved, because the preview and the paste failure below still read it.
  TransformOutcome outcome{value, bucket, 0, result.request_id, false};
  if (transform::review_before_paste(role, *state)) {
    // The target pid travels with the preview, so a later accept knows which application the
    // selection came from. The text is moved only in this branch; the paste branch still needs it
    // whole.
    transform::PendingPreview preview{selection, std::move(result.text), result.request_id, language, role, target};
    present(app, *state, std::move(preview));
    outcome.previewed = true;
  } else if (auto e = verify_and_paste(app, *state, target, selection, result.text)) {
    return TransformFailure::with_context(std::string(e->code()), value, bucket, ms_since(start), result.request_id);
  }
  outcome.elapsed_ms = ms_since(start);
  return outcome;
}

}  // namespace

std::string_view role_value(const TransformRole& role) {
  return role.is_custom() ? std::string_view("custom") : to_string(role.builtin_role());
}

// Has no bucket for 0 or for more than 10,000: 0 would answer "1-500" and 10,001 "5001-10000".
// run_steps rules both out first. Upper bounds are inclusive, so 500 gives "1-500" and 501 gives
// "501-2000".
std::string_view size_bucket(std::size_t n) {
  if (n <= 500) return "1-500";
  if (n <= 2000) return "501-2000";
  if (n <= 5000) return "2001-5000";
  return "5001-10000";
}

void run_transform(shell::AppHandle& app, TransformRole role) {
  auto state = app.state();
  Services& s = services();
  s.sync_overlay(app, "transforming");
  const auto start = Clock::now();
  RunResult result = [&]() -> RunResult {
    try {
      return run_steps(app, state, role, start);
    } catch (...) {
      // The running flag must not stay set, or no Transform could start
      // again; nor may the overlay stay at "transforming".
      state->transform.end();
      s.sync_overlay(app, "idle");
      throw;
    }
  }();
  // Reached only when run_steps returned; the throwing path has cleared the flag already, so the
  // two calls never both run. It comes before the reports, so a new Transform can start while this
  // one is still being reported.
  state->transform.end();

  s.sync_overlay(app, "idle");
  if (const auto* done = std::get_if<TransformOutcome>(&result)) {
    spdlog::debug("[transform] completed role={} size={} elapsed_ms={} previewed={}", done->role_value,
                  done->size_bucket, done->elapsed_ms, done->previewed);
    // The plain "idle" set above knows nothing of dictation; this brings the overlay back in line
    // with the dictation machine's current phase.
    s.present_lifecycle(*state, app);
    return;
  }
  const auto& failure = std::get<TransformFailure>(result);
  spdlog::debug("[transform] failed code={} elapsed_ms={}", failure.code, failure.elapsed_ms);
  // Two codes get their own overlay event instead of the failure's message. The Role is moved away
  // only on the consent path, which returns at once.
  if (failure.code == "empty_selection") return emit_transform_hint(app, *state, role);
  if (failure.code == "consent_required") return request_transform_cloud_consent(app, *state, std::move(role));
  emit_overlay_notice(app, failure.message);
}

bool transform_cloud_consent_granted(AppState& state) { return state.post_process.cloud_consent.get(); }

void request_transform_cloud_consent(shell::AppHandle& app, AppState& state, TransformRole role) {
  // Parked before the event goes out, so whoever answers the event finds the Role already there.
  state.transform.pending_consent_role.set(std::move(role));
  overlay::emit_after_syncs(app, "overlay-transform-consent-required", nullptr);
}

void emit_overlay_notice(shell::AppHandle& app, std::string_view text) { overlay::emit_overlay_notice(app, text); }

void emit_transform_hint(shell::AppHandle& app, AppState& state, const TransformRole& role) {
  std::string shortcut;
  // A custom Transform's own shortcut is preferred. If it has none, or its tokens do not parse,
  // the string stays empty and the general Transform shortcut is named below.
  if (const auto* record = role.custom_record(); record && !record->shortcut.empty()) {
    if (auto b = hotkey::HotkeyBinding::from_tokens(record->shortcut)) shortcut = b->label();
  }
  if (shortcut.empty()) shortcut = state.hotkey.transform.get().label();
  json::OrderedJson hint = json::OrderedJson::object();
  hint["title"] = "Hey, select text first!";
  hint["body"] = "Highlight the text you want to transform, then press " + shortcut;
  overlay::emit_after_syncs(app, "overlay-transform-hint", std::move(hint));
}

}  // namespace quor::transform_run
