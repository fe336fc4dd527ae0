/*
 * Decides which window may run which operation. Operations are named by "area|operation" keys, and
 * the table maps each key to a list of grants, each holding window labels and a local-page
 * condition. build_grant_table fills it, first with the base keys for four windows and then with
 * extra keys per window. Lookups go through allows, which denies whatever was not granted, and
 * check turns a denial into an error.
 */
#include "shell/grants.h"

#include <fmt/format.h>

namespace quor::shell {

namespace {
void add_area(std::vector<std::string>& out, const char* area, std::initializer_list<const char*> ops) {
  for (const char* op : ops) out.push_back(fmt::format("{}|{}", area, op));
}
}  // namespace

// Built on the first call and shared by reference afterwards. These keys go to several windows at
// once, so adding one here widens the rights of main, overlay, onboarding and agent-reply
// together.
const std::vector<std::string>& base_operation_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    add_area(k, "app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
                        "remove_listener", "supports_multiple_windows"});
    add_area(k, "event", {"listen", "unlisten", "emit", "emit_to"});
    add_area(k, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
    add_area(k, "menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                         "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                         "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
                         "set_accelerator", "is_checked", "set_checked", "set_icon"});
    add_area(k, "path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                         "is_absolute"});
    add_area(k, "resources", {"close"});
    add_area(k, "tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                         "set_show_menu_on_left_click"});
    add_area(k, "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
    add_area(k, "window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                           "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                           "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                           "is_visible", "is_enabled", "is_always_on_top", "title", "theme", "current_monitor",
                           "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
                           "activity_name", "scene_identifier", "internal_toggle_maximize"});
    return k;
  }();
  return keys;
}

// Appends without looking for duplicates: granting "window|show" to main and then to onboarding
// leaves two grants under one key. Each is limited to local pages.
void GrantTable::grant(const std::string& key, const std::string& window) {
  entries[key].push_back(Grant{true, {window}});
}

// One matching grant is enough, and labels must match exactly. An unknown key, an unlisted window
// or an empty grant list all give false.
bool GrantTable::allows(std::string_view key, std::string_view window, bool page_is_local) const {
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return false;
  for (const Grant& g : it->second) {
    // Skips this grant only; a later one without the local condition could still match.
    if (g.local && !page_is_local) continue;
    for (const auto& w : g.windows)
      if (w == window) return true;
  }
  return false;
}

Result<void> GrantTable::check(std::string_view key, std::string_view window, bool page_is_local) const {
  if (allows(key, window, page_is_local)) return ok();
  return errf("Command {} not allowed by ACL", key);
}

GrantTable build_grant_table() {
  GrantTable t;
  // transform-preview is left out on purpose of this loop's list and gets just the three keys
  // granted to it below, so "event|emit" from it is denied.
  for (const char* w : {"main", "overlay", "onboarding", "agent-reply"})
    for (const auto& k : base_operation_keys()) t.grant(k, w);
  auto grant_all = [&t](const char* window, std::initializer_list<const char*> keys) {
    for (const char* k : keys) t.grant(k, window);
  };
  // State-changing window operations are not among the base keys, so they are listed per window:
  // "window|show" is allowed for main and onboarding but denied for overlay.
  grant_all("main", {"window|show", "window|hide", "window|set_focus", "window|set_position", "window|set_effects",
                     "window|start_dragging",
                     "dialog|message", "download|save", "process|restart", "store|load", "store|get", "store|set", "store|save",
                     "updater|check", "updater|download", "updater|install", "updater|download_and_install"});
  grant_all("overlay", {"window|set_size", "window|start_dragging"});
  grant_all("onboarding", {"window|show", "window|hide", "window|close", "window|set_focus", "window|start_dragging",
                           "store|load", "store|get", "store|set", "store|save"});
  grant_all("agent-reply", {"window|hide", "window|set_focus", "window|set_size"});
  grant_all("transform-preview", {"window|set_size", "event|listen", "event|unlisten"});
  return t;
}

}  // namespace quor::shell
