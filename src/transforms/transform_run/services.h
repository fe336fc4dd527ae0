#pragma once
// What a Transform needs of its neighbours: the clipboard and the keyboard
// (the paste services), the frontmost application, the cloud, the overlay,
// the tray and the windows. Every member is set to the real service when
// first used; tests replace them with fakes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_refine/cloud_refine.h"
#include "core/util/result.h"
#include "diagnostics/health/paste_health.h"
#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::transform_run {

struct Services {
  // The process id of the application with the keyboard focus; below 1 for none.
  std::function<std::int32_t()> frontmost_pid;
  // This process's id.
  std::function<std::int32_t()> own_pid;
  // Types the copy chord into the frontmost application and answers what it
  // copied (empty when nothing came in time); the clipboard is put back.
  std::function<Result<std::string>(AppState&)> capture_selection;
  // Pastes into the application with this pid; the error is the paste's own text.
  std::function<Result<void>(const std::string& text, std::int32_t pid)> paste_text;
  // Writes the clipboard for good.
  std::function<Result<void>(const std::string& text)> copy_text;
  // Brings the application to the front; false when it is gone or refused.
  std::function<bool(std::int32_t pid)> activate;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<cloud_refine::RefineResult(shell::AppHandle&, const std::shared_ptr<AppState>&, std::string_view text,
                                           std::string_view language, const transform::TransformRole&)>
      refine;
  std::function<std::optional<cloud_refine::CloudRefineFallback>(shell::AppHandle&, const std::shared_ptr<AppState>&,
                                                                 std::string_view language)>
      preflight;
  // The overlay for a fixed state ("transforming", "idle").
  std::function<void(shell::AppHandle&, std::string_view overlay_state)> sync_overlay;
  std::function<void(AppState&, shell::AppHandle&)> present_lifecycle;
  std::function<void(shell::AppHandle&, AppState&, const diagnostics::PasteHealth&)> record_paste_health;
  // Places the preview panel bottom-centre on the pointer's display, else
  // centres it; then shows it above the others without taking the focus.
  std::function<void(shell::AppHandle&)> show_preview_panel;
  std::function<void(shell::AppHandle&)> hide_preview_panel;
  // The main window at a section.
  std::function<void(shell::AppHandle&, std::string_view section)> show_main_section;
  // Starts a worker; a worker that cannot start ends the process.
  std::function<void(std::function<void()>)> spawn;
};

Services& services();
// Every member back to the real service.
void reset_services();

// Starts a worker through `spawn`, counted until its body has run (or a
// spawn that never ran it has let it go): the exit waits for the workers
// still using the shell and the state.
void spawn_worker(std::function<void()> body);
int workers_in_flight();

}  // namespace quor::transform_run
