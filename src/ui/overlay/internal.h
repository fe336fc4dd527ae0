#pragma once
// Shared by the overlay's own files only.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/app_handle.h"
#include "ui/overlay/overlay.h"

namespace quor {
struct AppState;
}

namespace quor::overlay::detail {

inline constexpr std::string_view kLabel = "overlay";

bool is_minimal(AppState& state);

// Runs the job on the main thread in the order of the calls: at once when
// called there with nothing of ours queued, otherwise queued.
void run_ordered(shell::AppHandle& app, std::function<void(shell::AppHandle&, AppState&)> job);

// Runs fn on the main thread and waits for its answer, holding no lock;
// gives up (nothing) once `running` is cleared, so a loop never hangs on a
// main loop that has stopped. A job still queued then never runs: what fn
// refers to (the loop that asked) may be gone by the time the loop gets to it.
template <typename T>
std::optional<T> call_on_main(shell::AppHandle& app, std::function<T()> fn,
                              const std::shared_ptr<std::atomic<bool>>& running) {
  if (app.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  app.run_on_main([promise, running, fn = std::move(fn)] {
    if (!running->load()) return;  // the waiter sees a broken promise, or has left
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!running->load()) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

Result<void> set_ignore_cursor_events(shell::AppHandle& app, bool ignore);
// Emits to every page while the overlay window exists; failures are ignored.
void emit(shell::AppHandle& app, std::string_view event, const json::OrderedJson& payload);
// apply_cursor_policy's body; on the main thread, except a record-only call
// (it touches no window).
Result<void> apply_cursor_policy_here(shell::AppHandle& app, AppState& state, CursorRequest request, CursorAction action);

}  // namespace quor::overlay::detail
