/*
 * Applies an event to the shared machine while holding its lock and hands back the resulting step,
 * with AppState callers forwarded to the same path, and names teardown modes as fixed strings.
 */
#include "dictation/flow/machine.h"

#include "core/app_state.h"

namespace quor::dictation {

// Compiled once here so that every rule is checked against the real handle.
template class BasicMachine<Capture>;

std::string_view to_string(TeardownMode m) {
  switch (m) {
    case TeardownMode::Stop:
      return "stop";
    case TeardownMode::Cancel:
      return "cancel";
    case TeardownMode::CaptureFault:
      return "capture_fault";
    case TeardownMode::WorkerFailed:
      return "worker_failed";
    case TeardownMode::FellBehind:
      return "fell_behind";
    case TeardownMode::DurationCap:
      return "duration_cap";
    case TeardownMode::Shutdown:
      return "shutdown";
  }
  // Reached only by a value outside the enumerators, which then reads as a plain stop.
  return "stop";
}

Step step(PoisonMutex<Machine>& machine, Event event) {
  auto guard = machine.lock_take_over();
  return guard->handle(std::move(event));
}

Step step(AppState& state, Event event) { return step(state.machine, std::move(event)); }

}  // namespace quor::dictation
