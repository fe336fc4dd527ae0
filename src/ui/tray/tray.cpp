/*
 * Creates the tray icon and connects it to the rest of the program: menu clicks go to the menu
 * handler, left clicks open the home section. It also records in state.tray.panel whether a panel
 * shows the icon. Callers who ask before that is known are queued there and run when the first
 * answer arrives.
 */
#include "ui/tray/tray.h"

#include "core/app_state.h"
#include "ui/tray/lifecycle.h"
#include "ui/tray/menu.h"

namespace quor::tray {

Result<std::string> install(shell::AppHandle& app, AppState& state) {
  auto* facility = app.tray();
  if (!facility) return err("this shell has no tray");
  auto menu = build_tray_menu(app, state);
  if (!menu) return err(menu.error());
  auto image = decode_png(idle_icon_value().png);
  if (!image) return err(image.error());

  shell::TrayIconSpec spec;
  spec.id = kTrayId;
  spec.icon = std::move(*image);
  spec.icon_as_template = true;
  spec.menu = *menu;
  spec.menu_on_left_click = false;
  spec.tooltip = ready_tooltip(hotkey_label(state));
  // Copied now because spec is moved into new_tray below.
  std::string tooltip = spec.tooltip;
  shell::AppHandle* handle = &app;
  spec.on_tray_event = [handle](const shell::TrayEvent& e) { handle_tray_event(*handle, e); };
  spec.on_menu_event = [handle](const std::string& id) { handle_tray_menu_event(*handle, id); };
  // Held weakly so that the icon's callback does not keep the state alive; once the state is gone
  // the callback does nothing.
  std::weak_ptr<AppState> weak = app.state();
  spec.on_panel_change = [weak](bool shown) {
    auto st = weak.lock();
    if (!st) return;
    std::vector<std::function<void(bool)>> waiting;
    {
      auto panel = st->tray.panel.lock("tray lock poisoned");
      panel->shown = shown;
      // Taken out under the lock but run after it is released, so a callback may call
      // when_panel_known itself without blocking on the same lock. The swap also empties the
      // queue, so a later change does not run them again.
      waiting.swap(panel->waiting);
    }
    for (auto& then : waiting) then(shown);
  };
  auto icon = facility->new_tray(std::move(spec));
  if (!icon) return err(icon.error());
  return tooltip;
}

void when_panel_known(AppState& state, std::function<void(bool shown)> then) {
  std::optional<bool> shown;
  {
    auto panel = state.tray.panel.lock("tray lock poisoned");
    shown = panel->shown;
    // Looking and queueing under one lock leaves no gap in which the answer could arrive and miss
    // this callback. It is moved away only when there is no answer, so the call below still has
    // it.
    if (!shown) panel->waiting.push_back(std::move(then));
  }
  if (shown) then(*shown);
}

void handle_tray_event(shell::AppHandle& app, const shell::TrayEvent& e) {
  // Reacting to the press alone keeps the release of the same click from opening the window a
  // second time.
  if (e.kind != shell::TrayEventKind::Click || e.button != shell::MouseButton::Left ||
      e.state != shell::ButtonState::Down)
    return;
  if (auto& show = menu_hooks().show_main_section_for) show(app, "home", false);
}

}  // namespace quor::tray
