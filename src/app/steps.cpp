// What start-up calls in each subsystem. One block per subsystem: a
// subsystem joins the start-up by filling its entries here (and its hooks
// into others in install_hooks). Entries of subsystems this build does not
// have yet stay empty; the setup hook skips them.
#include <thread>

#include <spdlog/spdlog.h>

#include "cloud/account/account.h"
#include "cloud/account/commands.h"
#include "app/run.h"
#include "app/setup.h"
#include "core/app_state.h"
#include "core/deep_link/deep_link.h"
#include "dictation/flow/dictation.h"
#include "dictation/dictation_pipeline/output.h"
#include "diagnostics/health/diagnostics.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "speech/model_loader/loader.h"
#include "speech/model_residency/residency.h"
#include "diagnostics/native_smoke/native_smoke.h"
#include "ui/overlay/overlay.h"
#include "dictation/paste/clipboard.h"
#include "dictation/paste/paste.h"
#include "ui/permissions/monitor.h"
#include "ui/permissions/permissions.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/permissions_probe.h"
#include "platform/linux/session_ports.h"
#include "platform/linux/x11_desktop_reader.h"
#include "settings/preferences/hooks.h"
#include "settings/preferences/store.h"
#include "speech/transcriber_parakeet/model_dir.h"
#include "transforms/transform_run/entry.h"
#include "ui/tray/menu.h"
#include "ui/tray/tray.h"
#include "ui/window_policy/apply.h"
#include "ui/windows/windows.h"

namespace quor::app {

namespace {
diagnostics::PermissionView permission_view(const permissions::PermissionStatus& s) {
  return {std::string(permissions::to_string(s.microphone)), std::string(permissions::to_string(s.accessibility)),
          std::string(permissions::to_string(s.input_monitoring))};
}
}  // namespace

void install_ports() {
  // ---- permissions, also as diagnostics read them: the session's services
  // are asked on a thread of their own, and every check answers at once ----
  permissions::set_probe(std::make_shared<permissions::ProbeMonitor>(platform::linux_desktop::make_permissions_probe()));
  diagnostics::set_permissions_source([] { return permission_view(permissions::check_permissions()); });
}

void install_hooks() {
  // ---- model loader: a changed model choice reloads ----
  model_loader::install_settings_hooks();
  // The Parakeet installer serves the model files code before any load or
  // availability question can reach it.
  parakeet::install_model_files_hooks();
  // ---- overlay ----
  overlay::install_settings_hooks();
  // An insertion that failed shows its notice after the overlay is back at idle.
  dictation_pipeline::output_hooks().emit_overlay_error = [](shell::AppHandle& app, const std::string& message) {
    overlay::emit_overlay_error(app, message);
  };
  // ---- windows ----
  settings::hooks().show_main_section_for = [](shell::AppHandle& app, std::string_view section) {
    windows::show_main_section_for(app, section, false);
  };
  // The tray menu's window items (History, Settings, Feedback, ...).
  tray::menu_hooks().show_main_section_for = windows::show_main_section_for;
  account::set_window_routes(account::WindowRoutes{
      windows::route_after_sign_in,
      windows::close_onboarding_for_signed_out,
      windows::is_onboarding_completed,
      [] { return permissions::check_permissions().all_granted(); },
      [](shell::AppHandle& app, const std::string& section, bool passive) {
        windows::show_main_section_for(app, section, passive);
      },
      nullptr,
      // Without a tray icon on a panel, nothing else of the application
      // would be on screen while no model is loaded (the overlay waits for
      // one): the main window stays, and its model status says why.
      [](shell::AppHandle& app) {
        auto* a = &app;
        tray::when_panel_known(*app.state(), [a](bool shown) {
          if (!shown) {
            spdlog::info("[tray] no status-icon host shows the tray icon: the main window stays up");
            return;
          }
          if (a->has_window("main")) (void)a->window_command("main", "hide", json::Json::object());
        });
      },
  });
  // ---- account: the sign-in gate ----
  windows::hooks().dictation_allowed = [](AppState& state) {
    return state.account && state.account->dictation_allowed();
  };
  // ---- placement policy: where the main and onboarding windows come up, and
  // whether a reopen finds the pointer on the overlay ----
  windows::hooks().place = window_policy::place_regular_window;
  windows::hooks().pointer_on_overlay = [](shell::AppHandle& app) {
    return window_policy::pointer_on_window(app, window_policy::kOverlayLabel);
  };
  // ---- Transforms: the hotkey thread starts them and acts on the preview chords ----
  transform_run::install_hotkey_hooks();
}

SetupSteps default_steps() {
  SetupSteps s;

  // ---- windows ----
  s.brand = windows::brand;
  s.is_onboarding_completed = windows::is_onboarding_completed;
  s.show_window = windows::show_window;
  s.adopt_all_spaces_panels = windows::adopt_all_spaces_panels;

  // ---- native self-test markers ----
  s.emit_startup_marker = [](shell::AppHandle&) { native_smoke::emit_startup_marker(); };
  s.emit_native_state_marker = [](shell::AppHandle& app, const permissions::PermissionStatus& status,
                                  const std::string& tooltip) {
    native_smoke::emit_native_state_marker(app, permission_view(status), tooltip);
  };

  // ---- settings ----
  s.load_settings = settings::load_settings_from_store;

  // ---- paste and the text pipeline: the session's ports of text insertion
  // (X11 or Wayland), each on a connection of its own; the chords are typed
  // from the main thread, which this runs on ----
  s.install_text_insertion = [](shell::AppHandle& app) {
    using namespace platform::linux_desktop;
    const SessionKind kind = session_kind();
    // Said where the user sees it when the session lacks something.
    const WaylandOffer offer = wayland_offer();
    const std::string line = describe_session(kind, offer);
    if (line.find("missing") != std::string::npos || kind == SessionKind::None)
      spdlog::warn("{}", line);
    else
      spdlog::info("{}", line);
    auto platform = std::make_shared<paste::Platform>();
    TextInsertionPorts ports = open_text_insertion_ports();
    if (!ports.pasteboard) spdlog::warn("[paste] clipboard unavailable: {}", ports.pasteboard_error);
    if (!ports.keys) spdlog::warn("[paste] synthetic keys unavailable: {}", ports.keys_error);
    platform->pasteboard = std::move(ports.pasteboard);
    platform->keys = std::move(ports.keys);
    platform->focus = std::move(ports.focus);
    platform->activation = std::move(ports.activation);
    platform->on_main_thread = paste::main_thread_runner(
        [&app](std::function<void()> job) { app.run_on_main(std::move(job)); }, std::this_thread::get_id());
    paste::install_platform(std::move(platform));
    // A finished dictation's text goes to its target through the clipboard.
    dictation_pipeline::set_output_inserter([](shell::AppHandle& a, const std::shared_ptr<AppState>& state,
                                               const dictation_pipeline::PipelineOutput& output,
                                               const dictation_pipeline::PipelineRequest&) {
      dictation_pipeline::insert_output_text(a, *state, output.text, output.target);
    });
    // The text pipeline reads the frontmost application and the caret context.
    dictation_pipeline::set_platform_ports(platform::linux_desktop::make_app_focus(),
                                           std::make_shared<platform::x11::AtspiInsertionContextProvider>());
  };

  // ---- permissions ----
  s.announce_permission_changes = permissions::announce_changes;
  s.check_permissions = permissions::check_permissions;

  // ---- deep links and account ----
  s.register_deep_links = [](shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
    return deep_link::register_deep_links(app, state, account::deep_link_handler());
  };
  s.account_initialize = account::initialize;

  // ---- overlay: the follow and proximity loops ----
  s.overlay_start = [](shell::AppHandle& app) {
    overlay::LoopPorts ports;
    ports.app_focus = platform::linux_desktop::make_app_focus();
    // The loops sample the pointer and the overlay on an X connection of
    // their own: asking the shell would wake the main thread several times
    // a second while the application is idle. Without one they ask the shell.
    auto window = app.window_command("overlay", "x11_window", json::Json::object());
    auto scale = app.window_command("overlay", "scale_factor", json::Json::object());
    if (window && window.value().is_number_unsigned()) {
      const int factor = scale && scale.value().is_number_integer() ? scale.value().get<int>() : 1;
      if (auto reader = platform::x11::X11DesktopReader::open(window.value().get<std::uint64_t>(), factor); reader)
        ports.desktop = std::move(reader.value());
      else
        spdlog::info("[overlay] the loops read the desktop through the shell: {}", reader.error());
    }
    overlay::start(app, std::move(ports));
  };

  // ---- tray: an icon that cannot be made ends the start-up; a desktop
  // without a status-icon host is no failure here (the icon is made and
  // waits for a host that may never come) ----
  s.tray_install = [](shell::AppHandle& app, const std::shared_ptr<AppState>& state) -> Result<std::string> {
    return tray::install(app, *state);
  };

  // ---- model residency and loader ----
  s.model_residency_start = [](std::shared_ptr<AppState> state) { model_residency::start(std::move(state)); };
  s.spawn_model_load = [](std::shared_ptr<AppState> state, shell::AppHandle& app, std::string model) {
    model_loader::spawn_load(state, app, model);
  };
  s.skip_local_model_load = model_loader::skip_local_model_load;

  // ---- dictation: the microphone's level and fault callbacks, the warm-up ----
  s.install_audio_callbacks = [](shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
    dictation::install_audio_callbacks(app, *state);
  };
  s.warm_up_audio = dictation::warm_up_audio;

  // ---- hotkey: the key listener and the polling loop, each on its thread ----
  install_hotkey_steps(s);

  return s;
}

}  // namespace quor::app
