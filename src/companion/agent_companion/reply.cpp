/*
 * Drives the reply panel from the shared session map and registers the commands its page calls. An
 * answering command changes the session under the sessions lock, releases the lock, writes the
 * response payload to the session's path, then asks for the next waiting session. That step prunes
 * the map, announces the change and either shows the panel with the chosen session or hides it.
 * File writes and window calls stay outside the sessions lock, so what they need is copied out
 * first.
 */
#include "companion/agent_companion/reply.h"

#include <spdlog/spdlog.h>

#include "companion/agent_companion/handoff.h"
#include "companion/agent_companion/session.h"
#include "core/app_state.h"
#include "ui/window_policy/apply.h"

namespace quor::agent_companion {

namespace {

using json::Json;
using json::OrderedJson;

void emit_all(shell::AppHandle& app, std::string_view event, const Json& payload) {
  (void)app.emit(event, payload);
}

void show_without_focus(shell::AppHandle& app) {
  // The lambda holds app by reference, so the handle must still exist when it runs. The window is
  // looked up again inside because the caller's own check was made earlier.
  app.run_on_main([&app] {
    if (!app.has_window(kPanelLabel)) return;
    // A hidden panel comes up where the user is: it keeps its last place
    // while that lies on the pointer's display, else it is centred there.
    // One already up stays put.
    if (!app.window_visible(kPanelLabel)) {
      // Without a readable frame the placement is skipped and the panel is still shown.
      if (auto frame = window_policy::window_frame(app, kPanelLabel))
        (void)window_policy::place_and_apply(
            app, kPanelLabel, window_policy::intent::AgentReply{frame, {frame->width, frame->height}});
    }
    // Raised without taking the keyboard: the user keeps typing where they were.
    (void)app.window_command(kPanelLabel, "show_inactive", Json::object());
  });
}

// The record of a dismiss or disable: the reply is written after the lock is
// released, and the panel moves on only when it was written.
Result<Json> finish_without_text(shell::AppHandle& app, AppState& state, const std::string& id, bool disable) {
  // Copied out because the record may change or be erased once the lock is released.
  std::optional<stdfs::path> path;
  {
    auto sessions = state.agent_companion.sessions.lock();
    auto it = sessions->find(id);
    if (it == sessions->end()) return err("agent session not found");
    if (disable) it->second.enabled = false;
    // Cleared for a dismiss and a disable alike, so the search for the next session cannot choose
    // this one again.
    it->second.waiting_for_input = false;
    path = it->second.response_path;
  }
  // A session without a response path has nobody to write to; it still counts as done and the
  // panel moves on, whereas submit_agent_reply reports an error in that case.
  if (path) {
    AgentResponsePayload p;
    p.session_id = id;
    p.action = disable ? AgentResponseAction::DisableForSession : AgentResponseAction::Dismiss;
    auto written = write_response_payload(*path, p);
    if (!written.ok()) return std::move(written).take_error();
  }
  show_next_agent_reply_or_hide(app, state);
  return Json();
}

}  // namespace

// Does nothing without a panel window. The window properties are set before the panel is raised,
// and the session is sent last; its ordered JSON goes through text to become the plain Json that
// is sent.
void show(shell::AppHandle& app, const OrderedJson& payload) {
  if (!app.has_window(kPanelLabel)) return;
  (void)app.window_command(kPanelLabel, "set_visible_on_all_workspaces", Json{{"value", true}});
  (void)app.window_command(kPanelLabel, "set_always_on_top", Json{{"value", true}});
  (void)app.window_command(kPanelLabel, "unminimize", Json::object());
  show_without_focus(app);
  (void)app.emit_to(kPanelLabel, "agent-reply-session", Json::parse(payload.dump()));
}

// The reply focus is cleared even when there is no panel window, so no session keeps it after the
// panel is gone.
void hide(shell::AppHandle& app) {
  if (app.has_window(kPanelLabel)) (void)app.window_command(kPanelLabel, "hide", Json::object());
  app.state()->agent_companion.focused_reply_session.set(std::nullopt);
}

// Takes the sessions lock itself, so callers release theirs first.
void show_next_agent_reply_or_hide(shell::AppHandle& app, AppState& state) {
  std::optional<OrderedJson> next;
  {
    auto sessions = state.agent_companion.sessions.lock();
    prune_stale_sessions(*sessions);
    // The payloads come with waiting sessions first and newer ones ahead, so the first match is
    // the newest session that can be answered. With a disabled waiting session at 300, an enabled
    // waiting one at 200 and an idle one at 400, the order is 300, 200, 400 and the one at 200 is
    // chosen.
    for (auto& p : session_payloads(*sessions)) {
      if (p["enabled"].get<bool>() && p["waitingForInput"].get<bool>()) {
        next = std::move(p);
        break;
      }
    }
  }
  // Sent whether or not anything was pruned, since callers have usually just changed a session. It
  // carries null; the list itself comes from get_agent_sessions.
  emit_all(app, "agent-sessions-updated", Json());
  if (next) show(app, *next);
  else hide(app);
}

bool emit_dictation_text(shell::AppHandle& app, const std::string& text) {
  // The panel is hidden, never destroyed: once the user closed it (Escape,
  // Mute, the last session answered) its page is no longer read, and text
  // sent there would be lost.
  if (!app.window_visible(kPanelLabel)) return false;
  (void)app.emit_to(kPanelLabel, "agent-reply-dictation-text", Json(text));
  return true;
}

ipc::FeatureIpc companion_ipc() {
  ipc::BundleBuilder b;
  // These type texts are kept by hand: the status names have to match to_string, and the session
  // fields the keys that to_payload writes.
  b.type("AgentStatus", "\"idle\" | \"question\" | \"permission\" | \"error\" | \"completed\"");
  b.type("AgentSessionPayload",
         "{ sessionId: string; agent: string; cwd: string | null; contextLabel: string | null; status: AgentStatus; "
         "enabled: boolean; waitingForInput: boolean; summary: string | null; summaryHtml: string | null; "
         "responsePath: string | null; updatedAtMs: number; addRule: string | null }");
  b.type("AgentCompanionInstallStatus",
         "{ agent: string; label: string; installed: boolean; installedVersion: string | null; "
         "bundledVersion: string; needsUpdate: boolean }");
  b.command<>("get_agent_sessions", {}, "AgentSessionPayload[]", [](ipc::Call& c) -> Result<OrderedJson> {
    // Declared before the guard, so the guard is destroyed first and the lock is released while
    // the state handle is still held.
    auto state = c.state();
    auto sessions = state->agent_companion.sessions.lock();
    // Reading the list also removes stale sessions from the map, without sending
    // agent-sessions-updated.
    prune_stale_sessions(*sessions);
    OrderedJson list = OrderedJson::array();
    for (auto& p : session_payloads(*sessions)) list.push_back(std::move(p));
    return list;
  });
  b.command<>("get_agent_companion_install_statuses", {}, "AgentCompanionInstallStatus[]",
              [](ipc::Call&) -> Result<Json> { return Json::array(); });
  b.command<>("is_agent_companion_available", {}, "boolean", [](ipc::Call&) -> Result<Json> { return Json(false); });
  b.command<std::string>(
      "install_agent_companion", {"agent"}, "AgentCompanionInstallStatus",
      [](ipc::Call& c, std::string agent) { return install_agent_companion(c.app(), agent, install_in_this_build); },
      ipc::Mode::Async);
  b.event(kInstallStatusUpdated, "null");
  return b.build();
}

ipc::FeatureIpc reply_ipc() {
  ipc::BundleBuilder b;
  b.command<std::string, std::string, std::optional<std::string>>(
      "submit_agent_reply", {"sessionId", "text", "addRule"}, "null",
      [](ipc::Call& c, std::string id, std::string text, std::optional<std::string> rule) -> Result<Json> {
        auto state = c.state();
        stdfs::path path;
        {
          auto sessions = state->agent_companion.sessions.lock();
          auto it = sessions->find(id);
          if (it == sessions->end()) return err("agent session not found");
          // A disabled session is refused before anything about it changes, so its waiting flag
          // stays as it was.
          if (!it->second.enabled) return err("agent companion is disabled for this session");
          it->second.waiting_for_input = false;
          if (!it->second.response_path) return err("agent session has no response path");
          // The path is copied so that the file can be written without holding up other users of
          // the session map.
          path = *it->second.response_path;
        }
        AgentResponsePayload p;
        p.session_id = id;
        p.action = AgentResponseAction::Send;
        p.text = std::move(text);
        p.add_rule = std::move(rule);
        auto written = write_response_payload(path, p);
        if (!written.ok()) return std::move(written).take_error();
        show_next_agent_reply_or_hide(c.app(), *state);
        return Json();
      });
  b.command<std::string>("dismiss_agent_reply", {"sessionId"}, "null", [](ipc::Call& c, std::string id) {
    return finish_without_text(c.app(), *c.state(), id, false);
  });
  b.command<std::string>("disable_agent_companion_session", {"sessionId"}, "null",
                         [](ipc::Call& c, std::string id) { return finish_without_text(c.app(), *c.state(), id, true); });
  b.command<std::string>(
      "reenable_agent_companion_session", {"sessionId"}, "null", [](ipc::Call& c, std::string id) -> Result<Json> {
        auto state = c.state();
        std::string agent;
        {
          auto sessions = state->agent_companion.sessions.lock();
          auto payload = reenable_session(*sessions, id);
          if (!payload) return err("agent session not found");
          // The marker is named by agent and session id, and only the id came with the call, so
          // the agent is taken from the payload before the lock goes.
          agent = (*payload)["agent"].get<std::string>();
        }
        remove_disabled_marker(agent, id);
        // Only the list is announced. Enabling does not make a session wait for input, so the
        // panel is not opened here.
        emit_all(c.app(), "agent-sessions-updated", Json());
        return Json();
      });
  b.command<std::optional<std::string>, bool>(
      "set_agent_reply_focus", {"sessionId", "focused"}, "null",
      [](ipc::Call& c, std::optional<std::string> id, bool focused) -> Result<Json> {
        auto state = c.state();
        auto focus = state->agent_companion.focused_reply_session.lock();
        // A focus held by another session survives this session's blur.
        if (focused) *focus = id;
        else if (!id || *focus == id) *focus = std::nullopt;
        return Json();
      });
  b.event("agent-reply-session", "AgentSessionPayload");
  b.event("agent-reply-dictation-text", "string");
  b.event("agent-sessions-updated", "null");
  return b.build();
}

}  // namespace quor::agent_companion
