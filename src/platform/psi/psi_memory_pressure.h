#pragma once
// Memory pressure on Linux from the kernel's pressure-stall information: a
// trigger on /proc/pressure/memory fires when tasks stalled on memory for
// long enough within a window. The trigger has no "back to normal" event, so
// the level returns to normal after a quiet period without a trigger.
#include <chrono>
#include <memory>
#include <string>

#include "platform/ports/memory_pressure.h"

namespace quor::platform::psi {

struct PsiOptions {
  std::string path = "/proc/pressure/memory";
  // Stall of any task for 150 ms within a 2 s window (2 s is the smallest
  // window the kernel accepts from unprivileged processes).
  std::string trigger = "some 150000 2000000";
  // Without a trigger for this long, the level goes back to normal.
  std::chrono::milliseconds quiet_period{10000};
};

std::unique_ptr<MemoryPressureSource> make_memory_pressure_source(PsiOptions options = {});

}  // namespace quor::platform::psi
