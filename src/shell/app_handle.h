#pragma once
// What the core sees of the application shell: the managed state, event
// emission, the async runtime and the main thread. The GTK backend and the
// test shell both implement it; nothing here names a toolkit.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quor {
struct AppState;
}

namespace quor::shell {

// Anything that can emit an event to every window (the application handle or
// a window handle).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Json& payload) = 0;
};

class AppHandle : public Emitter {
 public:
  // The managed AppState; a Panic when none is managed (cannot happen after start-up).
  virtual std::shared_ptr<AppState> state() = 0;
  // Emits to one window by label; an error when no such window exists.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) = 0;
  // Whether a window with this label exists (created, shown or hidden).
  virtual bool has_window(std::string_view label) = 0;
  // Runs a task on the shell's async runtime (a small fixed pool).
  virtual void spawn_async(std::function<void()> task) = 0;
  // Posts a job to the main thread and returns at once.
  virtual void run_on_main(std::function<void()> job) = 0;
  // Asks the event loop to exit with the given code.
  virtual void exit(int code) = 0;
};

}  // namespace quor::shell
