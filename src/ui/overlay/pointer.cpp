// Drag, resize and the mouse-event policy of the overlay window.
#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "settings/preferences/store.h"
#include "ui/overlay/internal.h"
#include "ui/overlay/overlay.h"
#include "ui/window_policy/apply.h"

namespace quor::overlay {

using detail::kLabel;
using json::Json;

namespace detail {

// Works out the capture, changes the window if the action asks for it, and records the capture
// last, so a failed command leaves the old flag standing. Capture exists only in the minimal
// style; elsewhere the request is overruled and false is recorded. Minimal with Release and Apply
// makes the window ignore the pointer, with Capture it takes it. RecordOnly changes the flag
// alone. It takes the cursor lock itself, so the caller must not hold it.
Result<void> apply_cursor_policy_here(shell::AppHandle& app, AppState& state, CursorRequest request,
                                      CursorAction action) {
  auto& rt = state.overlay;
  auto cursor = rt.cursor_lock.lock("overlay cursor lock poisoned");
  bool minimal = is_minimal(state);
  bool captured = false;
  if (minimal) {
    switch (request) {
      case CursorRequest::Keep: captured = rt.pointer_captured.load(std::memory_order_acquire); break;
      case CursorRequest::Capture: captured = true; break;
      case CursorRequest::Release: captured = false; break;
    }
  }
  Result<void> r = ok();
  if (action == CursorAction::Apply)
    r = set_ignore_cursor_events(app, minimal && !captured);
  else if (action == CursorAction::StopIgnoring)
    r = set_ignore_cursor_events(app, false);
  if (!r) return r;
  rt.pointer_captured.store(captured, std::memory_order_release);
  return ok();
}

}  // namespace detail

Result<void> apply_cursor_policy(shell::AppHandle& app, CursorRequest request, CursorAction action) {
  auto state = app.state();
  auto r = detail::call_on_main<Result<void>>(
      app, [&app, state, request, action] { return detail::apply_cursor_policy_here(app, *state, request, action); },
      state->overlay.running);
  // The outer result tells whether the main thread ran the job at all, the inner one how the
  // policy change went.
  if (!r) return err("the main thread did not answer");
  return std::move(*r);
}

Result<void> set_overlay_pointer_capture(shell::AppHandle& app, bool capture) {
  if (!app.has_window(kLabel)) return err("Overlay window is unavailable.");
  auto state = app.state();
  auto& rt = state->overlay;
  auto cursor = rt.cursor_lock.lock("overlay cursor lock poisoned");
  bool minimal = detail::is_minimal(*state);
  auto r = detail::set_ignore_cursor_events(app, minimal && !capture);
  if (!r) return r;
  // Outside the minimal style a capture request is recorded as false, as the window takes pointer
  // events there anyway.
  rt.pointer_captured.store(minimal && capture, std::memory_order_release);
  return ok();
}

// Starting only raises the flag, which keeps syncs from placing the window; ending also has to put
// it in its place.
void set_overlay_dragging(shell::AppHandle& app, bool dragging) {
  if (dragging)
    app.state()->overlay.dragging->store(true);
  else
    end_overlay_drag(app);
}

void end_overlay_drag(shell::AppHandle& app) {
  // The flag falls at once but the placing may wait in the queue, which is why the job looks at
  // the flag again.
  app.state()->overlay.dragging->store(false);
  detail::run_ordered(app, [](shell::AppHandle& app, AppState& state) {
    if (state.overlay.dragging->load()) return;  // a new drag has begun
    if (!app.has_window(kLabel)) return;
    auto visible = app.window_command(kLabel, "is_visible", Json::object());
    // Unlike in a sync, a missing answer counts as hidden here, and the next sync that shows the
    // window places it.
    if (!visible || visible.value() != Json(true)) return;
    window_policy::place_overlay(app, effective_overlay_offset(state));
    wake_loops();  // the follow loop places from the saved place now
  });
}

// The drag ends on every path, even after an error. The saved place in memory changes only once
// the setting is stored, so after a failed save the overlay goes back to its former place. Without
// x and y nothing is saved.
Result<void> finish_overlay_drag(shell::AppHandle& app, std::optional<std::int32_t> x, std::optional<std::int32_t> y) {
  Result<void> result = ok();
  if (x.has_value() != y.has_value()) {
    result = err("finish_overlay_drag: x and y must be provided together");
  } else if (x) {
    // The position saved is the window's own, not what the page reported.
    auto offset = window_policy::overlay_offset_for_drop(app);
    if (!offset) {
      spdlog::error("persist_overlay_offset: could not resolve overlay display; dragged position not persisted");
      result = err("persist_overlay_offset: could not resolve overlay monitor");
    } else if (auto saved = settings::persist_setting(app, "overlay.placement", window_policy::overlay_offset_json(*offset));
               !saved) {
      result = std::move(saved);
    } else {
      app.state()->overlay.placement.set(*offset, "overlay placement lock poisoned");
    }
  }
  end_overlay_drag(app);
  return result;
}

// A frame of 200 x 40 at (100, 900) resized to 300 x 60 gets left = 100 + (200 - 300) / 2 = 50 and
// top = 900 + 40 - 60 = 880, so the centre stays at 200 and the bottom at 940.
void set_overlay_frame(shell::AppHandle& app, double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return;
  if (!app.has_window(kLabel)) return;
  detail::run_ordered(app, [width, height](shell::AppHandle& app, AppState&) {
    auto frame = window_policy::window_frame(app, kLabel);
    if (!frame) return;
    double w = width, h = height;
    double left = frame->x + (frame->width - w) / 2;
    double top = frame->y + frame->height - h;  // the bottom edge stays
    // Kept on the monitor that holds it: never larger than it, never off it.
    if (auto ds = window_policy::displays(app, kLabel)) {
      const window_policy::Display* d = window_policy::display_holding_most(*ds, *frame);
      if (!d) d = &ds->front();
      const auto& m = d->frame;
      // The size is capped before the position: otherwise the upper bound m.x + m.width - w could
      // fall below m.x, which std::clamp does not allow.
      w = std::min(w, m.width);
      h = std::min(h, m.height);
      left = std::clamp(frame->x + (frame->width - w) / 2, m.x, m.x + m.width - w);
      top = std::clamp(frame->y + frame->height - h, m.y, m.y + m.height - h);
    }
    // Only the size decides: under half a pixel of change both ways, the window is left where it
    // is.
    if (std::abs(frame->width - w) < 0.5 && std::abs(frame->height - h) < 0.5) return;
    (void)app.window_command(kLabel, "set_frame", Json{{"x", left}, {"y", top}, {"width", w}, {"height", h}});
  });
}

bool primary_mouse_button_down(shell::AppHandle& app) {
  auto r = app.window_command(kLabel, "primary_button_down", Json::object());
  return r && r.value() == Json(true);
}

// The pause grows with the distance, 2.5 units to the millisecond: 100 gives the floor of 60 ms,
// 500 gives 200 ms, and from 1000 on it stays at 400 ms. Values that are not finite are caught
// first, as NaN would pass the clamp and has no integer value.
std::chrono::milliseconds hover_sample_interval(double distance) {
  if (!std::isfinite(distance)) return std::chrono::milliseconds(400);
  double ms = std::clamp(distance / 2.5, 60.0, 400.0);
  return std::chrono::milliseconds(static_cast<long>(ms));
}

}  // namespace quor::overlay
