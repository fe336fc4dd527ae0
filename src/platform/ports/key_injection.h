#pragma once
// Synthetic keyboard chords sent to the focused application.
#include "core/util/result.h"

namespace quor::platform {

enum class Shortcut {
  Paste,         // the platform's paste chord for the focused window
  Copy,          // the platform's copy chord for the focused window
  PastePrimary,  // the chord that pastes the primary selection (X11: Shift+Insert)
};

// Where the focused window's paste takes its text from.
enum class PasteSource { Clipboard, Primary };

class KeyInjectionPort {
 public:
  virtual ~KeyInjectionPort() = default;
  // Posts the chord; an error when the events could not be posted. Keys the
  // user still holds do not combine with the chord.
  virtual Result<void> post_shortcut(Shortcut shortcut) = 0;
  // Primary for a window that binds no key to paste the clipboard but one to
  // paste the primary selection (a stock xterm): it is pasted into with
  // Shortcut::PastePrimary, the text lent to the primary selection.
  virtual PasteSource paste_source() { return PasteSource::Clipboard; }
};

}  // namespace quor::platform
