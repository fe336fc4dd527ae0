/*
 * Runs two detached threads that keep the overlay placed and emit events about the cursor near it.
 * Each loop sleeps, then makes a pass that takes a snapshot on the main thread and decides on its
 * own thread what to do with it. The follow loop queues a new placement when the inputs differ
 * from those of the last successful one. The proximity loop keeps the cursor policy applied and
 * notes which other application was last in front. Both end when the shared running flag is
 * cleared.
 */
#include "overlay/loops.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <spdlog/spdlog.h>

#include "app_state.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "platform/ports/app_focus.h"
#include "util/panic.h"
#include "window_policy/apply.h"

namespace quor::overlay {

using detail::kLabel;
using json::Json;
using std::chrono::milliseconds;

namespace {

// Sleeps in short slices so that a cleared flag ends the loop promptly.
void sleep_while_running(milliseconds pause, const std::atomic<bool>& running) {
  // The fixed deadline keeps the slices from adding up to more than the pause: 600 ms is slept as
  // about 250, 250 and 100.
  auto until = std::chrono::steady_clock::now() + pause;
  while (running.load()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, milliseconds(250)));
  }
}

}  // namespace

PlacementInputs overlay_placement_inputs(const window_policy::Environment& env,
                                         const std::optional<window_policy::OverlayOffset>& offset) {
  PlacementInputs in;
  in.displays = env.displays;
  if (const auto* d = env.cursor_display()) in.cursor_display = d->identity;
  in.offset = offset;
  return in;
}

// ---- follow ----

FollowLoop::FollowLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running)
    : app_(app), running_(std::move(running)) {}

milliseconds FollowLoop::pass(milliseconds pause) {
  // Quiet passes back off by one step each: after 150 ms come 300, 450, 600 and 750, where the
  // pause stays.
  milliseconds next = std::min(pause + kFollowPauseStep, kFollowMaxPause);
  if (!app_.has_window(kLabel)) return next;
  auto state = app_.state();
  struct Seen {
    bool visible = false;
    std::optional<window_policy::Environment> env;
  };
  // One main-thread visit per pass reads everything the pass needs.
  auto seen = detail::call_on_main<Seen>(
      app_,
      [this, state]() -> Seen {
        Seen s;
        auto v = app_.window_command(kLabel, "is_visible", Json::object());
        s.visible = v && v.value() == Json(true);
        // The environment is read only for a visible overlay that is not being dragged, so an
        // empty one can also mean that a drag was under way.
        if (s.visible && !state->overlay.dragging->load()) s.env = window_policy::environment(app_, kLabel);
        return s;
      },
      running_);
  if (!seen) return next;
  if (!seen->visible) {
    std::lock_guard lk(remembered_->mu);
    remembered_->inputs.reset();  // the next visible pass places it again
    return next;
  }
  // Asked again because a drag may have begun since the snapshot; the short pause lets placement
  // resume soon after it ends.
  if (state->overlay.dragging->load()) return kFollowFirstPause;
  if (!seen->env) return next;
  PlacementInputs inputs = overlay_placement_inputs(*seen->env, effective_overlay_offset(*state));
  {
    std::lock_guard lk(remembered_->mu);
    if (remembered_->inputs == inputs) return next;
  }
  // The queued work reads the drag flag, the environment and the offset afresh, since they may
  // have changed before it runs. It remembers the inputs it really used, and only after a
  // successful placement, so a failed one is tried again by a later pass. It shares ownership of
  // the remembered inputs and does not need the loop itself.
  detail::run_ordered(app_, [remembered = remembered_](shell::AppHandle& app, AppState& state) {
    if (state.overlay.dragging->load()) return;
    auto env = window_policy::environment(app, kLabel);
    if (!env) return;
    auto offset = effective_overlay_offset(state);
    if (window_policy::place_overlay_in(app, *env, offset)) {
      std::lock_guard lk(remembered->mu);
      remembered->inputs = overlay_placement_inputs(*env, offset);
    }
  });
  return kFollowFirstPause;
}

void FollowLoop::run() {
  milliseconds pause = kFollowFirstPause;
  while (running_->load()) {
    sleep_while_running(pause, *running_);
    // The flag may have been cleared during the sleep; no further pass is made then.
    if (!running_->load()) break;
    pause = this->pass(pause);
  }
}

// ---- proximity ----

ProximityLoop::ProximityLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<platform::AppFocusPort> app_focus, std::int32_t own_pid)
    : app_(app), running_(std::move(running)), app_focus_(std::move(app_focus)), own_pid_(own_pid) {}

namespace {

// What one main-thread visit found. The position fields are filled in only for Active, while
// applied tells in every case whether the cursor policy is held to be in force after the visit.
struct Sample {
  enum class Kind { NoWindow, Inactive, Unreadable, Active } kind = Kind::NoWindow;
  bool applied = false;
  bool inside = false;
  bool reach = false;
  bool in_small_zone = false;
  double rel_x = 0, rel_y = 0;
  double distance = 0;
};

// The zone is centred on the frame's bottom edge, borders included. For a frame at (100, 50) of
// 200 by 100, a half width of 38 and a height of 22 accept x from 162 to 238 and y from 128 to
// 150.
bool in_zone(const window_policy::Rect& f, window_policy::Point p, double half_width, double height) {
  double centre = f.x + f.width / 2, bottom = f.y + f.height;
  return p.x >= centre - half_width && p.x <= centre + half_width && p.y >= bottom - height && p.y <= bottom;
}

// Steps 2 to 7 of a pass, on the main thread.
Sample sample_on_main(shell::AppHandle& app, AppState& state, bool applied) {
  Sample s;
  s.applied = applied;
  if (!app.has_window(kLabel)) {
    if (auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Release, CursorAction::RecordOnly); !r)
      spdlog::warn("[overlay] failed to clear missing-window cursor policy: {}", r.error());
    s.applied = false;
    return s;
  }
  bool minimal = detail::is_minimal(state);
  auto v = app.window_command(kLabel, "is_visible", Json::object());
  bool visible = v && v.value() == Json(true);
  if (!visible || !minimal) {
    s.kind = Sample::Kind::Inactive;
    // A failed release leaves applied as it was, so the next pass asks for the same action again.
    auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Release,
                                              applied ? CursorAction::StopIgnoring : CursorAction::RecordOnly);
    if (r)
      s.applied = false;
    else
      spdlog::warn("[overlay] failed to clear inactive cursor policy: {}", r.error());
    return s;
  }
  // The policy is applied once after the overlay becomes active; on failure applied stays false
  // and the next pass retries.
  if (!applied) {
    auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Keep, CursorAction::Apply);
    s.applied = r.ok();
    if (!r) spdlog::warn("[overlay] failed to restore cursor policy: {}", r.error());
  }
  auto frame = window_policy::window_frame(app, kLabel);
  auto cursor = window_policy::cursor_point(app, kLabel);
  if (!frame || !cursor) {
    s.kind = Sample::Kind::Unreadable;
    return s;
  }
  s.kind = Sample::Kind::Active;
  const auto& f = *frame;
  const auto p = *cursor;
  s.in_small_zone = in_zone(f, p, 38, 22);
  s.reach = in_zone(f, p, 112, 70);
  s.inside = p.x >= f.x && p.x <= f.x + f.width && p.y >= f.y && p.y <= f.y + f.height;
  // Each gap is zero while the cursor is within the frame's span on that axis. For a frame from x
  // 100 to 300, a cursor at 330 gives dx 30; with dy 40 the distance is 50.
  double dx = std::max({f.x - p.x, 0.0, p.x - (f.x + f.width)});
  double dy = std::max({f.y - p.y, 0.0, p.y - (f.y + f.height)});
  s.distance = std::sqrt(dx * dx + dy * dy);
  s.rel_x = p.x - f.x;
  s.rel_y = p.y - f.y;
  return s;
}

}  // namespace

milliseconds ProximityLoop::pass() {
  auto state = app_.state();
  // The flag goes to the main thread by value and comes back in the sample, so the member is
  // touched only on the thread that runs the pass.
  bool applied = applied_;
  auto sample = detail::call_on_main<Sample>(
      app_, [this, state, applied] { return sample_on_main(app_, *state, applied); }, running_);
  if (!sample) return pause_;
  applied_ = sample->applied;
  switch (sample->kind) {
    case Sample::Kind::NoWindow:
    case Sample::Kind::Inactive:
      last_inside_ = false;
      // Empty differs from both true and false, so the next active pass emits the proximity even
      // when it is false.
      last_proximity_.reset();
      pause_ = kProximityIdlePause;
      return pause_;
    case Sample::Kind::Unreadable:
      // The last inside and proximity values are kept, so a failed reading is not taken for the
      // cursor leaving.
      pause_ = kProximityIdlePause;
      return pause_;
    case Sample::Kind::Active:
      break;
  }
  // Two zones keep the answer from flickering: it turns true in the small zone and false only
  // outside the larger one. A cursor at the bottom edge, 60 to the side of the centre, stays near
  // if it was near but does not become near.
  bool proximity = last_proximity_ == true ? sample->reach : sample->in_small_zone;
  pause_ = hover_sample_interval(sample->distance);

  if ((sample->inside || sample->reach) && app_focus_) {
    // Asked before the paste destination's lock is taken.
    platform::FrontmostApp front = app_focus_->frontmost_app();
    // This process never replaces the remembered application, so the slot still names the last
    // other one while the overlay itself is in front.
    if (front.pid > 0 && front.pid != own_pid_) {
      auto slot = state->paste_destination.last_other_app.lock("paste destination lock poisoned");
      if (!slot->has_value() || (*slot)->pid != front.pid) *slot = FrontmostApp{front.pid, front.name};
    }
  }
  // One more event follows the last inside position, so that listeners get inside as false when
  // the cursor leaves.
  if (sample->inside || last_inside_) {
    Json cursor = json::Json::object();
    cursor["x"] = sample->rel_x;
    cursor["y"] = sample->rel_y;
    cursor["inside"] = sample->inside;
    detail::emit(app_, "overlay-cursor", cursor);
  }
  if (last_proximity_ != proximity) detail::emit(app_, "overlay-proximity", Json{{"inside", proximity}});
  last_inside_ = sample->inside;
  last_proximity_ = proximity;
  return pause_;
}

void ProximityLoop::run() {
  while (running_->load()) {
    sleep_while_running(pause_, *running_);
    if (!running_->load()) break;
    pass();
  }
}

// ---- start ----

void start(shell::AppHandle& app, LoopPorts ports) {
  auto state = app.state();
  std::int32_t own = ports.own_pid > 0 ? ports.own_pid : static_cast<std::int32_t>(::getpid());
  try {
    auto follow = std::make_shared<FollowLoop>(app, state->overlay.running);
    // The detached thread's copy of the pointer keeps the loop alive after start() returns; the
    // loop holds the app by reference, so the app must outlive the thread.
    spawn_named("quor-overlay-follow", [follow] { follow->run(); }).detach();
  } catch (const std::exception&) {
    fatal_exit("failed to spawn overlay follow thread");
  }
  try {
    auto proximity = std::make_shared<ProximityLoop>(app, state->overlay.running, ports.app_focus, own);
    spawn_named("quor-overlay-proximity", [proximity] { proximity->run(); }).detach();
  } catch (const std::exception&) {
    fatal_exit("failed to spawn overlay proximity thread");
  }
  apply_overlay_shadow_for_style(app);
}

}  // namespace quor::overlay
