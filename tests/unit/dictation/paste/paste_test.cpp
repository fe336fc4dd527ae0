// Paste and clipboard preservation against fakes of the clipboard, the
// focus, the key injector and the window manager, on a clock that only moves
// when the code sleeps.
#include <gtest/gtest.h>

#include "dictation/paste/clipboard.h"
#include "dictation/paste/internal.h"
#include "dictation/paste/paste.h"
#include "support/fake_clock.h"
#include "support/platform/fake_app_activation.h"
#include "support/platform/fake_app_focus.h"
#include "support/platform/fake_key_injector.h"
#include "support/platform/fake_pasteboard.h"

namespace quor::paste {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardSnapshot;
using platform::Shortcut;
using platform::testing::FakeAppActivation;
using platform::testing::FakeAppFocus;
using platform::testing::FakeKeyInjector;
using platform::testing::FakePasteboard;

// Checks that text reaches the target through the clipboard and that the old clipboard comes back
// unless somebody else has written to it since. A Rig joins the fakes into one Platform with this
// process frontmost; a paste then stages the text, posts a chord, waits and restores. The
// clipboard's generation count is the state that ties the steps together: it decides whether a
// restore is allowed and whether a failed paste leaves the caller a generation at which to copy
// the text instead. Hooks on the fakes inject user copies, lost focus and refusals between two
// exact steps. The lower-level tests run the staging, undo and copy functions on a bare fake
// clipboard.
constexpr std::int32_t kTarget = 4242;

// One item in two formats, so a restore that kept only the text would fail the comparison; the
// zero byte also catches data handled as a C string.
ClipboardSnapshot image_and_text() {
  ClipboardSnapshot s;
  s.items.push_back({{{"image/png", {0x89, 'P', 'N', 'G', 0, 1, 2}}, {"UTF8_STRING", {'o', 'l', 'd'}}}});
  return s;
}

// Compares items, formats and bytes in order, so the same formats in another order count as
// different. The sizes are compared first because the loops index both sides by the length of `a`.
bool same(const ClipboardSnapshot& a, const ClipboardSnapshot& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const auto& x = a.items[i].representations;
    const auto& y = b.items[i].representations;
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k)
      if (x[k].pasteboard_type != y[k].pasteboard_type || x[k].data != y[k].data) return false;
  }
  return true;
}

// The Platform holds a raw pointer to this object's clock and the chord hook captures `this`, so a
// Rig has to stay where it was built.
struct Rig {
  std::shared_ptr<FakePasteboard> pb = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeAppFocus> focus = std::make_shared<FakeAppFocus>();
  std::shared_ptr<FakeKeyInjector> keys = std::make_shared<FakeKeyInjector>();
  std::shared_ptr<FakeAppActivation> activation = std::make_shared<FakeAppActivation>();
  test::FakeClock clock;
  Platform p;
  // What the target received: the clipboard's text at the moment of each chord.
  std::vector<std::string> received;

  Rig() {
    p.pasteboard = pb;
    p.focus = focus;
    p.keys = keys;
    p.activation = activation;
    p.clock = &clock;
    // The old contents go in as another application's copy, which gives each test something to
    // lose and a generation that is not the paste's own.
    pb->external_copy(image_and_text());
    focus->set(kTarget, "Target");
    activation->set_running(kTarget, true);
    // Runs while the chord is being posted, so it sees what a target reading at once would get. A
    // test that sets its own on_post replaces this recorder, and `received` then stays empty.
    keys->on_post = [this](Shortcut s) {
      if (s == Shortcut::Paste) received.push_back(pb->read_text().value_or("<none>"));
    };
  }
  // Adds up the requested sleeps; as the clock moves only by these, the sum is the exact time the
  // code under test let pass.
  std::chrono::milliseconds slept() {
    Clock::Duration total{};
    for (auto d : clock.sleeps()) total += d;
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
  }
};

// ---- the generation rules of a restore ------------------------------------

TEST(RestoreIfGeneration, RestoresOnlyAtTheExpectedGeneration) {
  struct Case {
    const char* name;
    // Each foreign write moves the generation away from the staged one, which is how a restore
    // notices it.
    int moved;            // writes by somebody else after staging
    bool unreadable;
    bool restore_fails;
    RestoreOutcome want;
    bool old_contents_back;
  };
  const Case cases[] = {
      {"unchanged", 0, false, false, RestoreOutcome::Restored, true},
      {"user copied", 1, false, false, RestoreOutcome::SkippedChanged, false},
      {"unreadable", 0, true, false, RestoreOutcome::SkippedUnreadable, false},
      {"restore fails", 0, false, true, RestoreOutcome::RestoreFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasteboard pb;
    pb.external_copy(image_and_text());
    auto snap = pb.snapshot();
    ASSERT_TRUE(pb.stage_text("new"));
    // The expected generation is read after staging, so it is that of our own write; the one from
    // before would make an untouched clipboard look changed.
    const std::int64_t staged = pb.count();
    // With one foreign copy the generation no longer equals `staged`, and the restore has to leave
    // "user" in place.
    for (int i = 0; i < c.moved; ++i) pb.external_copy_text("user");
    // The faults are armed only now, since the snapshot, the staging and the count above still
    // need a working clipboard.
    if (c.unreadable) pb.fail_change_count = "gone";
    if (c.restore_fails) pb.fail_restore = "refused";
    EXPECT_EQ(detail::restore_if_generation(pb, std::move(*snap), staged), c.want);
    EXPECT_EQ(same(pb.contents(), image_and_text()), c.old_contents_back);
    if (c.moved) EXPECT_EQ(pb.read_text().value_or(""), "user");
  }
}

TEST(UndoFailedWrite, PutsBackOnlyWhatTheFailedWriteItselfCleared) {
  struct Case {
    const char* name;
    // 0 means the old contents are untouched, 1 that only our own clearing happened, and 2 that
    // somebody else wrote as well, so the old contents must not go over theirs.
    int step;  // how far the failed write moved the generation
    bool unreadable;
    bool restored;
    // With step 1 the clearing moves the generation to G0 + 1 and the restore to G0 + 2, and the
    // fallback has to name the latter or a later copy would be refused as out of date. No value
    // means the caller may not copy at all.
    std::optional<int> fallback_offset;  // fallback generation - G0
  };
  const Case cases[] = {
      {"write changed nothing", 0, false, false, 0},
      {"write cleared the clipboard", 1, false, true, 2},  // the restore counts too
      {"newer copy meanwhile", 2, false, false, std::nullopt},
      {"generation unreadable", 1, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasteboard pb;
    pb.external_copy(image_and_text());
    // Taken before the failed write, as the undo judges by the distance from this generation.
    const std::int64_t g0 = pb.count();
    auto snap = pb.snapshot();
    pb.fail_stage = true;
    pb.failed_stage_count_step = c.step;
    EXPECT_FALSE(pb.stage_text("new"));
    if (c.unreadable) pb.fail_change_count = "gone";
    auto fallback = detail::undo_failed_write(pb, std::move(*snap), g0);
    // The calls are counted because contents alone cannot tell "not restored" from "restored
    // needlessly" when the write changed nothing.
    EXPECT_EQ(pb.calls.restore, c.restored ? 1 : 0);
    if (c.restored) EXPECT_TRUE(same(pb.contents(), image_and_text()));
    // Stops here on a mismatch, since the next line reads both optionals once the fallback has a
    // value.
    ASSERT_EQ(fallback.has_value(), c.fallback_offset.has_value());
    if (fallback) EXPECT_EQ(*fallback - g0, *c.fallback_offset);
  }
}

TEST(StageClipboard, EachFailureHasItsCodeAndFallback) {
  struct Case {
    const char* name;
    std::function<void(FakePasteboard&)> arrange;
    FailureReason reason;
    // A fallback generation is given only while the count can be read: without it nobody could
    // tell whether a later copy would overwrite the user's.
    bool fallback;
  };
  // The two unreadable cases differ in timing: one breaks the count before the first reading, the
  // other from the after_stage hook, when the write has succeeded and only the second reading
  // fails.
  const Case cases[] = {
      {"generation unreadable before", [](FakePasteboard& pb) { pb.fail_change_count = "x"; },
       FailureReason::GenerationUnreadable, false},
      {"snapshot fails", [](FakePasteboard& pb) { pb.fail_snapshot = "x"; }, FailureReason::StagingFailed, true},
      {"write fails", [](FakePasteboard& pb) { pb.fail_stage = true; }, FailureReason::StagingFailed, true},
      {"generation unreadable after",
       [](FakePasteboard& pb) { pb.after_stage = [&pb] { pb.fail_change_count = "x"; }; },
       FailureReason::GenerationUnreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasteboard pb;
    pb.external_copy(image_and_text());
    c.arrange(pb);
    auto r = detail::stage_clipboard_for_paste(pb, "text");
    // Staging returns either its result or a PasteFailure, so the alternative is checked before
    // std::get, which would throw on the wrong one.
    ASSERT_TRUE(std::holds_alternative<PasteFailure>(r));
    EXPECT_EQ(std::get<PasteFailure>(r).reason, c.reason);
    EXPECT_EQ(std::get<PasteFailure>(r).fallback_generation.has_value(), c.fallback);
  }
}

TEST(FailureTable, CodesAndMessages) {
  // Three reasons share the message "Could not paste text into the target app", so a message
  // cannot be turned back into a reason; the codes are distinct and can.
  const std::tuple<FailureReason, const char*, const char*> rows[] = {
      {FailureReason::EventCreationFailed, "event_creation_failed", "Could not paste text into the target app"},
      {FailureReason::StagingFailed, "staging_failed", "Failed to write text to clipboard before paste."},
      {FailureReason::GenerationUnreadable, "clipboard_generation_unreadable",
       "Failed to verify clipboard after staging paste text."},
      {FailureReason::TargetExited, "target_exited", "Paste target is no longer available."},
      {FailureReason::TargetUnknown, "target_unknown", "Could not paste text into the target app"},
      {FailureReason::TargetLostFocus, "target_lost_focus", "Paste target lost focus before paste."},
      {FailureReason::CancelledBeforeDispatch, "cancelled_before_dispatch", "Could not paste text into the target app"},
  };
  for (const auto& [r, code, message] : rows) {
    EXPECT_EQ(reason_code(r), code);
    EXPECT_EQ(failure_message(r), message);
    EXPECT_EQ(reason_from_code(code), r);
  }
  // Codes match exactly, including case, and an unknown one gives no value rather than a default
  // reason.
  EXPECT_EQ(reason_from_code("Target_Exited"), std::nullopt);
}

// ---- paste_text ------------------------------------------------------------

TEST(PasteText, PastesThenPutsTheWholeOldClipboardBack) {
  Rig rig;
  auto r = paste_text(rig.p, "Grüße ✓", kTarget);
  ASSERT_TRUE(std::holds_alternative<Pasted>(r));
  EXPECT_FALSE(std::get<Pasted>(r).restore_incomplete);
  // The text was on the clipboard at the moment of the single chord, with its non-ASCII characters
  // intact.
  EXPECT_EQ(rig.received, std::vector<std::string>{"Grüße ✓"});
  EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
  EXPECT_EQ(rig.slept(), 220ms) << "120 ms before the restore, 100 ms after";
  // The target was already frontmost, so it must not be activated again.
  EXPECT_TRUE(rig.activation->activated.empty());
}

TEST(PasteText, ActivatesATargetThatIsNotFrontmost) {
  Rig rig;
  rig.focus->set(77, "Other");
  // The fake moves the focus during the activation call itself, as a window manager that obeys
  // would.
  rig.activation->on_activate = [&](std::int32_t pid) {
    rig.focus->set(pid, "Target");
    return true;
  };
  auto r = paste_text(rig.p, "hi", kTarget);
  ASSERT_TRUE(std::holds_alternative<Pasted>(r));
  EXPECT_EQ(rig.activation->activated, std::vector<std::int32_t>{kTarget});
  // 420 ms is the 220 ms of a plain paste plus 200 ms spent on the activation.
  EXPECT_EQ(rig.slept(), 420ms);
  EXPECT_EQ(rig.received, std::vector<std::string>{"hi"});
}

TEST(PasteText, TargetsThatCannotBeReachedFailWithoutTouchingTheClipboard) {
  struct Case {
    const char* name;
    std::int32_t pid;
    bool running;
    // What the activation call reports; true says only that the request was sent, not that the
    // focus moved.
    bool activation_sent;
    FailureReason want;
  };
  const Case cases[] = {
      {"pid 0", 0, true, true, FailureReason::TargetUnknown},
      {"negative pid", -5, true, true, FailureReason::TargetUnknown},
      {"target quit", kTarget, false, true, FailureReason::TargetExited},
      {"activation refused", kTarget, true, false, FailureReason::TargetLostFocus},
      {"activated but focus stays elsewhere", kTarget, true, true, FailureReason::TargetLostFocus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Another window has the focus in every row and on_activate never changes that, so a sent
    // activation still ends as lost focus.
    rig.focus->set(77, "Other");
    rig.activation->set_running(kTarget, c.running);
    rig.activation->on_activate = [&](std::int32_t) { return c.activation_sent; };
    const std::int64_t before = rig.pb->count();
    auto r = paste_text(rig.p, "hi", c.pid);
    ASSERT_TRUE(std::holds_alternative<PasteFailure>(r));
    const auto& f = std::get<PasteFailure>(r);
    EXPECT_EQ(f.reason, c.want);
    EXPECT_EQ(f.fallback_generation, before) << "the caller may copy the text at the current generation";
    // Reachability is settled before the clipboard is read or written, so the generation is still
    // `before` and there is nothing to undo.
    EXPECT_EQ(rig.pb->calls.stage, 0);
    EXPECT_EQ(rig.pb->calls.snapshot, 0);
    EXPECT_TRUE(rig.keys->posted().empty());
  }
}

TEST(PasteText, AUserCopyDuringTheWaitStays) {
  Rig rig;
  // The copy lands after staging and before the restore, the window in which putting the old
  // contents back would destroy it.
  rig.keys->on_post = [&](Shortcut) { rig.pb->external_copy_text("the user's copy"); };
  auto r = paste_text(rig.p, "hi", kTarget);
  ASSERT_TRUE(std::holds_alternative<Pasted>(r));
  // Leaving the user's copy alone is the intended end, so it is not reported as an incomplete
  // restore.
  EXPECT_FALSE(std::get<Pasted>(r).restore_incomplete);
  EXPECT_EQ(rig.pb->read_text().value_or(""), "the user's copy");
  EXPECT_EQ(rig.pb->calls.restore, 0);
}

TEST(PasteText, ARestoreProblemLeavesThePastedTextOnTheClipboard) {
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "generation unreadable" : "restore failed");
    Rig rig;
    // The fault is set at the chord, so staging and its checks succeed and only the restore meets
    // it.
    rig.keys->on_post = [&](Shortcut) {
      if (unreadable) rig.pb->fail_change_count = "gone";
      else rig.pb->fail_restore = "refused";
    };
    auto r = paste_text(rig.p, "hi", kTarget);
    ASSERT_TRUE(std::holds_alternative<Pasted>(r));
    // The text did reach the target, so this is a success with a mark and not a failure; reporting
    // a failure could lead the caller to deliver it twice.
    EXPECT_TRUE(std::get<Pasted>(r).restore_incomplete);
    EXPECT_EQ(rig.pb->read_text().value_or(""), "hi");
  }
}

TEST(PasteText, RefusedDispatchRestoresAtOnceAndAllowsTheFallback) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    FailureReason want;
  };
  const Case cases[] = {
      {"chord not posted", [](Rig& r) { r.keys->fail = "no XTEST"; }, FailureReason::EventCreationFailed},
      {"focus moved before the chord",
       [](Rig& r) {
         // Runs after staging and just before the chord's job, so the focus moves where only a
         // last check inside that job can notice it.
         r.p.on_main_thread = [&r](const std::function<void()>& job) {
           r.focus->set(77, "Other");
           job();
           return true;
         };
       },
       FailureReason::TargetLostFocus},
      {"target quit before the chord",
       [](Rig& r) {
         // Focus and process both go, and the result must be TargetExited: a target that has quit
         // is told apart from one that merely lost the focus.
         r.p.on_main_thread = [&r](const std::function<void()>& job) {
           r.focus->clear();
           r.activation->set_running(kTarget, false);
           job();
           return true;
         };
       },
       FailureReason::TargetExited},
      {"main thread gone", [](Rig& r) { r.p.on_main_thread = [](const std::function<void()>&) { return false; }; },
       FailureReason::EventCreationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    auto r = paste_text(rig.p, "hi", kTarget);
    ASSERT_TRUE(std::holds_alternative<PasteFailure>(r));
    const auto& f = std::get<PasteFailure>(r);
    EXPECT_EQ(f.reason, c.want);
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
    // The restore itself moves the generation, so the fallback must be the count after it, not the
    // staged one.
    EXPECT_EQ(f.fallback_generation, rig.pb->count());
    EXPECT_TRUE(rig.received.empty());
  }
  // A refused dispatch after which the user copied: nothing restored, no fallback.
  Rig rig;
  rig.keys->fail = "no XTEST";
  // The user's copy comes between staging and the refused chord. The generation is then not ours,
  // so neither a restore nor a fallback copy may touch the clipboard.
  rig.p.on_main_thread = [&rig](const std::function<void()>& job) {
    rig.pb->external_copy_text("user");
    job();
    return true;
  };
  auto r = paste_text(rig.p, "hi", kTarget);
  ASSERT_TRUE(std::holds_alternative<PasteFailure>(r));
  EXPECT_EQ(std::get<PasteFailure>(r).fallback_generation, std::nullopt);
  EXPECT_EQ(rig.pb->read_text().value_or(""), "user");
}

// ---- waiting for a target that reads late ----------------------------------

TEST(PasteText, TheRestoreWaitsForTheTargetsReadNeverLessThanTheFixedWait) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> read_after;  // nullopt: the target never reads
    // Where served requests cannot be counted, the wait falls back to the fixed kRestoreDelay.
    bool counted = true;                                  // the platform tells served requests
    std::chrono::milliseconds restored_at;                // since the chord
    bool manager = false;  // a clipboard manager reads right after the chord too
  };
  // A read seen during the fixed wait adds the quiet time only once that wait is over. One at
  // kRestoreDelay + 1 ms is noticed at the next poll, hence the added kLateReadPoll, and a target
  // that never reads is given up at kLateReadLimit.
  const Case cases[] = {
      {"reads at once", 10ms, true, kRestoreDelay + kLateReadQuiet},
      {"reads after 300 ms", 300ms, true, 300ms + kLateReadQuiet},
      {"reads just after the fixed wait", kRestoreDelay + 1ms, true, kRestoreDelay + kLateReadPoll + kLateReadQuiet},
      {"never reads", std::nullopt, true, kLateReadLimit},
      {"platform without a count", 300ms, false, kRestoreDelay},
      {"reads after 300 ms, a clipboard manager at once", 300ms, true, 300ms + kLateReadQuiet, true},
  };
  constexpr std::uint64_t kTargetWindow = 0x1200007;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.focus->set_window(kTargetWindow);
    std::optional<Clock::TimePoint> chord_at, restore_at;
    rig.keys->on_post = [&](Shortcut) { chord_at = rig.clock.now(); };
    // Stands for the platform's count of served requests, for one reader window or, for any other
    // argument, in total. The target's count goes from 0 to 1 once read_after has passed since the
    // chord.
    rig.pb->served = [&](std::optional<std::uint64_t> reader) -> std::optional<std::uint64_t> {
      if (!c.counted) return std::nullopt;
      const std::uint64_t by_target =
          chord_at && c.read_after && rig.clock.now() - *chord_at >= *c.read_after ? 1 : 0;
      const std::uint64_t by_manager = chord_at && c.manager ? 1 : 0;
      // In the manager row the total is already 1 right after the chord; only a count asked for
      // the target's window stays 0 until 300 ms, so code using the total would restore too early.
      return reader == kTargetWindow ? by_target : by_target + by_manager;
    };
    auto r = paste_text(rig.p, "late", kTarget);
    ASSERT_TRUE(std::holds_alternative<Pasted>(r));
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
    // Everything slept after the chord up to the settle wait is the restore's delay.
    auto waited = rig.slept() - kPasteSettle;
    EXPECT_GE(waited, c.restored_at);
    // Polling may notice a read late but never early: the lower bound is exact and the upper one
    // allows two polls.
    EXPECT_LE(waited, c.restored_at + kLateReadPoll * 2);
  }
  // A user copy ends the wait: nothing of ours is left to read.
  Rig rig;
  // A count that stays 0 would keep the wait going to its limit, so only the user's copy can end
  // it sooner.
  rig.pb->served = [](std::optional<std::uint64_t>) { return std::optional<std::uint64_t>(0); };
  rig.keys->on_post = [&](Shortcut) { rig.pb->external_copy_text("user"); };
  ASSERT_TRUE(std::holds_alternative<Pasted>(paste_text(rig.p, "late", kTarget)));
  EXPECT_LE(rig.slept(), kRestoreDelay + kPasteSettle + kLateReadPoll);
  EXPECT_EQ(rig.pb->read_text().value_or(""), "user");
}

// A window that pastes only the primary selection: the selection is lent
// before its chord and given back once the clipboard is restored, or the
// paste fails before any chord when it cannot be lent.
TEST(PasteText, APrimaryOnlyWindowIsLentThePrimarySelectionForItsChord) {
  for (bool lendable : {true, false}) {
    SCOPED_TRACE(lendable ? "lent" : "cannot be lent");
    Rig rig;
    // The injector reports that this window pastes from the primary selection, which makes the
    // paste use the PastePrimary chord.
    rig.keys->source = platform::PasteSource::Primary;
    rig.pb->primary_lendable = lendable;
    std::vector<std::string> order;
    // Both hooks write to one list, so the order of lending, chord and return can be compared as a
    // whole.
    rig.pb->on_primary = [&](const std::string& call) { order.push_back(call); };
    rig.keys->on_post = [&](Shortcut s) { order.push_back(s == Shortcut::PastePrimary ? "Shift+Insert" : "other"); };
    auto r = paste_text(rig.p, "to xterm", kTarget);
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
    if (lendable) {
      ASSERT_TRUE(std::holds_alternative<Pasted>(r));
      EXPECT_EQ(order, (std::vector<std::string>{"lend", "Shift+Insert", "return"}));
    } else {
      ASSERT_TRUE(std::holds_alternative<PasteFailure>(r));
      EXPECT_EQ(std::get<PasteFailure>(r).reason, FailureReason::StagingFailed);
      // A refused loan ends the paste: no chord is posted and there is nothing to return.
      EXPECT_EQ(order, std::vector<std::string>{"lend"});
    }
  }
}

// ---- paste_text_if_frontmost -----------------------------------------------

TEST(PasteIfFrontmost, NeverActivatesAndHonoursTheCancelFlag) {
  using Kind = FrontmostPasteResult::Kind;
  {
    Rig rig;
    std::atomic<bool> cancel{false};
    EXPECT_EQ(paste_text_if_frontmost(rig.p, "seg", kTarget, cancel).kind, Kind::Pasted);
    EXPECT_EQ(rig.received, std::vector<std::string>{"seg"});
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
  }
  {
    Rig rig;
    rig.focus->set(77, "Other");
    std::atomic<bool> cancel{false};
    EXPECT_EQ(paste_text_if_frontmost(rig.p, "seg", kTarget, cancel).kind, Kind::TargetNotFrontmost);
    // Unlike paste_text, which would activate the target, this variant gives up before it stages
    // anything.
    EXPECT_TRUE(rig.activation->activated.empty());
    EXPECT_EQ(rig.pb->calls.stage, 0);
  }
  {
    Rig rig;
    // A flag set before the call stops it before staging, so the clipboard is not written even
    // briefly.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(paste_text_if_frontmost(rig.p, "seg", kTarget, cancel).kind, Kind::Cancelled);
    EXPECT_EQ(rig.pb->calls.stage, 0);
  }
  {
    // Cancelled between staging and the chord: the old clipboard comes back at once.
    Rig rig;
    std::atomic<bool> cancel{false};
    // Sets the flag once the text is on the clipboard, so it has to be read again before the
    // chord.
    rig.pb->after_stage = [&] { cancel = true; };
    EXPECT_EQ(paste_text_if_frontmost(rig.p, "seg", kTarget, cancel).kind, Kind::Cancelled);
    EXPECT_TRUE(rig.keys->posted().empty());
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
  }
  {
    Rig rig;
    rig.keys->fail = "no XTEST";
    std::atomic<bool> cancel{false};
    auto r = paste_text_if_frontmost(rig.p, "seg", kTarget, cancel);
    EXPECT_EQ(r.kind, Kind::Failed);
    // This variant has its own wording for a refused chord; the table's message for
    // event_creation_failed is a different one.
    EXPECT_EQ(r.message, "Could not create paste keyboard events.");
  }
  {
    Rig rig;
    // A failed snapshot gives the same message as a failed write, since both count as staging
    // failures.
    rig.pb->fail_snapshot = "x";
    std::atomic<bool> cancel{false};
    auto r = paste_text_if_frontmost(rig.p, "seg", kTarget, cancel);
    EXPECT_EQ(r.kind, Kind::Failed);
    EXPECT_EQ(r.message, "Failed to write text to clipboard before paste.");
  }
}

// ---- copies ------------------------------------------------------------------

TEST(CopyTextIfGeneration, WritesOnlyAtTheExpectedGeneration) {
  FakePasteboard pb;
  // Each copy moves the fake's count by one, which gives the exact numbers expected in the error
  // text.
  for (int i = 0; i < 42; ++i) pb.external_copy_text("user");
  ASSERT_EQ(pb.count(), 42);
  // One generation behind is enough to refuse, and the user's text must still be there afterwards.
  auto r = copy_text_if_generation(pb, "transcript", 41);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clipboard changed (expected 41, got 42); transcript was not copied.");
  EXPECT_EQ(pb.read_text().value_or(""), "user");
  EXPECT_TRUE(copy_text_if_generation(pb, "transcript", 42));
  EXPECT_EQ(pb.read_text().value_or(""), "transcript");
  pb.fail_change_count = "gone";
  // An unreadable count is an error of its own that carries the clipboard's reason, not reported
  // as a change.
  auto u = copy_text_if_generation(pb, "x", 43);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Failed to verify clipboard before copy: gone");
}

TEST(CopyTextWith, AFailedWriteIsUndoneOnlyWhenItClearedTheClipboard) {
  // The step is how far the failed write moved the generation. Only 1, our own clearing, is
  // undone; at 2 somebody else wrote too, so the old contents are not expected back.
  for (int step : {0, 1, 2}) {
    SCOPED_TRACE(step);
    FakePasteboard pb;
    pb.external_copy(image_and_text());
    pb.fail_stage = true;
    pb.failed_stage_count_step = step;
    auto r = copy_text_with(pb, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to copy text to clipboard.");
    EXPECT_EQ(pb.calls.restore, step == 1 ? 1 : 0);
    if (step != 2) EXPECT_TRUE(same(pb.contents(), image_and_text()));
  }
}

// ---- selection capture -------------------------------------------------------

TEST(SelectionCapture, CopiesTheSelectionAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> on_copy;  // what the application does with the copy chord
    std::string text;
    // The fake application copies while the chord is posted, so a changed clipboard is seen
    // without any sleep; with nothing selected the generation never moves and the whole timeout
    // passes.
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {
      {"selection", [](Rig& r) { r.pb->external_copy_text("selected words"); }, "selected words", 0ms},
      {"nothing selected", [](Rig&) {}, "", kSelectionCaptureTimeout},
      {"copy without plain text",
       [](Rig& r) {
         ClipboardSnapshot img;
         img.items.push_back({{{"image/png", {1}}}});
         // The image moves the generation, which ends the wait at once, but it holds no plain
         // text, so the result is empty and not an error.
         r.pb->external_copy(std::move(img));
       },
       "", 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.keys->on_post = [&](Shortcut s) {
      if (s == Shortcut::Copy) c.on_copy(rig);
    };
    auto r = capture_selected_text_preserving_clipboard(rig.p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.text);
    EXPECT_TRUE(same(rig.pb->contents(), image_and_text()));
    // Exactly one Copy chord: the capture neither retries nor pastes.
    EXPECT_EQ(rig.keys->posted(), std::vector<Shortcut>{Shortcut::Copy});
    EXPECT_EQ(rig.slept(), c.waited);
  }
}

TEST(SelectionCapture, ANewerCopyIsNeverRestoredOver) {
  Rig rig;
  rig.keys->on_post = [&](Shortcut) { rig.pb->external_copy_text("selected"); };
  rig.pb->after_read = [&] {
    rig.pb->after_read = nullptr;
    rig.pb->external_copy_text("the user's copy");
  };
  auto r = capture_selected_text_preserving_clipboard(rig.p);
  // The selection was read, yet the call fails as a whole, because the clipboard can no longer be
  // put back without overwriting the newer copy.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Clipboard changed during selection capture; skipping restore.");
  EXPECT_EQ(rig.pb->read_text().value_or(""), "the user's copy");

  // A refused copy chord is reported as an error, so it differs from the empty text that means
  // nothing was selected.
  Rig failing;
  failing.keys->fail = "no XTEST";
  auto f = capture_selected_text_preserving_clipboard(failing.p);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Could not create copy keyboard events.");
}

}  // namespace
}  // namespace quor::paste
