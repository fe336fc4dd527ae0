#pragma once
// Pasting text into another application the way a user would: the text goes
// onto the clipboard, the target is brought to the front, the paste chord is
// typed, and the user's previous clipboard is put back. Every step compares
// the clipboard's change count (its generation) so that a copy the user made
// meanwhile is never overwritten or restored over.
//
// Callers that type keys hold the synthetic-input guard around these calls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/util/clock.h"
#include "core/util/result.h"
#include "platform/ports/app_activation.h"
#include "platform/ports/app_focus.h"
#include "platform/ports/key_injection.h"
#include "platform/ports/pasteboard.h"

namespace quor::paste {

using namespace std::chrono_literals;

// Waits and bounds of a paste.
inline constexpr std::chrono::milliseconds kActivationSettle = 200ms;  // after activating the target
inline constexpr std::chrono::milliseconds kRestoreDelay = 120ms;      // after the chord, before the restore
inline constexpr std::chrono::milliseconds kRestoreTarget = 500ms;     // a later restore is logged
inline constexpr std::chrono::milliseconds kPasteSettle = 100ms;       // after a successful paste
inline constexpr std::chrono::milliseconds kSelectionCaptureTimeout = 800ms;
inline constexpr std::chrono::milliseconds kSelectionCapturePoll = 20ms;
// X11 programs fetch the clipboard after they handled the chord, sometimes
// late: the restore waits for the target's fetch until this long after the
// chord (then restores anyway).
inline constexpr std::chrono::milliseconds kLateReadLimit = 1500ms;
// How often the late-read wait looks again, and how long the clipboard must
// stay unasked after a served request before the restore (a browser on a
// loaded machine asked again 80 ms after its first read, and its page had
// not yet taken the text when a restore came 15 ms after its last).
inline constexpr std::chrono::milliseconds kLateReadPoll = 5ms;
inline constexpr std::chrono::milliseconds kLateReadQuiet = 200ms;
// A main-thread job that has not run by then (the loop has ended) is dropped.
inline constexpr std::chrono::milliseconds kMainThreadTimeout = 3000ms;

// Runs a job on the main thread and returns once it ran; false when it could
// not run (the job then never runs).
using MainThreadRunner = std::function<bool(const std::function<void()>& job)>;

// The platform as the paste code sees it. Every member is required except
// `on_main_thread` (empty: jobs run on the calling thread).
struct Platform {
  std::shared_ptr<platform::PasteboardPort> pasteboard;
  std::shared_ptr<platform::AppFocusPort> focus;
  std::shared_ptr<platform::KeyInjectionPort> keys;
  std::shared_ptr<platform::AppActivationPort> activation;
  MainThreadRunner on_main_thread;
  Clock* clock = nullptr;  // nullptr: the process-wide clock

  Clock& time() const { return clock ? *clock : default_clock(); }
  // Every port a paste uses is there (an X server without XTEST has no keys,
  // a clipboard that could not be opened no pasteboard).
  bool can_paste() const { return pasteboard && focus && keys && activation; }
};

// A segment paste that cannot type its chord answers this text.
inline constexpr const char* kPasteEventsMissing = "Could not create paste keyboard events.";

// The reason codes of a failed paste, in their table order.
enum class FailureReason {
  EventCreationFailed,
  StagingFailed,
  GenerationUnreadable,
  TargetExited,
  TargetUnknown,
  TargetLostFocus,
  CancelledBeforeDispatch,
};
// "event_creation_failed", "staging_failed", ...
std::string_view reason_code(FailureReason r);
// The text a caller shows or passes on for the failure.
std::string_view failure_message(FailureReason r);
// The reason whose code is this text; nullopt for any other text.
std::optional<FailureReason> reason_from_code(std::string_view code);

struct PasteFailure {
  FailureReason reason;
  // The clipboard may receive the text afterwards only while its generation
  // still equals this; nullopt: no fallback copy allowed.
  std::optional<std::int64_t> fallback_generation;
};

enum class RestoreOutcome { Restored, SkippedChanged, SkippedUnreadable, RestoreFailed };

struct Pasted {
  // The previous clipboard could not be put back (generation unreadable or
  // the restore failed); the pasted text stays on the clipboard.
  bool restore_incomplete = false;
};
using PasteResult = std::variant<Pasted, PasteFailure>;

struct FrontmostPasteResult {
  enum class Kind { Pasted, Cancelled, TargetNotFrontmost, Failed };
  Kind kind;
  std::string message;  // Failed only
};

// Pastes into the application with this pid, activating it first when it is
// not frontmost. Blocks the caller at least 220 ms on success.
PasteResult paste_text(const Platform& p, const std::string& text, std::int32_t pid);
// Pastes only when the application is frontmost already (live segments).
FrontmostPasteResult paste_text_if_frontmost(const Platform& p, const std::string& text, std::int32_t pid,
                                             const std::atomic<bool>& cancel);
// Writes the text only while the clipboard is still at this generation.
Result<void> copy_text_if_generation(platform::PasteboardPort& pb, const std::string& text, std::int64_t expected);
// Types the copy chord into the frontmost application and answers what it
// copied (empty when nothing was selected); the clipboard is put back.
Result<std::string> capture_selected_text_preserving_clipboard(const Platform& p);

// A runner for Platform::on_main_thread: runs the job at once on the main
// thread, else posts it and waits (at most kMainThreadTimeout; a job that
// has not started by then never runs).
MainThreadRunner main_thread_runner(std::function<void(std::function<void()>)> post, std::thread::id main_thread);

// The platform installed at start-up (nullptr until then, and after exit).
std::shared_ptr<const Platform> installed_platform();
void install_platform(std::shared_ptr<const Platform> platform);

}  // namespace quor::paste
