#pragma once
// The application shell as start-up drives it: configure, build, run the
// event loop. The GTK backend is the real one; tests use a test shell.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/updater.h"

namespace quor::shell {

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};
// Sent to a window's own page when the window moved: {x, y} in physical pixels.
inline constexpr std::string_view kWindowMovedEvent = "window://moved";

struct ShellConfig {
  // Plugins in installation order: "updater", "process", "dialog", "deep-link", "store".
  std::vector<std::string> plugins;
  std::shared_ptr<AppState> managed_state;
  std::function<void(AppHandle&, const WindowEvent&)> window_event_hook;
  // One-shot; runs on the main thread once the loop is ready and the windows exist.
  std::function<Result<void>(AppHandle&)> setup;
  // One-shot, on the main thread, once this process is known to be the
  // application's running instance and before its windows are made. A second
  // launch, which only hands its links over to that instance, never runs it.
  std::function<void()> primary_instance;
  std::function<bool(ipc::Invocation&&)> invoke_handler;
  // Builds the signed updater from the configured feed and key; without one
  // the page's updater calls are refused.
  UpdaterFactory updater_factory;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application from the configuration and the generated context.
  virtual Result<void> build(ShellConfig config, ApplicationContext context) = 0;
  // Connects to the display server before any other thread of the process
  // can: Xlib's connection set-up holds a process-wide lock while it waits
  // for the server, and the toolkit's own set-up grabs the server and then
  // takes that lock, so a port opening its connection at that moment froze
  // start-up for good.
  virtual void open_display() {}
  // Runs the event loop on the calling thread; returns the process exit code.
  virtual int run(std::function<void(AppHandle&, const RunEvent&)> on_run_event) = 0;
};

// The platform's shell, or nullptr with a reason when this build has none.
std::unique_ptr<Shell> make_default_shell(std::string* why_not);

}  // namespace quor::shell
