#pragma once
// The synthetic-input guard: held while the system types its own chords (the
// paste's Ctrl+V, a Transform's copy), so that the dictation machine does not
// take those keys, or the user's modifiers pressed again around them, for a
// hotkey press.
#include "core/app_state.h"

namespace quor::dictation {

class SyntheticInput {
 public:
  SyntheticInput(SyntheticInput&& o) noexcept;
  SyntheticInput& operator=(SyntheticInput&&) = delete;
  SyntheticInput(const SyntheticInput&) = delete;
  SyntheticInput& operator=(const SyntheticInput&) = delete;
  // Ends the synthetic input, then lets the next holder in.
  ~SyntheticInput();

  // Set when the machine must ignore the hotkey until all of its keys are up
  // again after the injection.
  void set_wait_for_release(bool wait) { wait_for_release_ = wait; }
  bool wait_for_release() const { return wait_for_release_; }

 private:
  friend SyntheticInput begin_synthetic_input(AppState& state);
  SyntheticInput(AppState& state, PoisonLock::Guard lock) : state_(&state), lock_(std::move(lock)) {}

  AppState* state_;
  PoisonLock::Guard lock_;
  bool wait_for_release_ = false;
};

// Blocks while another holder injects; synthetic inputs never overlap.
SyntheticInput begin_synthetic_input(AppState& state);

}  // namespace quor::dictation
