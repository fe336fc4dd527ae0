/*
 * Binds each Services member to the real clipboard, keyboard, cloud, overlay and window code, and
 * counts the workers that run on top of them. defaults() builds the set, services() keeps one
 * shared copy for the process, and reset_services() overwrites that copy in place. Copying first
 * waits for the shortcut keys to come up, since held keys would disturb the typed chord.
 * spawn_worker wraps the spawn member with a counter that workers_in_flight() reads.
 */
#include "transforms/transform_run/services.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "diagnostics/health/diagnostics.h"
#include "dictation/hotkey/binding.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "dictation/paste/clipboard.h"
#include "dictation/paste/paste.h"
#include "ui/overlay/overlay.h"
#include "ui/tray/lifecycle.h"
#include "ui/window_policy/apply.h"
#include "ui/window_policy/placement.h"
#include "ui/windows/windows.h"

namespace quor::transform_run {

namespace {

constexpr std::string_view kPreviewLabel = "transform-preview";
constexpr std::chrono::milliseconds kShortcutReleaseLimit{1500};
const json::Json kNoArgs = json::Json::object();

// Copy and paste need all four parts, so a platform lacking one counts as no platform at all. The
// shared pointer keeps it alive for as long as the caller is using it.
std::shared_ptr<const paste::Platform> platform_with_keys() {
  auto p = paste::installed_platform();
  if (!p || !p->pasteboard || !p->focus || !p->keys || !p->activation) return nullptr;
  return p;
}

// Without a usable display frame the panel goes to the middle of the
// pointer's display (or the first one).
void centre_preview(shell::AppHandle& app) {
  auto env = window_policy::environment(app, kPreviewLabel);
  if (!env) return;
  const window_policy::Display* d = env->cursor_display();
  if (!d) return;
  auto frame = window_policy::window_frame(app, kPreviewLabel);
  // 560 by 320 stands in when the window's frame is unknown. On a visible area of 1920 by 1080 at
  // 0,0 that puts the corner at 680,380.
  const double w = frame ? frame->width : 560, h = frame ? frame->height : 320;
  const auto& area = d->visible_frame;
  (void)app.window_command(kPreviewLabel, "set_position",
                           json::Json{{"x", area.x + (area.width - w) / 2}, {"y", area.y + (area.height - h) / 2}});
}

// Position and window flags are set before the window is shown, so it does not appear in one place
// and then jump. No frame, or a placement that gives no rectangle, leads to the centred fallback.
void show_preview(shell::AppHandle& app) {
  std::optional<window_policy::Rect> placed;
  if (auto frame = window_policy::window_frame(app, kPreviewLabel))
    placed = window_policy::place_and_apply(app, kPreviewLabel,
                                            window_policy::intent::Preview{{frame->width, frame->height}});
  if (!placed) centre_preview(app);
  (void)app.window_command(kPreviewLabel, "set_visible_on_all_workspaces", json::Json{{"value", true}});
  (void)app.window_command(kPreviewLabel, "set_always_on_top", json::Json{{"value", true}});
  // A panel is shown without taking the focus: the application that had the
  // selection keeps it.
  windows::show_window(app, kPreviewLabel, true);
}

// A code missing from the key table counts as an ordinary key, so the wait below includes it.
bool is_modifier(std::uint16_t code) {
  for (const auto& k : hotkey::key_table())
    if (k.key_code == code) return k.kind == hotkey::KeyKind::Modifier;
  return false;
}

// X11 turns the press of a grabbed chord into a grab of the whole keyboard
// until its key is released; the copy and paste chords typed meanwhile would
// reach us instead of the focused window. So they wait, a bounded time, until
// the keys of the Transform shortcuts and of the preview chords are up (held
// modifiers are released by the key injection itself).
void wait_for_shortcut_keys_released(AppState& state) {
  const auto monitor = state.hotkey.key_monitor;
  // Without a monitor the key state cannot be read, so the capture goes ahead at once.
  if (!monitor) return;
  std::vector<std::uint16_t> codes{hotkey::kReturnCode, hotkey::kEscapeCode};
  auto add = [&](const hotkey::HotkeyBinding& b) {
    for (auto c : b.key_codes())
      if (!is_modifier(c)) codes.push_back(c);
  };
  add(state.hotkey.transform.get());
  // Any of the custom shortcuts may have started this run, so their keys are all watched, not just
  // those of the general one.
  for (const auto& s : state.transform.custom_bindings.get()) add(s.binding);
  const auto deadline = std::chrono::steady_clock::now() + kShortcutReleaseLimit;
  for (;;) {
    bool down = false;
    // Once one key is found down, the || skips the query for the rest of this round.
    for (auto c : codes) down = down || monitor->physical_state({c}) != 0;
    // Time running out ends the wait just like released keys do, and the caller is not told which
    // it was. Keys are checked before the clock, so at least one reading is taken.
    if (!down || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Services defaults() {
  Services s;
  s.frontmost_pid = [] {
    auto p = paste::installed_platform();
    return p && p->focus ? p->focus->frontmost_pid() : -1;
  };
  s.own_pid = [] { return static_cast<std::int32_t>(::getpid()); };
  s.capture_selection = [](AppState& state) -> Result<std::string> {
    auto p = platform_with_keys();
    if (!p) return err("Could not create copy keyboard events.");
    wait_for_shortcut_keys_released(state);
    return paste::capture_selected_text_preserving_clipboard(*p);
  };
  s.paste_text = [](const std::string& text, std::int32_t pid) -> Result<void> {
    auto p = platform_with_keys();
    // A missing platform is reported with the same text as a failed key event, so callers handle
    // one kind of error.
    if (!p) return err(std::string(paste::failure_message(paste::FailureReason::EventCreationFailed)));
    auto r = paste::paste_text(*p, text, pid);
    if (const auto* f = std::get_if<paste::PasteFailure>(&r)) return err(std::string(paste::failure_message(f->reason)));
    return ok();
  };
  s.copy_text = [](const std::string& text) { return paste::copy_text(text); };
  // is_running is asked first, so a process that has ended answers false without an attempt to
  // activate it.
  s.activate = [](std::int32_t pid) {
    auto p = paste::installed_platform();
    return p && p->activation && p->activation->is_running(pid) && p->activation->activate(pid);
  };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.refine = [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view text,
                std::string_view language, const transform::TransformRole& role) {
    return cloud_refine::refine_transform_cloud(app, state, text, language, role);
  };
  s.preflight = [](shell::AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view language) {
    return cloud_refine::preflight_transform_cloud(app, state, language);
  };
  // Only the two states a Transform uses are matched by their wire names; any other name falls
  // through and changes nothing.
  s.sync_overlay = [](shell::AppHandle& app, std::string_view name) {
    for (auto st : {overlay::OverlayState::Idle, overlay::OverlayState::Transforming})
      if (overlay::wire_name(st) == name) return overlay::sync_overlay_for_state(app, st);
  };
  s.present_lifecycle = [](AppState& state, shell::AppHandle& app) { tray::present_lifecycle(state, app); };
  s.record_paste_health = [](shell::AppHandle& app, AppState& state, const diagnostics::PasteHealth& h) {
    diagnostics::record_paste_health(app, state, h);
  };
  s.show_preview_panel = show_preview;
  s.hide_preview_panel = [](shell::AppHandle& app) {
    if (app.has_window(kPreviewLabel)) (void)app.window_command(kPreviewLabel, "hide", kNoArgs);
  };
  s.show_main_section = [](shell::AppHandle& app, std::string_view section) {
    if (app.on_main_thread()) return windows::show_main_section_for(app, section, false);
    // The section is copied into a string because the caller's view may be gone by the time the
    // main thread runs this. The app handle is held by reference and must outlive the queued call.
    app.run_on_main([&app, section = std::string(section)] { windows::show_main_section_for(app, section, false); });
  };
  // The thread is detached, so nobody joins it; the worker count is what tells whether one is
  // still busy. std::thread reports a failed start with std::system_error, which the handler
  // catches.
  s.spawn = [](std::function<void()> body) {
    try {
      std::thread([body = std::move(body)] { run_thread_entry("transform", body); }).detach();
    } catch (const std::exception&) {
      fatal_exit("failed to spawn thread");
    }
  };
  return s;
}

}  // namespace

// The static is built on the first call, and the language makes that first call safe against a
// race. Replacing members afterwards is not synchronised, so do it while no worker is using them.
Services& services() {
  static Services s = defaults();
  return s;
}

void reset_services() { services() = defaults(); }

namespace {
std::atomic<int> g_workers{0};

// Ties one count to one object's lifetime. Copying is forbidden because a copy would subtract
// without having added.
struct CountedWorker {
  CountedWorker() { g_workers.fetch_add(1, std::memory_order_relaxed); }
  ~CountedWorker() { g_workers.fetch_sub(1, std::memory_order_release); }
  CountedWorker(const CountedWorker&) = delete;
  CountedWorker& operator=(const CountedWorker&) = delete;
};
}  // namespace

void spawn_worker(std::function<void()> body) {
  // Counted before the spawn, so there is no moment when a worker has been requested but is not in
  // the number. It sits in a shared_ptr because std::function needs a copyable callable and
  // CountedWorker is not one.
  auto counted = std::make_shared<CountedWorker>();
  services().spawn([body = std::move(body), counted = std::move(counted)]() mutable {
    body();
    // Gives up this copy's share as soon as the body is done. If the body throws, the count goes
    // down when the callable is destroyed instead.
    counted.reset();
  });
}

// The acquire pairs with the release in the destructor: a caller that sees the count drop to zero
// also sees what those workers wrote.
int workers_in_flight() { return g_workers.load(std::memory_order_acquire); }

}  // namespace quor::transform_run
