/*
 * Keeps the one pending preview and carries out accept, regenerate, copy and discard on it. The
 * preview-action claim keeps accept, regenerate and copy from overlapping. preview_generation,
 * raised when a preview is put in, accepted or discarded, tells a worker whether the one it copied
 * is still there. Accept and regenerate therefore take a snapshot, do the slow work without the
 * lock, and compare generations under the lock before they touch the pending preview.
 */
#include "transforms/transform_run/preview.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <variant>

#include "core/app_state.h"
#include "transforms/transform_run/failure.h"
#include "transforms/transform_run/run.h"
#include "transforms/transform_run/services.h"

namespace quor::transform_run {

using transform::PendingPreview;

namespace {

void emit_to_panel(shell::AppHandle& app, std::string_view event, const json::Json& payload) {
  if (!app.has_window(kPreviewWindow)) return;
  (void)app.emit_to(kPreviewWindow, event, payload);
}

// The two JSON types differ, so the value goes through its text form to become the type
// emit_to_panel takes.
json::Json plain(const json::OrderedJson& o) { return json::Json::parse(o.dump()); }

// The panel's line for an accept that did not paste.
std::string accept_failure_text(const VerifyPasteError& e) {
  switch (e.kind) {
    case VerifyPasteError::Kind::FocusChanged: return "Couldn't confirm the paste target — use Copy instead";
    case VerifyPasteError::Kind::SelectionChanged: return "Selection changed — use Copy instead";
    case VerifyPasteError::Kind::SelectionRecheckFailed: return "Couldn't re-check the selection — use Copy instead";
    case VerifyPasteError::Kind::PasteFailed: return e.paste_error;
  }
  return e.paste_error;
}

// Releases the preview-action claim on every road out of a worker.
struct ActionClaim {
  // Build one only once the claim is held: the destructor releases it without checking who took
  // it.
  explicit ActionClaim(AppState& state) : state_(state) {}
  ~ActionClaim() { state_.transform.end_preview_action(); }
  ActionClaim(const ActionClaim&) = delete;
  ActionClaim& operator=(const ActionClaim&) = delete;
  AppState& state_;
};

}  // namespace

json::OrderedJson content_payload(const PendingPreview& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["original_text"] = p.original_text;
  o["result_text"] = p.result_text;
  o["role_value"] = std::string(role_value(p.role));
  const auto* record = p.role.custom_record();
  // Only a custom Transform brings its own name; for a built-in Role the label is empty.
  o["role_label"] = record ? record->name : std::string();
  return o;
}

void present(shell::AppHandle& app, AppState& state, PendingPreview preview) {
  auto& t = state.transform;
  // Built first, because `preview` is moved from below.
  const json::Json payload = plain(content_payload(preview));
  {
    auto g = t.pending_preview.lock();
    // Raised under the same lock as the replacement, so a snapshot cannot pair the new preview
    // with the old number.
    t.preview_generation.fetch_add(1);
    *g = std::move(preview);
  }
  if (!app.has_window(kPreviewWindow)) {
    spdlog::warn("[transform-preview] window missing; discarding preview");
    // With no window to show it, the preview is cleared again. The second raise makes a snapshot
    // taken since the first lock stale as well.
    auto g = t.pending_preview.lock();
    t.preview_generation.fetch_add(1);
    g->reset();
    return;
  }
  emit_to_panel(app, "transform-preview", payload);
  services().show_preview_panel(app);
}

void discard_pending(shell::AppHandle& app) {
  auto& t = app.state()->transform;
  bool had = false;
  {
    auto g = t.pending_preview.lock();
    // With nothing pending, neither the generation nor the panel is touched.
    if (g->has_value()) {
      g->reset();
      t.preview_generation.fetch_add(1);
      had = true;
    }
  }
  if (had) hide(app);
}

void accept(shell::AppHandle& app) {
  spawn_worker([&app] { run_accept(app, false); });
}

std::pair<std::optional<PendingPreview>, std::uint64_t> snapshot_pending(AppState& state) {
  // Copy and number are read under one lock, so they belong together. The caller works on the copy
  // while the pending one may change.
  auto g = state.transform.pending_preview.lock();
  return {*g, state.transform.preview_generation.load()};
}

// Claims first and looks for a preview second, giving the claim back if there is none. On success
// the caller owns the claim and must see that it is released, through an ActionClaim or a worker
// started with `claimed` true.
Result<void> claim_pending_action(AppState& state) {
  if (!state.transform.try_begin_preview_action()) return err(kPreviewActionRunning);
  if (state.transform.pending_preview.lock()->has_value()) return ok();
  state.transform.end_preview_action();
  return err(kNoPreviewPending);
}

void run_accept(shell::AppHandle& app, bool claimed) {
  auto state = app.state();
  auto& t = state->transform;
  // An unclaimed start, as from the hotkey, ends silently when another action is working.
  if (!claimed && !t.try_begin_preview_action()) return;
  ActionClaim claim(*state);
  auto [preview, generation] = snapshot_pending(*state);
  if (!preview) return;
  Services& s = services();
  emit_busy(app, true);
  // Only the panel goes; the preview stays pending until the paste has succeeded, so a failure can
  // show it again.
  hide(app);

  std::optional<std::string> failure;
  const std::int32_t pid = preview->target_pid;
  bool target_ready = pid > 0 && s.activate(pid);
  if (target_ready) {
    // A successful activate() is not taken as proof: the application gets 200 ms to come forward,
    // then the frontmost pid is compared.
    s.sleep(std::chrono::milliseconds(200));
    target_ready = s.frontmost_pid() == pid;
  }
  if (!target_ready) {
    failure = kTargetGone;
  } else if (auto e = verify_and_paste(app, *state, pid, preview->original_text, preview->result_text)) {
    failure = accept_failure_text(*e);
  }

  bool current = false;
  {
    auto g = t.pending_preview.lock();
    // Example: the snapshot had generation 4 and a new preview arrived during the paste, making it
    // 5. The new one is then neither cleared nor covered with the old one's error. If it is still
    // 4, a successful paste clears the preview and raises it to 5.
    current = t.preview_generation.load() == generation;
    if (!failure && current) {
      t.preview_generation.fetch_add(1);
      g->reset();
    }
  }
  if (failure && current) {
    s.show_preview_panel(app);
    emit_error(app, *failure);
  }
  // Sent after success and failure alike. The return for a missing preview lies before the busy
  // event, so it cannot leave the panel busy.
  emit_busy(app, false);
}

void run_regenerate(shell::AppHandle& app, bool claimed) {
  auto state = app.state();
  auto& t = state->transform;
  if (!claimed && !t.try_begin_preview_action()) return;
  ActionClaim claim(*state);
  auto [preview, generation] = snapshot_pending(*state);
  if (!preview) return;
  emit_busy(app, true);
  // Runs without the preview lock, so a new preview or a discard can come in meanwhile; the
  // generation checks below catch both.
  auto refined = services().refine(app, state, preview->original_text, preview->language, preview->role);
  if (const auto* fb = std::get_if<cloud_refine::CloudRefineFallback>(&refined)) {
    bool current;
    {
      auto g = t.pending_preview.lock();
      current = t.preview_generation.load() == generation;
    }
    // The pending result is left as it was, so the panel can go on showing it beside the error.
    if (current) emit_error(app, std::string(transform_failure_message(fb->reason)));
  } else {
    auto& result = std::get<cloud_refine::CloudRefinement>(refined);
    std::optional<json::Json> payload;
    {
      auto g = t.pending_preview.lock();
      // The generation is not raised here: it is still the same preview with a new text, and the
      // claim keeps accept and copy from working on the old one. A preview that was replaced or
      // discarded drops the new result.
      if (t.preview_generation.load() == generation && g->has_value()) {
        (*g)->result_text = std::move(result.text);
        (*g)->request_id = std::move(result.request_id);
        payload = plain(content_payload(**g));
      }
    }
    if (payload) emit_to_panel(app, "transform-preview", *payload);
  }
  emit_busy(app, false);
}

Result<void> copy_pending(shell::AppHandle& app) {
  auto state = app.state();
  auto& t = state->transform;
  QUOR_TRY(claim_pending_action(*state));
  ActionClaim claim(*state);
  emit_busy(app, true);
  std::optional<std::string> text;
  {
    auto g = t.pending_preview.lock();
    // Copied out so that the clipboard call runs without the lock. A discard after the claim can
    // still leave nothing here, which becomes the error below.
    if (g->has_value()) text = (*g)->result_text;
  }
  // Kept in `r` rather than returned at once, so the busy state also ends when the copy fails.
  Result<void> r = text ? services().copy_text(*text) : Result<void>(err(kNoPreviewPending));
  emit_busy(app, false);
  return r;
}

void hide(shell::AppHandle& app) { services().hide_preview_panel(app); }

void emit_busy(shell::AppHandle& app, bool busy) { emit_to_panel(app, "transform-preview-busy", json::Json(busy)); }

void emit_error(shell::AppHandle& app, const std::string& text) {
  emit_to_panel(app, "transform-preview-error", json::Json(text));
}

}  // namespace quor::transform_run
