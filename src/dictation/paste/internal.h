#pragma once
// The steps of a paste, visible to the tests of their rules.
#include <variant>

#include "dictation/paste/paste.h"

namespace quor::paste::detail {

struct StagedClipboard {
  platform::ClipboardSnapshot snapshot;  // taken before the text was written
  std::int64_t generation;               // right after the text was written
};

// Why the paste chord was not typed, in this order of checks.
enum class DispatchRefusal { PrimaryNotLent, Cancelled, TargetNotFrontmost, KeyboardEventsMissing };

struct Dispatched {
  Clock::TimePoint at;  // right after the chord was posted
  // The clipboard's served-request count of the reader right before the chord.
  std::optional<std::uint64_t> served_before;
  // The target's window, whose requests alone tell that it read.
  std::optional<std::uint64_t> reader;
  platform::Shortcut chord = platform::Shortcut::Paste;
};

std::optional<std::int64_t> recovery_at_current_generation(platform::PasteboardPort& pb);
std::optional<std::int64_t> undo_failed_write(platform::PasteboardPort& pb, platform::ClipboardSnapshot snapshot,
                                              std::int64_t g0);
std::variant<StagedClipboard, PasteFailure> stage_clipboard_for_paste(platform::PasteboardPort& pb,
                                                                      const std::string& text);
bool run_on_main_thread(const Platform& p, const std::function<void()>& job);
// The paste chord for the focused window. One that pastes only the primary
// selection is lent the staged text there; nullopt when it could not be.
std::optional<platform::Shortcut> prepare_paste_chord(const Platform& p);
// Types the chord (nullopt: the refusal PrimaryNotLent).
std::variant<Dispatched, DispatchRefusal> dispatch_guarded_paste_chord(const Platform& p, std::int32_t pid,
                                                                      const std::atomic<bool>& cancel,
                                                                      std::optional<platform::Shortcut> chord);
RestoreOutcome restore_if_generation(platform::PasteboardPort& pb, platform::ClipboardSnapshot snapshot,
                                     std::int64_t expected);
// Waits after the chord until the target has fetched the staged text (where
// the platform tells), the clipboard changed hands, or the late-read limit.
void wait_for_target_read(const Platform& p, std::int64_t staged_generation, const Dispatched& dispatched);
// Puts the clipboard back once the target read, and the primary selection
// when the chord had it lent.
RestoreOutcome restore_clipboard_after_paste(const Platform& p, StagedClipboard staged, const std::string& text,
                                             const Dispatched& dispatched);

}  // namespace quor::paste::detail
