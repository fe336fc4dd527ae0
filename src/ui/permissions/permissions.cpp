#include "ui/permissions/permissions.h"

#include <spawn.h>

#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/process/process.h"
#include "core/util/panic.h"
#include "shell/app_link.h"
#include "speech/audio/audio_state.h"
#include "ui/windows/windows.h"

extern char** environ;

namespace quor::permissions {

namespace {

std::mutex g_mu;
std::shared_ptr<platform::PermissionsPort> g_probe;

// The desktop's own settings tools for each permission, tried in order; the
// first that starts is the one the user sees. Fixed programs and arguments:
// nothing from a page reaches them.
std::map<std::string, std::vector<std::vector<std::string>>, std::less<>>& openers() {
  static std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> m{
      {"microphone", {{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=4"}}},
      {"accessibility", {{"gnome-control-center", "universal-access"}}},
      {"input_monitoring", {}},
  };
  return m;
}

PermissionState from_probe(platform::ProbeAnswer a) {
  switch (a) {
    case platform::ProbeAnswer::Granted:
      return PermissionState::Granted;
    case platform::ProbeAnswer::Denied:
      return PermissionState::Denied;
    case platform::ProbeAnswer::NotDetermined:
      break;
  }
  return PermissionState::NotDetermined;
}

bool start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  process::spawn_reaped(pid);
  return true;
}

void spawn_detached(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] { run_thread_entry("permissions", fn); }).detach();
  } catch (const std::system_error&) {
    fatal_exit("failed to spawn thread");
  }
}

}  // namespace

std::string_view to_string(PermissionState s) {
  switch (s) {
    case PermissionState::Granted:
      return "granted";
    case PermissionState::Denied:
      return "denied";
    case PermissionState::NotDetermined:
      break;
  }
  return "not_determined";
}

json::OrderedJson to_json(const PermissionStatus& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["microphone"] = to_string(s.microphone);
  o["accessibility"] = to_string(s.accessibility);
  o["input_monitoring"] = to_string(s.input_monitoring);
  return o;
}

void set_probe(std::shared_ptr<platform::PermissionsPort> p) {
  std::lock_guard lk(g_mu);
  g_probe = std::move(p);
}

std::shared_ptr<platform::PermissionsPort> probe() {
  std::lock_guard lk(g_mu);
  return g_probe;
}

PermissionStatus status_of(const platform::ProbeReading& r) {
  PermissionStatus s;
  s.microphone = from_probe(r.microphone);
  // Never undetermined: the bus is there with accessibility on, or it is not.
  s.accessibility = r.accessibility == platform::ProbeAnswer::Granted ? PermissionState::Granted
                                                                       : PermissionState::Denied;
  s.input_monitoring = from_probe(r.input_monitoring);
  return s;
}

PermissionStatus check_permissions() {
  auto p = probe();
  if (!p) return PermissionStatus{};
  return status_of({p->microphone(), p->accessibility(), p->input_monitoring()});
}

void announce_changes(shell::AppHandle& app) {
  auto p = probe();
  if (!p) return;
  p->on_change([link = shell::AppLink::of(app)](const platform::ProbeReading& reading) {
    link->with([&](shell::AppHandle& a) { (void)a.emit("permissions-changed", json::Json(to_json(status_of(reading)))); });
  });
}

void set_settings_opener(std::string_view pane, std::vector<std::vector<std::string>> candidates) {
  std::lock_guard lk(g_mu);
  openers()[std::string(pane)] = std::move(candidates);
}

void open_settings_pane(shell::AppHandle& app, std::string_view pane) {
  windows::park_onboarding_beside_privacy_list(app);
  std::vector<std::vector<std::string>> candidates;
  {
    std::lock_guard lk(g_mu);
    auto it = openers().find(pane);
    if (it != openers().end()) candidates = it->second;
  }
  for (const auto& argv : candidates)
    if (!argv.empty() && start_program(argv)) return;
  spdlog::info("[permissions] no settings program found for {}", pane);
}

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("PermissionState", "\"granted\" | \"denied\" | \"not_determined\"");
  b.type("PermissionStatus",
         "{ microphone: PermissionState; accessibility: PermissionState; input_monitoring: PermissionState }");
  b.command<>("check_permissions", {}, "PermissionStatus",
              [](ipc::Call&) -> Result<json::OrderedJson> { return to_json(check_permissions()); });
  b.event("permissions-changed", "PermissionStatus");
  b.command<>("request_microphone_permission", {}, "null", [](ipc::Call& c) -> Result<json::Json> {
    auto state = check_permissions().microphone;
    if (state == PermissionState::Granted) {
      // Opening the input once now makes the first real recording start at once.
      std::shared_ptr<AppState> app_state = c.state();
      spawn_detached([app_state] {
        if (app_state->audio) app_state->audio->warm_up();
      });
    } else {
      // No prompt exists here: with no audio server, or one without an input
      // source, the user picks or connects a microphone in the sound settings.
      open_settings_pane(c.app(), "microphone");
    }
    return ipc::null();
  });
  b.command<>("request_accessibility_permission", {}, "null", [](ipc::Call& c) -> Result<json::Json> {
    auto p = probe();
    // Where the desktop itself asks for keyboard control, its dialog comes back.
    if (p) (void)p->ask_desktop_again("accessibility");
    std::string why = "no accessibility probe";
    if (p && p->enable_accessibility(&why)) return ipc::null();
    spdlog::warn("[permissions] could not turn on desktop accessibility: {}", why);
    open_settings_pane(c.app(), "accessibility");
    return ipc::null();
  });
  b.command<>("request_input_monitoring_permission", {}, "null", [](ipc::Call& c) -> Result<json::Json> {
    if (check_permissions().input_monitoring == PermissionState::Granted) return ipc::null();
    // Where the desktop binds the shortcuts, it asks the user again.
    if (auto p = probe(); p && p->ask_desktop_again("input_monitoring")) return ipc::null();
    // Key observation needs an X display; no setting can grant it elsewhere.
    open_settings_pane(c.app(), "input_monitoring");
    return ipc::null();
  });
  return b.build();
}

}  // namespace quor::permissions
