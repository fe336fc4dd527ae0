/*
 * Pastes text into another application by lending the clipboard to it for a moment. paste_text and
 * paste_text_if_frontmost share one path: stage_clipboard_for_paste snapshots and writes,
 * prepare_paste_chord picks the chord, dispatch_guarded_paste_chord posts it, and
 * restore_clipboard_after_paste waits and puts the snapshot back. The generation read right after
 * staging travels along that path, and the snapshot returns only while the clipboard still has it.
 * A PasteFailure can carry a generation at which the text may still be copied instead. Selection
 * capture uses the same ports in the other direction.
 */
#include "dictation/paste/paste.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>

#include "core/timing/poll_until.h"
#include "dictation/paste/clipboard.h"
#include "dictation/paste/internal.h"

namespace quor::paste {

namespace {

// Guards the pointer only. Readers take their own shared_ptr copy and use the const Platform
// without holding this lock.
std::mutex g_platform_mu;
std::shared_ptr<const Platform> g_platform;

using platform::ClipboardSnapshot;
using platform::PasteboardPort;

std::int64_t elapsed_ms(Clock& clock, Clock::TimePoint since) {
  // The cast drops fractions: 500.9 ms counts as 500 and does not exceed a 500 ms target.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

}  // namespace

// reason_from_code compares against these same strings, so changing one changes what is parsed as
// well. The return after the switch answers for a value outside the enumerators.
std::string_view reason_code(FailureReason r) {
  switch (r) {
    case FailureReason::EventCreationFailed: return "event_creation_failed";
    case FailureReason::StagingFailed: return "staging_failed";
    case FailureReason::GenerationUnreadable: return "clipboard_generation_unreadable";
    case FailureReason::TargetExited: return "target_exited";
    case FailureReason::TargetUnknown: return "target_unknown";
    case FailureReason::TargetLostFocus: return "target_lost_focus";
    case FailureReason::CancelledBeforeDispatch: return "cancelled_before_dispatch";
  }
  return "event_creation_failed";
}

std::string_view failure_message(FailureReason r) {
  switch (r) {
    case FailureReason::StagingFailed: return "Failed to write text to clipboard before paste.";
    case FailureReason::GenerationUnreadable: return "Failed to verify clipboard after staging paste text.";
    case FailureReason::TargetExited: return "Paste target is no longer available.";
    case FailureReason::TargetLostFocus: return "Paste target lost focus before paste.";
    // Three reasons share this text, so a message cannot be turned back into its reason; the code
    // from reason_code can.
    case FailureReason::EventCreationFailed:
    case FailureReason::TargetUnknown:
    case FailureReason::CancelledBeforeDispatch: return "Could not paste text into the target app";
  }
  return "Could not paste text into the target app";
}

std::optional<FailureReason> reason_from_code(std::string_view code) {
  // A new reason has to be added here too: left out, it would still get a code from reason_code,
  // but that code could not be read back.
  for (auto r : {FailureReason::EventCreationFailed, FailureReason::StagingFailed, FailureReason::GenerationUnreadable,
                 FailureReason::TargetExited, FailureReason::TargetUnknown, FailureReason::TargetLostFocus,
                 FailureReason::CancelledBeforeDispatch}) {
    if (reason_code(r) == code) return r;
  }
  return std::nullopt;
}

namespace detail {

// Answers the generation at which a later fallback copy is still allowed. An unreadable count
// gives nullopt, which forbids the copy, since nobody could tell whether the user copied something
// meanwhile.
std::optional<std::int64_t> recovery_at_current_generation(PasteboardPort& pb) {
  auto g = pb.change_count();
  if (!g) {
    spdlog::warn("[paste] clipboard recovery skipped: generation unreadable: {}", g.error());
    return std::nullopt;
  }
  return *g;
}

// Decides by how far the count moved since g0. With g0 = 41, a count of 41 means the write changed
// nothing and 41 is answered; 42 means one change, taken as our own, so the snapshot goes back and
// the count after that is answered; 43 means somebody else wrote, so the contents stay and nullopt
// is answered.
std::optional<std::int64_t> undo_failed_write(PasteboardPort& pb, ClipboardSnapshot snapshot, std::int64_t g0) {
  auto now = pb.change_count();
  if (!now) {
    spdlog::warn("[paste] skip clipboard restore: generation unreadable: {}", now.error());
    return std::nullopt;
  }
  if (*now == g0) return g0;
  if (*now == g0 + 1) {
    // Only the failed write itself moved the clipboard: what it cleared is ours to put back.
    if (auto r = pb.restore(std::move(snapshot)); !r)
      spdlog::warn("[paste] clipboard restore after failed write failed: {}", r.error());
    // Read again because the restore may itself move the count. This is reached after a failed
    // restore too: the text may still be copied then.
    return recovery_at_current_generation(pb);
  }
  spdlog::warn("[paste] skip clipboard restore: newer copy after failed write (before {}, now {})", g0, *now);
  return std::nullopt;
}

std::variant<StagedClipboard, PasteFailure> stage_clipboard_for_paste(PasteboardPort& pb, const std::string& text) {
  // Read before the snapshot and the write, as undo_failed_write measures from here. If it cannot
  // be read, nothing has been touched yet and the paste stops.
  auto g0 = pb.change_count();
  if (!g0) {
    spdlog::warn("[paste] clipboard generation unreadable: {}", g0.error());
    return PasteFailure{FailureReason::GenerationUnreadable, std::nullopt};
  }
  auto snap = pb.snapshot();
  if (!snap) {
    spdlog::warn("[paste] failed to snapshot clipboard before paste: {}", snap.error());
    return PasteFailure{FailureReason::StagingFailed, *g0};
  }
  if (!pb.stage_for_paste(text)) {
    spdlog::warn("[paste] failed to write transcript text to clipboard");
    return PasteFailure{FailureReason::StagingFailed, undo_failed_write(pb, std::move(*snap), *g0)};
  }
  // This count marks the clipboard as ours from here on. Without it no later restore could be
  // checked, so the paste is given up with the text left on the clipboard and no fallback copy
  // allowed.
  auto g1 = pb.change_count();
  if (!g1) {
    spdlog::warn("[paste] clipboard generation unreadable: {}", g1.error());
    return PasteFailure{FailureReason::GenerationUnreadable, std::nullopt};
  }
  return StagedClipboard{std::move(*snap), *g1};
}

// The false answer has to mean that the job will not run later either, because callers pass
// lambdas that refer to their own locals.
bool run_on_main_thread(const Platform& p, const std::function<void()>& job) {
  if (!p.on_main_thread) {
    job();
    return true;
  }
  return p.on_main_thread(job);
}

// Call it after staging, since it is the staged text that gets lent. Whoever receives PastePrimary
// owes a return_primary, whether or not the chord is posted afterwards.
std::optional<platform::Shortcut> prepare_paste_chord(const Platform& p) {
  if (p.keys->paste_source() != platform::PasteSource::Primary) return platform::Shortcut::Paste;
  // Lent here, off the main thread: the primary selection's owner may be a
  // page of ours, which answers only from the main thread.
  if (!p.pasteboard->lend_primary()) {
    spdlog::warn("[paste] the primary selection could not be lent to a window that pastes only from there");
    return std::nullopt;
  }
  return platform::Shortcut::PastePrimary;
}

std::variant<Dispatched, DispatchRefusal> dispatch_guarded_paste_chord(const Platform& p, std::int32_t pid,
                                                                      const std::atomic<bool>& cancel,
                                                                      std::optional<platform::Shortcut> chord) {
  if (!chord) return DispatchRefusal::PrimaryNotLent;
  // Preset to the refusal that also fits a job that did not run; the job overwrites it on each of
  // its ways out.
  std::variant<Dispatched, DispatchRefusal> out = DispatchRefusal::KeyboardEventsMissing;
  const bool ran = run_on_main_thread(p, [&] {
    // Cancellation and focus are tested inside the job, not before it is handed over: waiting for
    // the main thread can take long enough for either to change.
    if (cancel.load(std::memory_order_acquire)) {
      out = DispatchRefusal::Cancelled;
      return;
    }
    // Asked again right before the chord: the focus may have moved since.
    if (pid <= 0 || p.focus->frontmost_pid() != pid) {
      out = DispatchRefusal::TargetNotFrontmost;
      return;
    }
    // Only the target's requests tell that it read: a clipboard manager
    // copies what we staged at once, before the chord or during the wait.
    const std::optional<std::uint64_t> reader = p.focus->frontmost_window();
    // The baseline has to come before the chord. Taken after it, a quick fetch by the target would
    // already be counted, and the wait would run to its limit looking for another.
    const std::optional<std::uint64_t> served = p.pasteboard->served_requests(reader);
    if (auto r = p.keys->post_shortcut(*chord); !r) {
      spdlog::warn("[paste] paste chord not posted: {}", r.error());
      out = DispatchRefusal::KeyboardEventsMissing;
      return;
    }
    out = Dispatched{p.time().now(), served, reader, *chord};
  });
  if (!ran) return DispatchRefusal::KeyboardEventsMissing;
  return out;
}

// Puts the snapshot back only while the count equals the one taken after staging. A different
// count means newer contents, which stay; an unreadable count is treated with the same caution but
// reported separately, because callers judge the two differently.
RestoreOutcome restore_if_generation(PasteboardPort& pb, ClipboardSnapshot snapshot, std::int64_t expected) {
  auto now = pb.change_count();
  if (!now) {
    spdlog::warn("[paste] skip clipboard restore: changeCount unreadable: {}", now.error());
    return RestoreOutcome::SkippedUnreadable;
  }
  if (*now != expected) {
    spdlog::warn("[paste] skip clipboard restore: changeCount advanced (expected {}, got {})", expected, *now);
    return RestoreOutcome::SkippedChanged;
  }
  if (auto r = pb.restore(std::move(snapshot)); !r) {
    spdlog::warn("[paste] clipboard restore failed: {}", r.error());
    return RestoreOutcome::RestoreFailed;
  }
  return RestoreOutcome::Restored;
}

// Example with a baseline of 3 and times counted from the chord: the first look comes at about 120
// ms, after the fixed delay. If it finds 4, the quiet time starts there and the wait ends near 320
// ms; a further request at 200 ms moves the end to about 400 ms. With no request at all it ends at
// 1500 ms.
void wait_for_target_read(const Platform& p, std::int64_t staged_generation, const Dispatched& dispatched) {
  PasteboardPort& pb = *p.pasteboard;
  Clock& clock = p.time();
  // Without a baseline a fetch cannot be recognised, so the fixed delay before this call is all
  // the target gets.
  if (!dispatched.served_before) return;
  // Counted from the chord and not from the start of this loop, so the fixed delay is part of the
  // limit.
  const auto limit = dispatched.at + kLateReadLimit;
  std::uint64_t seen = *dispatched.served_before;
  std::optional<Clock::TimePoint> last_served;
  for (;;) {
    const auto now = clock.now();
    const auto served = pb.served_requests(dispatched.reader);
    if (!served) return;
    if (*served != seen) {
      seen = *served;
      last_served = now;
    }
    // Served, and nobody asked again for a while: the reader has what it
    // wanted. Some read several targets one after another, and a browser
    // hands what it read to its page only after a round between its own
    // processes, which a change of the clipboard's owner meanwhile cancels;
    // a read during the fixed wait counts from its end.
    if (last_served && now - *last_served >= kLateReadQuiet) return;
    // Tested after the quiet time and regardless of it: a request at 1400 ms does not extend the
    // wait beyond 1500 ms.
    if (now >= limit) return;
    if (auto g = pb.change_count(); !g || *g != staged_generation) return;  // nothing of ours left to read
    clock.sleep_for(kLateReadPoll);
  }
}

RestoreOutcome restore_clipboard_after_paste(const Platform& p, StagedClipboard staged, const std::string& text,
                                             const Dispatched& dispatched) {
  PasteboardPort& pb = *p.pasteboard;
  Clock& clock = p.time();
  // This delay applies on every platform, also where served requests cannot be counted and
  // wait_for_target_read returns at once.
  clock.sleep_for(kRestoreDelay);
  // The target fetches our text only after it handled the chord: never hand
  // it the old contents by restoring before it read.
  wait_for_target_read(p, staged.generation, dispatched);
  const RestoreOutcome outcome = restore_if_generation(pb, std::move(staged.snapshot), staged.generation);
  if (outcome == RestoreOutcome::Restored) {
    const auto ms = elapsed_ms(clock, dispatched.at);
    // Only logged; the outcome stays Restored. A target that never asks for the text passes this
    // mark, as the wait then lasts until the late-read limit.
    if (ms > kRestoreTarget.count())
      spdlog::warn("[paste] clipboard restored after {}ms (target <= {}ms)", ms, kRestoreTarget.count());
  } else if (outcome == RestoreOutcome::RestoreFailed) {
    // Whatever the failed restore left behind, the pasted text is put on the clipboard again, so
    // the user has at least that. The outcome remains RestoreFailed even if this write succeeds.
    if (!pb.stage_text(text)) spdlog::error("[paste] fallback clipboard write also failed");
  }
  // Given back only after the wait, because a target that pastes from the primary selection reads
  // the text there.
  if (dispatched.chord == platform::Shortcut::PastePrimary) pb.return_primary();
  return outcome;
}

}  // namespace detail

using namespace detail;

namespace {

FailureReason not_frontmost_reason(const Platform& p, std::int32_t pid) {
  // Which application stood in its place tells a focus that moved from one
  // the desktop could not name; asked only for a debug log, since on Wayland
  // the question may wait on the accessibility bus.
  if (spdlog::should_log(spdlog::level::debug)) {
    const platform::FrontmostApp now = p.focus->frontmost_app();
    spdlog::debug("[paste] the target (pid {}) is not frontmost; {} (pid {}) is", pid, now.name, now.pid);
  }
  // A running target that refused activation also counts as lost focus; only a process that is
  // gone gives TargetExited.
  return p.activation->is_running(pid) ? FailureReason::TargetLostFocus : FailureReason::TargetExited;
}

}  // namespace

// Runs in three stages: bring the target to the front, stage the text, then post the chord and
// restore. Until staging the clipboard is only read, so early failures return directly; after it,
// each way out first tries to put the clipboard back.
PasteResult paste_text(const Platform& p, const std::string& text, std::int32_t pid) {
  if (!p.can_paste())
    return PasteFailure{FailureReason::EventCreationFailed,
                        p.pasteboard ? recovery_at_current_generation(*p.pasteboard) : std::nullopt};
  PasteboardPort& pb = *p.pasteboard;
  // Taken before activation, so a copy the user makes during the settling time moves the count
  // past r0, and a fallback copy checked against r0 is refused.
  const std::optional<std::int64_t> r0 = recovery_at_current_generation(pb);
  if (pid <= 0) return PasteFailure{FailureReason::TargetUnknown, r0};

  if (p.focus->frontmost_pid() != pid) {
    bool frontmost = false;
    if (p.activation->is_running(pid) && p.activation->activate(pid)) {
      p.time().sleep_for(kActivationSettle);
      // A successful activate call is not taken as proof; the focus is asked again once the
      // desktop had 200 ms to settle.
      frontmost = p.focus->frontmost_pid() == pid;
    }
    if (!frontmost) return PasteFailure{not_frontmost_reason(p, pid), r0};
  }

  auto staged = stage_clipboard_for_paste(pb, text);
  if (auto* f = std::get_if<PasteFailure>(&staged)) return *f;
  StagedClipboard& s = std::get<StagedClipboard>(staged);

  // This paste cannot be cancelled, but the shared dispatch wants a flag to read. Being static, it
  // outlives each call.
  static const std::atomic<bool> never{false};
  const std::optional<platform::Shortcut> chord = prepare_paste_chord(p);
  auto dispatched = dispatch_guarded_paste_chord(p, pid, never, chord);
  if (auto* d = std::get_if<Dispatched>(&dispatched)) {
    const RestoreOutcome outcome = restore_clipboard_after_paste(p, std::move(s), text, *d);
    p.time().sleep_for(kPasteSettle);
    // SkippedChanged does not count as incomplete: the clipboard then holds something newer, and
    // leaving it there is the intended result.
    return Pasted{outcome == RestoreOutcome::SkippedUnreadable || outcome == RestoreOutcome::RestoreFailed};
  }

  FailureReason reason = FailureReason::EventCreationFailed;
  switch (std::get<DispatchRefusal>(dispatched)) {
    case DispatchRefusal::PrimaryNotLent: reason = FailureReason::StagingFailed; break;
    case DispatchRefusal::Cancelled: reason = FailureReason::CancelledBeforeDispatch; break;
    case DispatchRefusal::KeyboardEventsMissing: reason = FailureReason::EventCreationFailed; break;
    case DispatchRefusal::TargetNotFrontmost: reason = not_frontmost_reason(p, pid); break;
  }
  // Only a successful loan is given back: when lending failed, chord is nullopt and the comparison
  // is false.
  if (chord == platform::Shortcut::PastePrimary) pb.return_primary();
  const RestoreOutcome outcome = restore_if_generation(pb, std::move(s.snapshot), s.generation);
  // The clipboard has newer contents, or nobody can tell, so the caller gets no generation to copy
  // at. After Restored or RestoreFailed the current one is handed out below.
  if (outcome == RestoreOutcome::SkippedChanged || outcome == RestoreOutcome::SkippedUnreadable)
    return PasteFailure{reason, std::nullopt};
  return PasteFailure{reason, recovery_at_current_generation(pb)};
}

// Does not activate the target: a segment whose application is no longer in front is reported as
// TargetNotFrontmost for the caller to handle. Cancellation and focus are tested here before the
// clipboard is touched, and once more right before the chord.
FrontmostPasteResult paste_text_if_frontmost(const Platform& p, const std::string& text, std::int32_t pid,
                                             const std::atomic<bool>& cancel) {
  using Kind = FrontmostPasteResult::Kind;
  if (!p.can_paste()) return {Kind::Failed, kPasteEventsMissing};
  PasteboardPort& pb = *p.pasteboard;
  if (cancel.load(std::memory_order_acquire)) return {Kind::Cancelled, {}};
  if (pid <= 0 || p.focus->frontmost_pid() != pid) return {Kind::TargetNotFrontmost, {}};

  auto staged = stage_clipboard_for_paste(pb, text);
  if (auto* f = std::get_if<PasteFailure>(&staged)) return {Kind::Failed, std::string(failure_message(f->reason))};
  StagedClipboard& s = std::get<StagedClipboard>(staged);

  const std::optional<platform::Shortcut> chord = prepare_paste_chord(p);
  auto dispatched = dispatch_guarded_paste_chord(p, pid, cancel, chord);
  if (auto* refusal = std::get_if<DispatchRefusal>(&dispatched)) {
    // The loan and the clipboard are settled before the refusal is translated, so each of the
    // returns below leaves by the same cleanup.
    if (chord == platform::Shortcut::PastePrimary) pb.return_primary();
    (void)restore_if_generation(pb, std::move(s.snapshot), s.generation);
    switch (*refusal) {
      case DispatchRefusal::PrimaryNotLent:
        return {Kind::Failed, std::string(failure_message(FailureReason::StagingFailed))};
      case DispatchRefusal::Cancelled: return {Kind::Cancelled, {}};
      case DispatchRefusal::TargetNotFrontmost: return {Kind::TargetNotFrontmost, {}};
      case DispatchRefusal::KeyboardEventsMissing: return {Kind::Failed, kPasteEventsMissing};
    }
  }
  const RestoreOutcome outcome =
      restore_clipboard_after_paste(p, std::move(s), text, std::get<Dispatched>(dispatched));
  // The chord was posted, so the result stays Pasted. Reporting a failure here could lead a caller
  // to paste the same segment twice.
  if (outcome == RestoreOutcome::SkippedUnreadable || outcome == RestoreOutcome::RestoreFailed)
    spdlog::warn("[local-live] text pasted but clipboard restoration did not complete (reason: clipboard_restore_failed)");
  p.time().sleep_for(kPasteSettle);
  return {Kind::Pasted, {}};
}

// Meant for the fallback after a failed paste. With expected 57 and a current count of 58 nothing
// is written and the error names both numbers.
Result<void> copy_text_if_generation(PasteboardPort& pb, const std::string& text, std::int64_t expected) {
  auto now = pb.change_count();
  if (!now) return errf("Failed to verify clipboard before copy: {}", now.error());
  if (*now != expected)
    return errf("Clipboard changed (expected {}, got {}); transcript was not copied.", expected, *now);
  return copy_text_with(pb, text);
}

// Finds out what is selected by letting the application copy it and watching the count move.
// p.pasteboard and p.keys must be set. The snapshot goes back after a capture and after a timeout,
// but not once the count has become unreadable or has moved a second time.
Result<std::string> capture_selected_text_preserving_clipboard(const Platform& p) {
  PasteboardPort& pb = *p.pasteboard;
  auto snap = pb.snapshot();
  if (!snap) return err(snap.error());
  auto g = pb.change_count();
  if (!g) return err(g.error());

  Result<void> posted = err("Could not create copy keyboard events.");
  const bool ran = run_on_main_thread(p, [&] {
    if (auto r = p.keys->post_shortcut(platform::Shortcut::Copy); r) posted = ok();
    else spdlog::warn("[paste] copy chord not posted: {}", r.error());
  });
  if (!ran || !posted) return err("Could not create copy keyboard events.");

  // wait_for_pasteboard_change
  std::optional<std::string> read_error;
  auto changed = timing::poll_until(p.time(), kSelectionCaptureTimeout, kSelectionCapturePoll,
                                    [&]() -> std::optional<std::int64_t> {
                                      auto now = pb.change_count();
                                      if (!now) {
                                        read_error = now.error();
                                        // Any value ends the polling. The zero is not used as a
                                        // generation, because read_error is tested before changed.
                                        return std::int64_t{0};
                                      }
                                      if (*now != *g) return *now;
                                      return std::nullopt;
                                    });
  if (read_error) return errf("Failed to read pasteboard after selection copy: {}", *read_error);
  // No change within 800 ms is taken as nothing selected: an empty string and not an error.
  if (!changed) {
    if (auto r = pb.restore(std::move(*snap)); !r)
      return errf("Failed to restore clipboard after selection copy timeout: {}", r.error());
    return std::string{};
  }
  const std::int64_t g1 = *changed;
  // Contents that cannot be read as text, such as a copied image, also give an empty string.
  std::string text = pb.read_text().value_or(std::string{});
  auto again = pb.change_count();
  if (!again) return errf("Failed to verify pasteboard before restore: {}", again.error());
  // A second change is not the copy we asked for. If the count went from 10 to 11 for the capture
  // and now reads 12, restoring would wipe out newer contents, so the captured text is dropped and
  // an error returned.
  if (*again != g1) return err("Clipboard changed during selection capture; skipping restore.");
  if (auto r = pb.restore(std::move(*snap)); !r) return errf("Failed to restore clipboard after selection copy: {}", r.error());
  return text;
}

MainThreadRunner main_thread_runner(std::function<void(std::function<void()>)> post, std::thread::id main_thread) {
  return [post = std::move(post), main_thread](const std::function<void()>& job) {
    // Posting from the main thread and then waiting would block the very loop that has to run the
    // job, until the timeout.
    if (std::this_thread::get_id() == main_thread) {
      job();
      return true;
    }
    struct Handoff {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
    };
    // Shared with the posted closure, which may be run long after the caller gave up and returned.
    auto h = std::make_shared<Handoff>();
    // The job stays on the caller's stack: the caller does not return before
    // it ran, or before it was marked abandoned (then it never runs).
    const std::function<void()>* run = &job;
    post([h, run] {
      // The lock is held while the job runs. A caller whose time runs out meanwhile has to get the
      // lock back first, so it sees done and answers true. A job started at 2.9 s that takes 0.5 s
      // therefore still succeeds: the timeout bounds the start, not the end.
      std::lock_guard lock(h->mu);
      if (h->abandoned) return;
      (*run)();
      h->done = true;
      h->cv.notify_all();
    });
    std::unique_lock lock(h->mu);
    if (h->cv.wait_for(lock, kMainThreadTimeout, [&] { return h->done; })) return true;
    h->abandoned = true;
    spdlog::warn("[paste] main thread did not run the key job within {}ms", kMainThreadTimeout.count());
    return false;
  };
}

std::shared_ptr<const Platform> installed_platform() {
  std::lock_guard lock(g_platform_mu);
  return g_platform;
}

void install_platform(std::shared_ptr<const Platform> platform) {
  // Done before taking the lock, so the two mutexes are not held together. A null platform clears
  // the pasteboard as well.
  set_pasteboard(platform ? platform->pasteboard : nullptr);
  std::lock_guard lock(g_platform_mu);
  g_platform = std::move(platform);
}

}  // namespace quor::paste
