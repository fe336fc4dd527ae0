// Output insertion through the test shell, with the paste platform made of
// fakes and the neighbours' entry points recorded.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.h"
#include "dictation/dictation_pipeline/output.h"
#include "dictation/flow/synthetic_input.h"
#include "dictation/paste/paste.h"
#include "support/fake_clock.h"
#include "support/platform/fake_app_activation.h"
#include "support/platform/fake_app_focus.h"
#include "support/platform/fake_key_injector.h"
#include "support/platform/fake_pasteboard.h"
#include "support/test_shell.h"

namespace quor::dictation_pipeline {
namespace {

using namespace std::chrono_literals;
using platform::Shortcut;
using platform::testing::FakeAppActivation;
using platform::testing::FakeAppFocus;
using platform::testing::FakeKeyInjector;
using platform::testing::FakePasteboard;

// The pid of the app dictated into. The tests use pid 1 for some other app in front and 0 for a
// target that is not known.
constexpr std::int32_t kTarget = 900;

// Puts recording hooks and a paste platform of fakes in place, then lets a test judge an insertion
// by what was left behind: the clipboard text at the moment of the chord, the notices shown, the
// health records and the state of the synthetic input. Hooks and platform are process-wide and
// reach into this object, so they have to be taken down before it dies.
class OutputInsertion : public ::testing::Test {
 public:
  void SetUp() override {
    // Starts from the default hooks and swaps two of them for recorders. With these two replaced,
    // a notice or health record does not turn up in app.events(), which the agent panel test
    // counts.
    reset_output_hooks();
    auto& h = output_hooks();
    h.emit_overlay_error = [this](shell::AppHandle&, const std::string& m) { notices.push_back(m); };
    h.record_paste_health = [this](shell::AppHandle&, AppState&, const diagnostics::PasteHealth& r) {
      health.push_back(r);
    };
    auto p = std::make_shared<paste::Platform>();
    p->pasteboard = pb;
    p->focus = focus;
    p->keys = keys;
    p->activation = activation;
    // The clock goes in by address while the fakes are shared pointers, so the platform must not
    // be used after the fixture is gone.
    p->clock = &clock;
    paste::install_platform(p);
    // Stands for what the user had copied earlier. Finding "before" again after an insertion shows
    // that the clipboard was put back or left alone.
    pb->external_copy_text("before");
    // The normal case is a target that runs and is in front; the failure tests start here and
    // upset one part of it.
    focus->set(kTarget, "Target");
    activation->set_running(kTarget, true);
    // Runs at the instant the chord is posted, which is when a real app would read the clipboard.
    // Checking after insert_output_text returns would be too late, as the old text is back by
    // then.
    keys->on_post = [this](Shortcut) {
      received.push_back(pb->read_text().value_or(""));
      // What the machine sees while our chord is typed.
      synthetic_active.push_back(
          std::holds_alternative<dictation::synthetic::Active>(state->machine.lock_take_over()->synthetic()));
    };
  }
  void TearDown() override {
    paste::install_platform(nullptr);
    reset_output_hooks();
  }
  // New fakes and records, for one row of a table.
  void fresh() {
    pb = std::make_shared<FakePasteboard>();
    focus = std::make_shared<FakeAppFocus>();
    keys = std::make_shared<FakeKeyInjector>();
    activation = std::make_shared<FakeAppActivation>();
    notices.clear();
    received.clear();
    health.clear();
    synthetic_active.clear();
    // Needed because the installed platform and the key hook still belong to the old fakes. The
    // state, the app and the clock are kept, so time runs on from row to row.
    SetUp();
  }
  // The parse result is dereferenced unchecked, so the tokens must form a valid binding.
  void use_hotkey(std::vector<std::string> tokens) {
    state->hotkey.dictation.set(*hotkey::HotkeyBinding::from_tokens(std::move(tokens)));
  }
  // Takes the machine's lock for this one expression, so a following insertion finds it free.
  template <typename S>
  bool machine_in() {
    return std::holds_alternative<S>(state->machine.lock_take_over()->synthetic());
  }

  // Stands before app, which is constructed from it.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  test::TestApp app{state};
  std::shared_ptr<FakePasteboard> pb = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeAppFocus> focus = std::make_shared<FakeAppFocus>();
  std::shared_ptr<FakeKeyInjector> keys = std::make_shared<FakeKeyInjector>();
  std::shared_ptr<FakeAppActivation> activation = std::make_shared<FakeAppActivation>();
  test::FakeClock clock;
  std::vector<std::string> notices, received;
  // Gets one entry per chord, in step with received. A test that sets its own on_post fills
  // neither.
  std::vector<bool> synthetic_active;
  std::vector<diagnostics::PasteHealth> health;
};

TEST_F(OutputInsertion, PastesUnderTheGuardAndRecordsHealth) {
  insert_output_text(app, *state, "Hello there.", InsertionTarget::app(kTarget));
  EXPECT_EQ(received, std::vector<std::string>{"Hello there."});
  EXPECT_EQ(synthetic_active, std::vector<bool>{true});
  EXPECT_EQ(pb->read_text().value_or(""), "before");
  EXPECT_TRUE(notices.empty());
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].outcome, "ok");
  EXPECT_EQ(health[0].reason_code, std::nullopt);
  // Nothing in this test moves the fake clock, so the 220 ms come from the paste's own waits.
  EXPECT_EQ(health[0].elapsed_ms, 220u);
  EXPECT_EQ(health[0].at_unix_ms, clock.unix_millis());
  EXPECT_TRUE(machine_in<dictation::synthetic::Inactive>());
}

TEST_F(OutputInsertion, SlowAfterOneSecond) {
  // The extra time adds to the 220 ms an undisturbed paste takes: 980 + 220 = 1200 is slow, 680 +
  // 220 = 900 is still ok.
  for (auto [extra, want] : {std::pair{980ms, "slow"}, std::pair{680ms, "ok"}}) {
    health.clear();
    // The init capture makes a plain copy, since a structured binding cannot be captured by name
    // in every C++ standard. This hook replaces the recording one from SetUp.
    keys->on_post = [this, extra = extra](Shortcut) { clock.advance(extra); };
    insert_output_text(app, *state, "x", InsertionTarget::app(kTarget));
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].outcome, want) << health[0].elapsed_ms.value_or(0);
  }
}

TEST_F(OutputInsertion, FailuresFallBackToTheClipboardWhereAllowed) {
  // The notice and clipboard_after belong together: where the fallback copy was made, the
  // clipboard holds the text and the notice says so; otherwise the user's "before" must still be
  // there.
  struct Case {
    const char* name;
    std::int32_t pid;
    // Takes the fixture, not a fake, because the table is built before fresh() replaces the fakes.
    std::function<void(OutputInsertion&)> arrange;
    const char* code;
    const char* notice;
    std::string clipboard_after;
  };
  const Case cases[] = {
      {"unknown target", 0, [](OutputInsertion&) {}, "target_unknown", kCopiedToClipboardNotice, "the text"},
      {"target gone", kTarget,
       [](OutputInsertion& t) {
         // This row and the next both put another app in front. The running flag alone decides
         // between target_exited and target_lost_focus.
         t.focus->set(1, "Other");
         t.activation->set_running(kTarget, false);
       },
       "target_exited", kCopiedToClipboardNotice, "the text"},
      {"target not frontmost", kTarget,
       [](OutputInsertion& t) { t.focus->set(1, "Other"); },
       "target_lost_focus", kCopiedToClipboardNotice, "the text"},
      {"chord not posted", kTarget,
       [](OutputInsertion& t) { t.keys->fail = "no keys"; },
       "event_creation_failed", kCopiedToClipboardNotice, "the text"},
      {"generation unreadable", kTarget,
       [](OutputInsertion& t) { t.pb->fail_change_count = "gone"; },
       "clipboard_generation_unreadable", kPasteFailedNotice, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Has to come after fresh(), which would wipe out the arranged failure.
    c.arrange(*this);
    insert_output_text(app, *state, "the text", InsertionTarget::app(c.pid));
    EXPECT_EQ(notices, std::vector<std::string>{c.notice});
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].outcome, "failed");
    EXPECT_EQ(health[0].reason_code, c.code);
    // Lifts the injected failure so that the read below meets a working pasteboard.
    pb->fail_change_count.reset();
    EXPECT_EQ(pb->read_text().value_or(""), c.clipboard_after);
    EXPECT_TRUE(machine_in<dictation::synthetic::Inactive>());
  }
}

TEST_F(OutputInsertion, AUserCopyRacingTheFallbackIsKept) {
  // With another app in front the paste first tries to activate the target, and that attempt is
  // where the copy below slips in.
  focus->set(1, "Other");
  // The user copies between the failed paste and the fallback copy.
  activation->on_activate = [this](std::int32_t) {
    // Returning false afterwards makes the activation fail, so the fallback is reached with a
    // clipboard that has changed since the insertion began. It must then leave "user" in place and
    // show the plain failure notice.
    pb->external_copy_text("user");
    return false;
  };
  insert_output_text(app, *state, "the text", InsertionTarget::app(kTarget));
  EXPECT_EQ(notices, std::vector<std::string>{kPasteFailedNotice});
  EXPECT_EQ(pb->read_text().value_or(""), "user");
}

TEST_F(OutputInsertion, AgentSessionTargetGoesToThePanel) {
  // The panel's window has to be showing, or the text would take the clipboard fallback tested
  // further down.
  ASSERT_TRUE(app.window_command("agent-reply", "show", json::Json::object()));
  insert_output_text(app, *state, "reply text", InsertionTarget::agent("s-1"));
  std::vector<test::EmittedEvent> events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "agent-reply");
  EXPECT_EQ(events[0].event, "agent-reply-dictation-text");
  EXPECT_EQ(events[0].payload, json::Json("reply text"));
  EXPECT_TRUE(received.empty());
  // Delivery to the panel is an event and not a paste: no chord, no health record, and the
  // clipboard is untouched.
  EXPECT_TRUE(health.empty());
  EXPECT_EQ(pb->read_text().value_or(""), "before");

  // The panel went away while the user spoke, hidden (its window stays) or
  // gone: the text is not lost.
  struct Away {
    const char* how;
    std::function<void()> make_it_so;
  } ways[] = {{"hidden", [&] { (void)app.window_command("agent-reply", "hide", json::Json::object()); }},
              {"removed", [&] { app.remove_window("agent-reply"); }}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.how);
    notices.clear();
    (void)pb->stage_text("before");
    w.make_it_so();
    // The text differs per row, so what the first row left on the clipboard cannot satisfy the
    // second.
    insert_output_text(app, *state, std::string("reply text ") + w.how, InsertionTarget::agent("s-1"));
    // app.events() keeps what it has gathered, so 1 is still the delivery from the start of the
    // test and means that nothing was sent to the absent panel.
    EXPECT_EQ(app.events().size(), 1u);
    EXPECT_EQ(pb->read_text().value_or(""), std::string("reply text ") + w.how);
    EXPECT_EQ(notices, std::vector<std::string>{kCopiedToClipboardNotice});
    EXPECT_TRUE(health.empty());
    EXPECT_TRUE(received.empty());
  }
}

TEST_F(OutputInsertion, EmptyTextIsNeverPasted) {
  insert_output_text(app, *state, "", InsertionTarget::app(kTarget));
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(health.empty());
  // Empty text has to return before the clipboard is staged, as the user's content would otherwise
  // be replaced for nothing. A single space counts as text and is pasted untrimmed.
  EXPECT_EQ(pb->calls.stage, 0);
  insert_output_text(app, *state, " ", InsertionTarget::app(kTarget));
  EXPECT_EQ(received, std::vector<std::string>{" "});
}

// A Meta key anywhere in the binding leaves the machine in AwaitRelease after the paste, also as
// part of a combination such as MetaLeft with KeyD. With AltRight it goes straight back to
// Inactive.
TEST_F(OutputInsertion, ACommandKeyHotkeyWaitsForItsRelease) {
  for (auto [tokens, waits] : {std::pair{std::vector<std::string>{"MetaRight"}, true},
                               std::pair{std::vector<std::string>{"AltRight"}, false},
                               std::pair{std::vector<std::string>{"MetaLeft", "KeyD"}, true}}) {
    SCOPED_TRACE(tokens[0]);
    // A row may end in AwaitRelease, so the next gets a new machine. The app must be given the
    // same state, and the key hook follows by itself because it reads the member.
    state = std::make_shared<AppState>();
    app.set_state(state);
    use_hotkey(tokens);
    insert_output_text(app, *state, "x", InsertionTarget::app(kTarget));
    EXPECT_EQ(machine_in<dictation::synthetic::AwaitRelease>(), waits);
    EXPECT_EQ(machine_in<dictation::synthetic::Inactive>(), !waits);
  }
}

// Without a platform there is no clipboard to fall back on, hence the plain failure notice. The
// reason code is the one used for a chord that could not be posted.
TEST_F(OutputInsertion, NoPlatformShowsTheFailure) {
  paste::install_platform(nullptr);
  insert_output_text(app, *state, "x", InsertionTarget::app(kTarget));
  EXPECT_EQ(notices, std::vector<std::string>{kPasteFailedNotice});
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].reason_code, "event_creation_failed");
}

// Stays outside the fixture, whose recorders would hide the default hooks under test.
TEST(DefaultHooks, OverlayErrorAndPasteHealthReachTheirWindows) {
  reset_output_hooks();
  auto state = std::make_shared<AppState>();
  test::TestApp app{state};
  paste::install_platform(nullptr);
  // Pid 0 alone would give target_unknown. The event_creation_failed expected below shows that the
  // missing platform is noticed first.
  insert_output_text(app, *state, "x", InsertionTarget::app(0));
  auto events = app.events();
  // The order is part of the check: the overlay notice goes out before the diagnostics broadcast
  // to "*".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "overlay");
  EXPECT_EQ(events[0].event, "overlay-error");
  EXPECT_EQ(events[0].payload, json::Json(kPasteFailedNotice));
  EXPECT_EQ(events[1].target, "*");
  EXPECT_EQ(events[1].event, "diagnostics-updated");
  EXPECT_EQ(state->diagnostics.paste_health.get().reason_code, "event_creation_failed");
}

// ---- the guard ---------------------------------------------------------------

TEST(SyntheticInputGuard, SecondHolderWaitsAndEveryPathEndsTheInput) {
  auto state = std::make_shared<AppState>();
  // Gives the position in the state variant; 0 is the inactive state.
  auto synthetic = [&] { return state->machine.lock_take_over()->synthetic().index(); };
  std::atomic<bool> second_in{false};
  // Declared outside the block so that it can be joined after the first guard has gone.
  std::thread second;
  {
    auto guard = dictation::begin_synthetic_input(*state);
    EXPECT_TRUE(std::holds_alternative<dictation::synthetic::Active>(state->machine.lock_take_over()->synthetic()));
    second = std::thread([&] {
      auto g = dictation::begin_synthetic_input(*state);
      second_in = true;
    });
    // Real time, not the fake clock: it gives the second thread a chance to get in if the guard
    // did not hold it back.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_in.load()) << "synthetic inputs never overlap";
  }
  // Joining inside the block would hang, with this thread waiting for the second and the second
  // waiting for the guard.
  second.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_EQ(synthetic(), 0u) << "inactive after both";

  // A holder that leaves by an exception still ends the synthetic input.
  try {
    auto guard = dictation::begin_synthetic_input(*state);
    // Makes the guard end in AwaitRelease instead of Inactive. Finding that state after the throw
    // proves that the guard's cleanup ran and kept the request.
    guard.set_wait_for_release(true);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(std::holds_alternative<dictation::synthetic::AwaitRelease>(state->machine.lock_take_over()->synthetic()));
  // Would block for good if the exception had left the lock held. It also shows that a new input
  // may begin from AwaitRelease.
  auto again = dictation::begin_synthetic_input(*state);  // the lock was let go
  EXPECT_TRUE(std::holds_alternative<dictation::synthetic::Active>(state->machine.lock_take_over()->synthetic()));
}

}  // namespace
}  // namespace quor::dictation_pipeline
