/*
 * Keeps Transform runs and preview actions from overlapping: each begin tests both flags and
 * raises its own under one lock, so two callers cannot both find them clear. A begin that returned
 * true needs its matching end.
 */
#include "core/app_state.h"

namespace quor {

bool TransformState::try_begin() {
  auto guard = busy_lock.lock();
  if (running.load(std::memory_order_acquire) || preview_action_running.load(std::memory_order_acquire)) return false;
  running.store(true, std::memory_order_release);
  return true;
}

void TransformState::end() {
  auto guard = busy_lock.lock();
  running.store(false, std::memory_order_release);
}

bool TransformState::try_begin_preview_action() {
  auto guard = busy_lock.lock();
  if (running.load(std::memory_order_acquire) || preview_action_running.load(std::memory_order_acquire)) return false;
  preview_action_running.store(true, std::memory_order_release);
  return true;
}

void TransformState::end_preview_action() {
  auto guard = busy_lock.lock();
  preview_action_running.store(false, std::memory_order_release);
}

}  // namespace quor
