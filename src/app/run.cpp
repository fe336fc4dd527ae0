#include "app/run.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "cloud/account/commands.h"
#include "companion/agent_companion/handoff.h"
#include "app/setup.h"
#include "speech/audio/audio_state.h"
#include "speech/audio_pulse/pulse_audio_input.h"
#include "cloud/cloud_refine/cloud_refine.h"
#include "cloud/cloud_transcribe/flow.h"
#include "cloud/cloud_transcribe/realtime.h"
#include "diagnostics/crash_reporting/crash_reporting.h"
#include "dictation/flow/dictation.h"
#include "dictation/flow/finish.h"
#include "dictation/flow/services.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "dictation/hotkey/key_monitor.h"
#include "dictation/hotkey/polling.h"
#include "speech/model_loader/loader.h"
#include "speech/model_residency/residency.h"
#include "diagnostics/native_smoke/native_smoke.h"
#include "ui/overlay/overlay.h"
#include "dictation/paste/clipboard.h"
#include "dictation/paste/paste.h"
#include "platform/linux/hotkey_bus.h"
#include "platform/linux/secret_store.h"
#include "platform/linux/session_ports.h"
#include "settings/preferences/hooks.h"
#include "ui/tray/lifecycle.h"
#include "transforms/transform_run/services.h"
#include "ui/tray/menu.h"
#include "updater/signed_updater.h"
#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "core/util/panic.h"
#include "core/util/paths.h"
#include "ui/windows/windows.h"

namespace quor::app {

namespace {
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the exit gives a running Transform or dictation finisher to end;
// longer than a keyring call may take before it counts as unavailable.
constexpr std::chrono::milliseconds kWorkerExitWait{4000};
}  // namespace

std::shared_ptr<AppState> build_state() {
  auto state = std::make_shared<AppState>();
  state->audio = std::make_shared<audio::AudioState>(audio_pulse::make_pulse_host());
  state->hotkey.key_monitor = std::make_shared<hotkey::KeyMonitor>();
  state->account = account::make_account_client(platform::linux_secret::make_secret_service_store());
  return state;
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
  auto state = app.state();
  if (event.kind == shell::RunEventKind::Exit) {
    // A Transform worker or a dictation finisher uses the shell, the state
    // and the clipboard until it ends: it gets a few seconds to finish (its
    // paste and the clipboard's restore included) before they go, the loop
    // serving the window and key jobs it waits for. The keys stop first, so
    // that no shortcut starts another one meanwhile. The overlay's loops
    // stop too; a pass already under way (it emits and moves through the
    // shell) ends within the wait. So do the tray's transcribing animation,
    // which posts its frames to the shell, a realtime worker that the exit
    // request cancelled, which ends its current step first, and the
    // account's threads, whose keyring calls give up within the wait.
    stop_hotkeys(app, kWorkerExitWait);
    overlay::stop_loops(*state);
    tray::stop_animation(*state);
    if (!app.serve_main_until(
            [] {
              return transform_run::workers_in_flight() == 0 && dictation::finishers_in_flight() == 0 &&
                     overlay::passes_in_flight() == 0 && overlay::loop_threads_alive() == 0 &&
                     tray::animation_threads_alive() == 0 && cloud_transcribe::realtime_workers_alive() == 0 &&
                     account::threads_in_flight() == 0;
            },
            kWorkerExitWait))
      spdlog::warn(
          "[app] still running at exit: {} Transform worker(s), {} dictation finisher(s), {} overlay pass(es), {} "
          "overlay loop(s), {} tray animation(s), {} realtime worker(s), {} account thread(s)",
          transform_run::workers_in_flight(), dictation::finishers_in_flight(), overlay::passes_in_flight(),
          overlay::loop_threads_alive(), tray::animation_threads_alive(), cloud_transcribe::realtime_workers_alive(),
          account::threads_in_flight());
    // The speech-engine child ends once no dictation holds the backend; load
    // threads still running find their generation stale and publish nothing.
    model_loader::release_model_for_shutdown(*state);
    model_loader::detach_app(app);
    // What only we hold on the clipboard (a restored copy, a copied history
    // entry) would go with us: hand it to the clipboard manager first. Then
    // the clipboard owner thread and its X connection end with the loop, not
    // in static destruction.
    if (auto platform = paste::installed_platform(); platform && platform->pasteboard) {
      if (platform->pasteboard->keep_after_exit()) spdlog::info("[paste] clipboard handed to the clipboard manager");
    }
    paste::install_platform(nullptr);
    dictation_pipeline::set_platform_ports(nullptr, nullptr);
  }
  if (event.kind == shell::RunEventKind::Exit || event.kind == shell::RunEventKind::ExitRequested) {
    overlay::stop_loops(*state);
    // An active capture is discarded; the second call finds the machine shut down.
    dictation::shutdown(app);
  }
  windows::on_run_event(app, event);
}

namespace {
// The neighbours of the dictation flow that exist in this build.
void install_dictation_services() {
  auto& s = dictation::services();
  if (!s.frontmost_app) s.frontmost_app = [] { return platform::linux_desktop::frontmost_app(); };
  if (!s.dictation_allowed)
    s.dictation_allowed = [](AppState& state) { return state.account && state.account->dictation_allowed(); };
  if (!s.dictation_backend) s.dictation_backend = [](AppState& state) { return model_loader::dictation_backend(state); };
  if (!s.reconcile_after_dictation)
    s.reconcile_after_dictation = [](AppState&, shell::AppHandle& app) {
      model_loader::reconcile_after_dictation(app.state(), app);
    };
  // The tray and the overlay follow the dictation, and the overlay's buttons drive it.
  if (!s.present_lifecycle)
    s.present_lifecycle = [](AppState& state, shell::AppHandle& app) { tray::present_lifecycle(state, app); };
  if (!s.emit_overlay_error)
    s.emit_overlay_error = [](shell::AppHandle& app, const std::string& message) {
      overlay::emit_overlay_error(app, message);
    };
  if (!s.sync_overlay_with_dictation)
    s.sync_overlay_with_dictation = [](shell::AppHandle& app) { overlay::sync_overlay_for_locked_recording(app); };
  if (!s.sync_overlay_for_state)
    s.sync_overlay_for_state = [](shell::AppHandle& app, const std::string& name) {
      for (auto st : {overlay::OverlayState::Idle, overlay::OverlayState::Listening, overlay::OverlayState::Transcribing,
                      overlay::OverlayState::Transforming, overlay::OverlayState::Hidden})
        if (overlay::wire_name(st) == name) return overlay::sync_overlay_for_state(app, st);
    };
  auto& controls = overlay::dictation_controls();
  controls.toggle_recording_from_overlay = [](shell::AppHandle& app) {
    return dictation::toggle_recording_from_overlay(app);
  };
  controls.stop_recording = [](shell::AppHandle& app) { dictation::stop_recording(app); };
  controls.cancel_recording = [](shell::AppHandle& app) { return dictation::cancel_recording(app); };
  // A key's step is carried out by the dictation flow, as the page's are.
  hotkey::polling_hooks().run_effects = [](shell::AppHandle& a, AppState& st, dictation::Step step) {
    dictation::run(a, st, std::move(step));
  };
  hotkey::polling_hooks().end_background = [](shell::AppHandle& a, std::uint64_t generation,
                                              dictation::BackgroundEndReason reason) {
    dictation::end_background(a, generation, reason);
  };
  if (!s.begin_realtime_session) cloud_transcribe::install_dictation_cloud(s);
  // Secure-cloud post-processing refines through the service.
  cloud_refine::install_dictation_refiner();
}
}  // namespace

Result<void> setup(shell::AppHandle& app, std::shared_ptr<AppState> state) {
  // ---- dictation: its neighbours, before the first key can start one ----
  install_dictation_services();
  return run_setup(default_steps(), app, std::move(state));
}

std::optional<std::string> command_line_answer(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view arg = argv[1];
  const shell::ApplicationContext defaults;
  if (arg == "--version") return fmt::format("{} {}\n", windows::kProductName, defaults.version);
  if (arg != "--help" && arg != "-h") return std::nullopt;
  return fmt::format(
      "Usage: vantor-vuzoz [--help | --version | vantor-beta://LINK]\n"
      "       vantor-vuzoz --hotkey press|release | --transform-hotkey press|release\n"
      "\n"
      "{}: voice dictation for X11 and Wayland desktops. Hold or tap the\n"
      "hotkey, speak, and the text lands in the application that has the focus.\n"
      "\n"
      "  --help      show this text and exit\n"
      "  --version   show the version and exit\n"
      "  LINK        a vantor-beta:// link, handed to the running instance\n"
      "  --hotkey press|release\n"
      "              the dictation hotkey went down or up (for a Wayland compositor's\n"
      "              key bindings), handed to the running instance\n"
      "  --transform-hotkey press|release\n"
      "              the same for the Transform hotkey\n"
      "\n"
      "Settings and history: $XDG_DATA_HOME/{} (else ~/.local/share/{})\n"
      "Speech models:        $XDG_CACHE_HOME/quor/models (else ~/.cache/quor/models)\n"
      "Logs go to standard output; QUOR_LOG sets what is shown (default \"quor=warn\"),\n"
      "e.g. QUOR_LOG=debug or QUOR_LOG=quor::settings=debug for one module.\n",
      windows::kProductName, paths::kBundleIdentifier, paths::kBundleIdentifier);
}

std::optional<int> hotkey_command(int argc, const char* const* argv) {
  auto edge = platform::linux_desktop::parse_hotkey_command(argc, argv);
  if (!edge) return std::nullopt;
  Result<void> sent = edge->ok() ? platform::linux_desktop::send_hotkey_edge(edge->value()) : Result<void>(err(edge->error()));
  if (sent) return 0;
  std::fprintf(stderr, "vantor-vuzoz: %s\n", sent.error().c_str());
  return edge->ok() ? 1 : 2;
}

bool is_speech_engine_switch(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::strcmp(argv[1], "--speech-engine") == 0;
}

int run(std::unique_ptr<shell::Shell> shell, std::function<shell::ApplicationContext()> build_context) {
  if (auto e = log::init_tracing()) fatal_exit(fmt::format("Unable to install global subscriber: {}", *e));

  std::optional<crash_reporting::Guard> crash_guard = crash_reporting::init();
  // The settings write the user's choice at load and on every change.
  settings::hooks().crash_reporting_switch = [](bool on) { crash_reporting::CRASH_REPORTING_ENABLED.store(on); };
  settings::hooks().refresh_tray_menu = [](shell::AppHandle& app) { tray::refresh_tray_menu(app); };

  windows::set_process_name(windows::kProductName);
  // Before anything runs from the installation folder: an update that an
  // ended process left half installed is finished or undone.
  updater::recover_interrupted_update();
  // Replies that a killed run was still writing are whole texts: they go.
  agent_companion::remove_stale_reply_temporaries();

  // Without a home there is nowhere private to keep the user's words.
  if (auto data = paths::user_data_dir(); !data) {
    std::fprintf(stderr, "Vantor Vuzoz: %s\n", data.error().c_str());
    return 1;
  }
  // The history, the dictionary and the crash reports are the user's alone,
  // also where an earlier start or the web engine made their folders first.
  for (const auto& dir : {paths::data_dir(), paths::cache_root() / paths::kBundleIdentifier})
    if (auto made = fs::make_private_directory(dir); !made) spdlog::warn("[app] {}", made.error());
  platform::linux_desktop::prepare_ports_on_main();
  if (shell) shell->open_display();
  // Subsystems install their hooks into each other (settings hooks among
  // them) before setup can save anything.
  install_hooks();

  ipc::Ipc registry = [] {
    try {
      return ipc::Ipc::create(feature_bundles());
    } catch (const std::exception& e) {
      fatal_exit(e.what());
    }
  }();

  std::shared_ptr<AppState> state = build_state();
  std::shared_ptr<AppState> setup_ref = state;

  shell::ShellConfig config;
  config.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  config.updater_factory = updater::make_updater_factory();
  config.managed_state = state;
  config.window_event_hook = [](shell::AppHandle& app, const shell::WindowEvent& ev) { overlay::on_window_event(app, ev); };
  config.setup = [setup_ref = std::move(setup_ref)](shell::AppHandle& app) mutable -> Result<void> {
    auto ref = std::move(setup_ref);
    return setup(app, std::move(ref));
  };
  config.invoke_handler = registry.invoke_handler();
  // The ports ask the session's services at once (the permissions' first
  // reading opens the desktop's remote keyboard session, which may show its
  // consent dialog): a second launch that only hands a link to the running
  // instance must not ask them anything.
  config.primary_instance = [] { install_ports(); };

  std::optional<shell::ApplicationContext> context;
  StackThread context_thread;
  std::string spawn_error;
  if (!context_thread.start(kContextStackBytes, [&] { context = build_context(); }, &spawn_error))
    fatal_exit(fmt::format("unable to create thread with 8MiB stack: {}", spawn_error));
  if (!context_thread.join() || !context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }

  if (!shell) fatal_exit("error while building Vantor Vuzoz: no application shell");
  auto built = shell->build(std::move(config), std::move(*context));
  if (!built) fatal_exit(fmt::format("error while building Vantor Vuzoz: {}", built.error()));

  int code = shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { on_run_event(app, ev); });
  registry = ipc::Ipc{};
  crash_guard.reset();
  return code;
}

int run_default() {
  std::string why;
  auto shell = shell::make_default_shell(&why);
  if (!shell) {
    if (auto e = log::init_tracing()) fatal_exit(fmt::format("Unable to install global subscriber: {}", *e));
    std::fprintf(stderr, "Vantor Vuzoz: %s\n", why.c_str());
    return 1;
  }
  return run(std::move(shell));
}

}  // namespace quor::app
