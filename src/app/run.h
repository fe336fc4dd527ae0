#pragma once
// Start-up and shut-down of the application.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "shell/shell.h"

namespace quor::app {

struct SetupSteps;

// The 22 feature bundles in registry order (those built so far).
std::vector<ipc::FeatureIpc> feature_bundles();

// Builds AppState part by part in declaration order.
std::shared_ptr<AppState> build_state();

// The setup hook: runs on the main thread once the event loop is ready
// (the steps of setup.h as default_steps() wires them).
Result<void> setup(shell::AppHandle& app, std::shared_ptr<AppState> state);

// The platform ports that features reach process-wide (steps.cpp).
void install_ports();
// Each subsystem's entries into the others' hook tables (steps.cpp).
void install_hooks();

// The global keys (hotkeys.cpp): fills the setup steps whose threads run the
// key listener and the polling loop until the exit, which stops them with
// stop_hotkeys and waits up to `limit` (serving the main thread) for them.
void install_hotkey_steps(SetupSteps& steps);
void stop_hotkeys(shell::AppHandle& app, std::chrono::milliseconds limit);

// The event loop's callback for every run event.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// Whether the arguments select the speech-engine child: exactly the first
// argument after the program name is "--speech-engine", byte for byte.
bool is_speech_engine_switch(int argc, const char* const* argv);

// Answers "--help" and "--version" (the only argument) on standard output:
// the text to print, or nullopt when the arguments start the application.
// They need no display, no running instance and no session bus.
std::optional<std::string> command_line_answer(int argc, const char* const* argv);

// `--hotkey press|release` and `--transform-hotkey press|release`: hands the
// edge to the running instance and answers the exit status (an error is
// printed on standard error); nullopt for any other command line.
std::optional<int> hotkey_command(int argc, const char* const* argv);

// Runs the whole start-up sequence on the given shell and its event loop;
// returns the loop's exit code. Fatal start-up errors end the process. The
// context builder is the generated configuration unless a test replaces it.
int run(std::unique_ptr<shell::Shell> shell,
        std::function<shell::ApplicationContext()> build_context = shell::generate_context);

// run() on the platform's shell.
int run_default();

}  // namespace quor::app
