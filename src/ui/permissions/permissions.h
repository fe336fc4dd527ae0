#pragma once
// The three permissions dictation needs (microphone, accessibility, input
// monitoring), as the installed probe answers them, the event that announces
// a change, and their request commands.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/ipc/ipc.h"
#include "core/util/json.h"
#include "platform/ports/permissions.h"
#include "shell/app_handle.h"

namespace quor::permissions {

enum class PermissionState : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2 };

struct PermissionStatus {
  PermissionState microphone = PermissionState::NotDetermined;
  PermissionState accessibility = PermissionState::Denied;
  PermissionState input_monitoring = PermissionState::NotDetermined;
  bool all_granted() const {
    return microphone == PermissionState::Granted && accessibility == PermissionState::Granted &&
           input_monitoring == PermissionState::Granted;
  }
  bool operator==(const PermissionStatus&) const = default;
};

std::string_view to_string(PermissionState s);
// {"microphone":..,"accessibility":..,"input_monitoring":..} in that order.
json::OrderedJson to_json(const PermissionStatus& s);

// The probe the checks read; installed at start-up (tests install fakes).
// Without one every permission reads as not given. The product's probe
// answers from its last reading (monitor.h), so a check never waits on the
// desktop's services.
void set_probe(std::shared_ptr<platform::PermissionsPort> probe);
std::shared_ptr<platform::PermissionsPort> probe();

// Reads all three; never fails, never prompts, callable from any thread.
PermissionStatus check_permissions();
PermissionStatus status_of(const platform::ProbeReading& reading);

// From now on a change the probe notices is sent to every window as
// "permissions-changed" with the new status.
void announce_changes(shell::AppHandle& app);

// Hands the user to the desktop's settings for one permission ("microphone",
// "accessibility", "input_monitoring"): the onboarding window is parked
// beside it first. A failure to open is dropped.
void open_settings_pane(shell::AppHandle& app, std::string_view pane);
// The program and arguments open_settings_pane starts per pane; tests point
// them at a stand-in. An empty list opens nothing for that pane.
void set_settings_opener(std::string_view pane, std::vector<std::vector<std::string>> candidates);

// The permissions bundle: "check_permissions", the three requests and the
// event "permissions-changed".
ipc::FeatureIpc ipc();

}  // namespace quor::permissions
