#pragma once
// Synthetic keyboard chords sent to the focused application.
#include "util/result.h"

namespace quor::platform {

enum class Shortcut {
  Paste,  // the platform's paste chord for the focused window
  Copy,   // the platform's copy chord for the focused window
};

class KeyInjectionPort {
 public:
  virtual ~KeyInjectionPort() = default;
  // Posts the chord; an error when the events could not be posted. Keys the
  // user still holds do not combine with the chord.
  virtual Result<void> post_shortcut(Shortcut shortcut) = 0;
};

}  // namespace quor::platform
