#pragma once
// Start-up and shut-down of the application.
#include <memory>
#include <vector>

#include "app_state.h"
#include "ipc/ipc.h"
#include "shell/shell.h"

namespace quor::app {

// The 22 feature bundles in registry order (those built so far).
std::vector<ipc::FeatureIpc> feature_bundles();

// Builds AppState part by part in declaration order.
std::shared_ptr<AppState> build_state();

// The setup hook: runs on the main thread once the event loop is ready.
Result<void> setup(shell::AppHandle& app, std::shared_ptr<AppState> state);

// The event loop's callback for every run event.
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// Runs the whole start-up sequence on the given shell and its event loop;
// returns the loop's exit code. Fatal start-up errors end the process.
int run(std::unique_ptr<shell::Shell> shell);

// run() on the platform's shell.
int run_default();

}  // namespace quor::app
