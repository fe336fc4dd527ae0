#include "dictation/flow/synthetic_input.h"

namespace quor::dictation {

SyntheticInput begin_synthetic_input(AppState& state) {
  // A holder that failed midway has already ended its synthetic input in its
  // destructor; its lock is simply taken over.
  auto lock = state.hotkey.synthetic_input.lock_take_over();
  // The machine's answer carries no effects for these events; nothing to run.
  (void)step(state, event::SyntheticBegin{});
  return SyntheticInput(state, std::move(lock));
}

SyntheticInput::SyntheticInput(SyntheticInput&& o) noexcept
    : state_(o.state_), lock_(std::move(o.lock_)), wait_for_release_(o.wait_for_release_) {
  o.state_ = nullptr;
}

SyntheticInput::~SyntheticInput() {
  if (!state_) return;
  (void)step(*state_, event::SyntheticEnd{wait_for_release_});
  lock_.unlock();
}

}  // namespace quor::dictation
