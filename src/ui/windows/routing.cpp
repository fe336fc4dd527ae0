/*
 * Decides which window comes up, and whether it takes the focus, from the sign-in gate, the
 * onboarding flag and the permissions. The routing functions pick a label and hand it to
 * show_window, which moves to the main thread before the window is placed and shown. Account
 * state, placement and the pointer test come through one shared hook table, which has no lock. The
 * onboarding window's always-on-top level is raised only for the privacy list and is lowered again
 * on several other paths.
 */
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/store/kv_store.h"
#include "core/util/panic.h"
#include "ui/permissions/permissions.h"
#include "ui/windows/windows.h"

namespace quor::windows {

namespace {

const json::Json kNoArgs = json::Json::object();

// Must list the same labels as classify: one missing here would have its focus overlooked by
// application_active, and one missing there would be refused by show_window_on_main.
constexpr const char* kLabels[] = {"main", "overlay", "transform-preview", "agent-reply", "onboarding"};

Hooks& hooks_table() {
  static Hooks h;
  return h;
}

bool dictation_allowed(shell::AppHandle& app) {
  auto& gate = hooks_table().dictation_allowed;
  // With no gate installed the answer is no, so show_main_section_for leads to the main window
  // without a navigation event.
  if (!gate) return false;
  return gate(*app.state());
}

void set_always_on_top(shell::AppHandle& app, std::string_view label, bool on) {
  (void)app.window_command(label, "set_always_on_top", json::Json{{"value", on}});
}

// The application is active while one of its windows holds the focus.
bool application_active(shell::AppHandle& app) {
  for (const char* label : kLabels) {
    if (!app.has_window(label)) continue;
    auto r = app.window_command(label, "is_focused", kNoArgs);
    // A failed or non-boolean answer counts as not focused, so a passive show stays quiet when the
    // focus cannot be read.
    if (r && r->is_boolean() && r->get<bool>()) return true;
  }
  return false;
}

}  // namespace

Hooks& hooks() { return hooks_table(); }
void reset_hooks() { hooks_table() = Hooks{}; }

std::optional<WindowKind> classify(std::string_view label) {
  if (label == "main" || label == "onboarding") return WindowKind::Regular;
  if (label == "overlay" || label == "transform-preview" || label == "agent-reply") return WindowKind::Panel;
  return std::nullopt;
}

void show_window(shell::AppHandle& app, std::string_view label, bool passive) {
  if (app.on_main_thread()) return show_window_on_main(app, label, passive);
  try {
    // The label is copied because the caller's string_view may be gone when the task runs. The app
    // is captured by reference and must outlive the task.
    app.run_on_main([&app, label = std::string(label), passive] { show_window_on_main(app, label, passive); });
  } catch (const std::exception& e) {
    spdlog::warn("[windows] failed to schedule show_window: {}", e.what());
  }
}

void show_window_on_main(shell::AppHandle& app, std::string_view label, bool passive) {
  if (!app.has_window(label)) return;
  auto kind = classify(label);
  if (!kind) {
    spdlog::warn("[windows] show_window: unknown window '{}'", label);
    return;
  }
  if (label == "main" || label == "onboarding") {
    // Placing comes before showing, so the window does not appear at its old position and then
    // jump.
    if (auto& place = hooks_table().place) place(app, label, false);
  }
  // Undoes the raised level that apply_onboarding_privacy_list_placement may have left.
  if (label == "onboarding") set_always_on_top(app, label, false);
  // Passive alone does not make the show quiet: if one of the application's windows already has
  // the focus, a regular window still takes it.
  bool quiet = passive && !application_active(app);
  if (*kind == WindowKind::Panel || quiet) {
    (void)app.window_command(label, "show_inactive", kNoArgs);
    return;
  }
  (void)app.window_command(label, "show", kNoArgs);
  (void)app.window_command(label, "set_focus", kNoArgs);
}

void show_main_section_for(shell::AppHandle& app, std::string_view section, bool passive) {
  bool allowed = dictation_allowed(app);
  bool completed = is_onboarding_completed(app);
  if (allowed) {
    if (completed && permissions::check_permissions().all_granted()) {
      show_window(app, "main", passive);
      (void)app.emit("main-navigate", json::Json(std::string(section)));
    } else {
      // Reached when the flag is unset or a permission is missing. The main window is not hidden
      // here, unlike in route_after_sign_in.
      show_window(app, "onboarding", passive);
    }
    return;
  }
  // The gate is closed: the main window shows the sign-in screen on
  // whatever section it holds.
  if (app.has_window("onboarding")) {
    set_always_on_top(app, "onboarding", false);
    (void)app.window_command("onboarding", "hide", kNoArgs);
  }
  show_window(app, "main", passive);
}

void route_after_sign_in(shell::AppHandle& app, bool passive) {
  if (is_onboarding_completed(app) && permissions::check_permissions().all_granted()) {
    // That function reads the gate again, so a gate still closed at this point gives the main
    // window without navigation to "home".
    show_main_section_for(app, "home", passive);
    return;
  }
  if (app.has_window("main")) (void)app.window_command("main", "hide", kNoArgs);
  show_window(app, "onboarding", passive);
}

void close_onboarding_for_signed_out(shell::AppHandle& app, bool passive) {
  // A hidden or missing onboarding window ends the call, so the main window is not brought up in
  // that case.
  if (!app.has_window("onboarding") || !app.window_visible("onboarding")) return;
  set_always_on_top(app, "onboarding", false);
  (void)app.window_command("onboarding", "hide", kNoArgs);
  show_window(app, "main", passive);
}

bool is_onboarding_completed(shell::AppHandle&) {
  auto store = store::JsonStore::open("settings.json");
  if (!store) return false;
  auto v = (*store)->get("onboarding.completed");
  // An unreadable store, a missing key or the string "true" all read as not completed, which leads
  // to onboarding again.
  return v && v->is_boolean() && v->get<bool>();
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  auto set_icon = [&] {
    if (!app.has_window("main")) return;
    auto r = app.window_command("main", "set_application_icon", kNoArgs);
    if (!r) spdlog::warn("[windows] application icon not set: {}", r.error());
  };
  if (event.kind == shell::RunEventKind::Ready) {
    set_icon();
    return;
  }
  if (event.kind != shell::RunEventKind::Reopen) return;
  set_icon();
  if (app.has_window("overlay") && app.window_visible("overlay")) {
    auto& on_overlay = hooks_table().pointer_on_overlay;
    // With the pointer on the visible overlay, a reopen ends after the icon and leaves the main
    // window and the focus alone.
    if (on_overlay && on_overlay(app)) return;
  }
  show_main_section_for(app, "home", false);
}

void restore_onboarding_window_level(shell::AppHandle& app) {
  try {
    app.run_on_main([&app] {
      // Checked inside the task, since the window may have closed between posting and running.
      if (!app.has_window("onboarding")) return;
      auto r = app.window_command("onboarding", "set_always_on_top", json::Json{{"value", false}});
      if (!r) spdlog::warn("[onboarding] failed to restore onboarding window level: {}", r.error());
    });
  } catch (const std::exception& e) {
    spdlog::warn("[onboarding] failed to schedule window-level restore: {}", e.what());
  }
}

void park_onboarding_beside_privacy_list(shell::AppHandle& app) {
  try {
    app.run_on_main([&app] { apply_onboarding_privacy_list_placement(app); });
  } catch (const std::exception& e) {
    spdlog::warn("[onboarding] failed to schedule onboarding placement: {}", e.what());
  }
}

void apply_onboarding_privacy_list_placement(shell::AppHandle& app) {
  if (!app.has_window("onboarding") || !app.window_visible("onboarding")) return;
  auto& place = hooks_table().place;
  // A failed move is only logged; the window is still raised below so that the settings window
  // does not cover it.
  if (!place || !place(app, "onboarding", true)) spdlog::warn("[onboarding] failed to move beside the desktop settings");
  auto r = app.window_command("onboarding", "set_always_on_top", json::Json{{"value", true}});
  if (!r) spdlog::warn("[onboarding] failed to keep onboarding above the desktop settings: {}", r.error());
}

}  // namespace quor::windows
