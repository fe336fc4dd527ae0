/*
 * Supplies the machine's real clocks and the process-wide choice between them and a replacement
 * set at run time.
 */
#include "core/util/clock.h"

#include <atomic>
#include <thread>

namespace quor {

std::int64_t SystemClock::unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_for(Duration d) {
  // A zero or negative wait returns at once.
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

namespace {
SystemClock g_system_clock;
std::shared_ptr<Clock> g_override;  // guarded by atomic load/store below
}  // namespace

Clock& default_clock() {
  // Pairs with the atomic store below, so a reader sees either the previous or the new pointer.
  auto c = std::atomic_load(&g_override);
  return c ? *c : static_cast<Clock&>(g_system_clock);
}

void set_default_clock(std::shared_ptr<Clock> clock) { std::atomic_store(&g_override, std::move(clock)); }

}  // namespace quor
