#include "ui/overlay/loops.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/desktop_reader.h"
#include "ui/overlay/internal.h"
#include "ui/overlay/overlay.h"
#include "ui/window_policy/apply.h"

namespace quor::overlay {

using detail::kLabel;
using json::Json;
using std::chrono::milliseconds;

PlacementInputs overlay_placement_inputs(const window_policy::Environment& env,
                                         const std::optional<window_policy::OverlayOffset>& offset) {
  PlacementInputs in;
  in.displays = env.displays;
  if (const auto* d = env.cursor_display()) in.cursor_display = d->identity;
  in.offset = offset;
  return in;
}

// ---- the shell as a reader ----

namespace {

// Each read waits for the main thread, and gives up once the loops are told
// to end (the main loop may have stopped by then).
class ShellReader final : public platform::DesktopReader {
 public:
  ShellReader(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running)
      : app_(app), running_(std::move(running)) {}
  std::optional<platform::ScreenPoint> pointer() override {
    return on_main<platform::ScreenPoint>([this]() -> std::optional<platform::ScreenPoint> {
      auto p = window_policy::cursor_point(app_, kLabel);
      if (!p) return std::nullopt;
      return platform::ScreenPoint{p->x, p->y};
    });
  }
  std::optional<bool> window_visible() override {
    return on_main<bool>([this]() -> std::optional<bool> {
      auto v = app_.window_command(kLabel, "is_visible", Json::object());
      if (!v || !v.value().is_boolean()) return std::nullopt;
      return v.value().get<bool>();
    });
  }
  std::optional<platform::ScreenRect> window_frame() override {
    return on_main<platform::ScreenRect>([this]() -> std::optional<platform::ScreenRect> {
      auto f = window_policy::window_frame(app_, kLabel);
      if (!f) return std::nullopt;
      return platform::ScreenRect{f->x, f->y, f->width, f->height};
    });
  }
  std::optional<std::vector<platform::MonitorArea>> monitors() override {
    return on_main<std::vector<platform::MonitorArea>>([this] { return window_policy::monitor_areas(app_, kLabel); });
  }

 private:
  template <typename T>
  std::optional<T> on_main(std::function<std::optional<T>()> read) {
    auto r = detail::call_on_main<std::optional<T>>(app_, std::move(read), running_);
    return r ? std::move(*r) : std::nullopt;
  }
  shell::AppHandle& app_;
  std::shared_ptr<std::atomic<bool>> running_;
};

std::shared_ptr<platform::DesktopReader> reader_or_shell(std::shared_ptr<platform::DesktopReader> desktop,
                                                         shell::AppHandle& app,
                                                         const std::shared_ptr<std::atomic<bool>>& running) {
  if (desktop) return desktop;
  return std::make_shared<ShellReader>(app, running);
}

}  // namespace

// ---- waking ----

namespace {
struct LoopSignal {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  std::vector<std::weak_ptr<platform::DesktopReader>> readers;
};
LoopSignal& loop_signal() {
  static LoopSignal s;
  return s;
}
std::uint64_t wake_generation() {
  std::lock_guard lk(loop_signal().mu);
  return loop_signal().generation;
}
// Until wake_loops() runs after `seen` was read, or at most `limit` (none:
// no limit).
void sleep_unless_woken(std::uint64_t seen, std::optional<milliseconds> limit) {
  auto& s = loop_signal();
  std::unique_lock lk(s.mu);
  auto woken = [&] { return s.generation != seen; };
  if (limit)
    s.cv.wait_for(lk, *limit, woken);
  else
    s.cv.wait(lk, woken);
}
// The proximity loop alone: what the follow loop's reader saw change (the
// window mapped at last, say) may make the overlay one to sample.
void wake_proximity() {
  auto& s = loop_signal();
  {
    std::lock_guard lk(s.mu);
    ++s.generation;
  }
  s.cv.notify_all();
}
void watch_reader(const std::shared_ptr<platform::DesktopReader>& reader) {
  auto& s = loop_signal();
  std::lock_guard lk(s.mu);
  std::erase_if(s.readers, [](const auto& r) { return r.expired(); });
  s.readers.push_back(reader);
}
}  // namespace

void wake_loops() {
  auto& s = loop_signal();
  std::vector<std::shared_ptr<platform::DesktopReader>> readers;
  {
    std::lock_guard lk(s.mu);
    ++s.generation;
    for (const auto& r : s.readers)
      if (auto held = r.lock()) readers.push_back(std::move(held));
  }
  s.cv.notify_all();
  for (const auto& r : readers) r->wake();
}

void stop_loops(AppState& state) {
  state.overlay.running->store(false, std::memory_order_seq_cst);
  wake_loops();
}

// ---- follow ----

FollowLoop::FollowLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                       std::shared_ptr<platform::DesktopReader> desktop)
    : app_(app), running_(std::move(running)), desktop_(reader_or_shell(std::move(desktop), app, running_)) {
  watch_reader(desktop_);
}

milliseconds FollowLoop::pass(milliseconds pause) {
  milliseconds next = std::min(pause + kFollowPauseStep, kFollowMaxPause);
  // What a pass that ends early leaves to the next: a look within the pause.
  polls_ = true;
  if (!app_.has_window(kLabel)) return next;
  auto state = app_.state();
  auto visible = desktop_->window_visible();
  if (!visible || !*visible) {
    std::lock_guard lk(remembered_->mu);
    remembered_->inputs.reset();  // the next visible pass places it again
    // Shown again, it maps: an event of the window.
    polls_ = !visible || !desktop_->reports_changes();
    return next;
  }
  if (state->overlay.dragging->load()) return kFollowFirstPause;
  auto displays = window_policy::displays(*desktop_);
  if (!displays) return next;
  // With one display nothing but the display's events can move the overlay.
  polls_ = displays->size() > 1 || !desktop_->reports_changes();
  // The pointer only tells the displays apart: with one display it is that
  // one wherever the pointer is, and the pass does without reading it.
  window_policy::Environment env{std::move(*displays), window_policy::Point{}};
  if (env.displays.size() > 1) {
    auto pointer = desktop_->pointer();
    if (!pointer) return next;
    env.cursor = window_policy::Point{pointer->x, pointer->y};
  }
  PlacementInputs inputs = overlay_placement_inputs(env, effective_overlay_offset(*state));
  {
    std::lock_guard lk(remembered_->mu);
    if (remembered_->inputs == inputs) return next;
  }
  // The environment is read again there through the same reader: what is
  // remembered must compare equal to what the next pass reads.
  detail::run_ordered(app_, [remembered = remembered_, desktop = desktop_](shell::AppHandle& app, AppState& state) {
    if (state.overlay.dragging->load()) return;
    auto env = window_policy::environment(*desktop);
    if (!env) return;
    auto offset = effective_overlay_offset(state);
    if (window_policy::place_overlay_in(app, *env, offset)) {
      std::lock_guard lk(remembered->mu);
      remembered->inputs = overlay_placement_inputs(*env, offset);
    }
  });
  return kFollowFirstPause;
}

namespace {
std::atomic<int> g_passes{0};

// Counted before `running` is read again: the exit clears the flag, then
// waits for zero, so a pass either is counted when it looks or sees the flag
// cleared and makes none.
class PassCount {
 public:
  PassCount() { g_passes.fetch_add(1); }
  ~PassCount() { g_passes.fetch_sub(1); }
  PassCount(const PassCount&) = delete;
  PassCount& operator=(const PassCount&) = delete;
};
}  // namespace

int passes_in_flight() { return g_passes.load(); }

namespace {
// A loop thread is counted from its spawn until its loop, and with it the
// last hold on the desktop reader and its display connection, is gone: a
// thread asleep when the exit clears `running` wakes up to 750 ms later, and
// closing its display while the process exits tears Xlib down under it.
std::atomic<int> g_loop_threads{0};

template <class Loop>
void spawn_loop(const char* name, std::shared_ptr<Loop> loop) {
  g_loop_threads.fetch_add(1);
  try {
    spawn_named(name, [loop = std::move(loop)]() mutable {
      loop->run();
      loop.reset();
      g_loop_threads.fetch_sub(1);
    }).detach();
  } catch (...) {
    g_loop_threads.fetch_sub(1);
    throw;
  }
}
}  // namespace

int loop_threads_alive() { return g_loop_threads.load(); }

void FollowLoop::run() {
  milliseconds pause = kFollowFirstPause;
  while (running_->load()) {
    // One wait for the whole pause (at most 750 ms) or, where the display
    // reports every change that matters, until a change: a quiet overlay
    // costs no wake-up at all. stop_loops() ends either wait at once.
    // A window shown is on screen only once the server has mapped it, after
    // the sync that woke the loops: the proximity loop looks again then.
    if (desktop_->wait_for_change(polls_ ? std::optional(pause) : std::nullopt) && desktop_->reports_changes())
      wake_proximity();
    PassCount counted;
    if (!running_->load()) break;
    pause = this->pass(pause);
  }
}

// ---- proximity ----

ProximityLoop::ProximityLoop(shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<platform::AppFocusPort> app_focus, std::int32_t own_pid,
                             std::shared_ptr<platform::DesktopReader> desktop)
    : app_(app),
      running_(std::move(running)),
      app_focus_(std::move(app_focus)),
      own_pid_(own_pid),
      desktop_(reader_or_shell(std::move(desktop), app, running_)) {}

namespace {

enum class Activity { NoWindow, Inactive, Active };

bool in_zone(const window_policy::Rect& f, window_policy::Point p, double half_width, double height) {
  double centre = f.x + f.width / 2, bottom = f.y + f.height;
  return p.x >= centre - half_width && p.x <= centre + half_width && p.y >= bottom - height && p.y <= bottom;
}

// Steps 2 to 5 of a pass where the window's cursor policy must change, on
// the main thread (with the shell's own view of the window); `applied` is
// updated. Answers what the pass found.
Activity settle_on_main(shell::AppHandle& app, AppState& state, bool& applied) {
  if (!app.has_window(kLabel)) {
    if (auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Release, CursorAction::RecordOnly); !r)
      spdlog::warn("[overlay] failed to clear missing-window cursor policy: {}", r.error());
    applied = false;
    return Activity::NoWindow;
  }
  bool minimal = detail::is_minimal(state);
  auto v = app.window_command(kLabel, "is_visible", Json::object());
  bool visible = v && v.value() == Json(true);
  if (!visible || !minimal) {
    auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Release,
                                              applied ? CursorAction::StopIgnoring : CursorAction::RecordOnly);
    if (r)
      applied = false;
    else
      spdlog::warn("[overlay] failed to clear inactive cursor policy: {}", r.error());
    return Activity::Inactive;
  }
  if (!applied) {
    auto r = detail::apply_cursor_policy_here(app, state, CursorRequest::Keep, CursorAction::Apply);
    applied = r.ok();
    if (!r) spdlog::warn("[overlay] failed to restore cursor policy: {}", r.error());
  }
  return Activity::Active;
}

}  // namespace

milliseconds ProximityLoop::pass() {
  auto state = app_.state();
  // What the reader sees decides whether the window needs anything; only
  // then does the pass go to the main thread, where the decision is made
  // again with the shell's view. A quiet pass stays on this thread: the
  // release it records touches no window.
  Activity activity;
  if (!app_.has_window(kLabel)) {
    activity = Activity::NoWindow;
    if (auto r = detail::apply_cursor_policy_here(app_, *state, CursorRequest::Release, CursorAction::RecordOnly); !r)
      spdlog::warn("[overlay] failed to clear missing-window cursor policy: {}", r.error());
    applied_ = false;
  } else {
    bool minimal = detail::is_minimal(*state);
    bool visible = desktop_->window_visible().value_or(false);
    bool active = visible && minimal;
    if (!active && !applied_) {
      activity = Activity::Inactive;
      if (auto r = detail::apply_cursor_policy_here(app_, *state, CursorRequest::Release, CursorAction::RecordOnly);
          !r)
        spdlog::warn("[overlay] failed to clear inactive cursor policy: {}", r.error());
    } else if (active && applied_) {
      activity = Activity::Active;
    } else {
      bool applied = applied_;
      auto settled = detail::call_on_main<std::pair<Activity, bool>>(
          app_,
          [this, state, applied]() mutable {
            Activity a = settle_on_main(app_, *state, applied);
            return std::make_pair(a, applied);
          },
          running_);
      if (!settled) return pause_;
      activity = settled->first;
      applied_ = settled->second;
    }
  }
  active_ = activity == Activity::Active;
  if (activity != Activity::Active) {
    last_inside_ = false;
    last_proximity_.reset();
    pause_ = kProximityIdlePause;
    return pause_;
  }

  auto frame_read = desktop_->window_frame();
  auto cursor_read = desktop_->pointer();
  if (!frame_read || !cursor_read) {
    pause_ = kProximityIdlePause;  // what it knew is kept
    return pause_;
  }
  const window_policy::Rect f{frame_read->x, frame_read->y, frame_read->width, frame_read->height};
  const window_policy::Point p{cursor_read->x, cursor_read->y};
  const bool in_small_zone = in_zone(f, p, 38, 22);
  const bool reach = in_zone(f, p, 112, 70);
  const bool inside = f.encloses(p);
  const double dx = std::max({f.x - p.x, 0.0, p.x - (f.x + f.width)});
  const double dy = std::max({f.y - p.y, 0.0, p.y - (f.y + f.height)});
  bool proximity = last_proximity_ == true ? reach : in_small_zone;
  pause_ = hover_sample_interval(std::sqrt(dx * dx + dy * dy));

  if ((inside || reach) && app_focus_) {
    // Asked before the paste destination's lock is taken.
    platform::FrontmostApp front = app_focus_->frontmost_app();
    if (front.pid > 0 && front.pid != own_pid_) {
      auto slot = state->paste_destination.last_other_app.lock("paste destination lock poisoned");
      if (!slot->has_value() || (*slot)->pid != front.pid) *slot = FrontmostApp{front.pid, front.name};
    }
  }
  if (inside || last_inside_) {
    json::OrderedJson cursor = json::OrderedJson::object();
    cursor["x"] = p.x - f.x;
    cursor["y"] = p.y - f.y;
    cursor["inside"] = inside;
    detail::emit(app_, "overlay-cursor", cursor);
  }
  if (last_proximity_ != proximity) detail::emit(app_, "overlay-proximity", Json{{"inside", proximity}});
  last_inside_ = inside;
  last_proximity_ = proximity;
  return pause_;
}

void ProximityLoop::run() {
  std::uint64_t seen = wake_generation();
  while (running_->load()) {
    // Only the minimal style on screen has a pointer to sample; otherwise
    // the loop sleeps until a sync, a style change or the exit wakes it.
    sleep_unless_woken(seen, active_ ? std::optional(pause_) : std::nullopt);
    // Read before the pass: a wake while it runs is not lost.
    seen = wake_generation();
    PassCount counted;
    if (!running_->load()) break;
    pass();
  }
}

// ---- start ----

void start(shell::AppHandle& app, LoopPorts ports) {
  auto state = app.state();
  std::int32_t own = ports.own_pid > 0 ? ports.own_pid : static_cast<std::int32_t>(::getpid());
  try {
    auto follow = std::make_shared<FollowLoop>(app, state->overlay.running, ports.desktop);
    spawn_loop("quor-overlay-follow", std::move(follow));
  } catch (const std::exception&) {
    fatal_exit("failed to spawn overlay follow thread");
  }
  try {
    auto proximity = std::make_shared<ProximityLoop>(app, state->overlay.running, ports.app_focus, own, ports.desktop);
    spawn_loop("quor-overlay-proximity", std::move(proximity));
  } catch (const std::exception&) {
    fatal_exit("failed to spawn overlay proximity thread");
  }
  apply_overlay_shadow_for_style(app);
}

}  // namespace quor::overlay
