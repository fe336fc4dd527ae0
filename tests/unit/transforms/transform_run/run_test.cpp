// A Transform run against a faked world: what reaches the cloud, what is
// pasted, and what the user is told on every road out of the run; the entry
// points' guards and the cloud-consent round trip through the commands.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ipc/ipc.h"
#include "transforms/transform/custom_transforms.h"
#include "transforms/transform_run/entry.h"
#include "transforms/transform_run/failure.h"
#include "transforms/transform_run/preview.h"
#include "transforms/transform_run/run.h"
#include "unit/transforms/transform_run/fake_world.h"

namespace quor::transform_run {
namespace {

using json::Json;
using testing::FakeWorld;
using testing::kTargetPid;
using transform::TransformRole;

// Review is off, so a run with this role pastes directly. The shortcut is what the hint card later
// spells "Left Option + 1", and the fixed id lets a test build the matching "custom:" value.
transform::CustomTransform custom_record(std::string instruction = "Make it formal.") {
  transform::CustomTransform t;
  t.id = "c0ffee00-0000-4000-8000-000000000001";
  t.name = "Formal";
  t.instruction = std::move(instruction);
  t.shortcut = {"AltLeft", "Digit1"};
  t.review_before_paste = false;
  return t;
}

// Registers both the run's and the preview's commands. As in the preview tests, a worker body
// waits until run_workers(), which press() calls and the guard tests hold back on purpose.
class Run : public ::testing::Test, protected testing::TransformFixture {
 protected:
  // A rejection comes back as {"error": ...}, so one comparison covers both the outcome and its
  // value.
  Json call(const std::string& cmd, Json args = Json::object()) {
    auto r = app.invoke(registry.invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait());
    return r->resolved() ? r->value() : Json{{"error", r->value()}};
  }
  // Starts a run with this Role the way the hotkey does and lets it finish.
  bool press(TransformRole role = TransformRole::builtin(PlatformCloudRefineRole::Refine)) {
    // Tells only whether a run was started, not whether it succeeded. A run that fails later still
    // counts as started, and a refused one leaves nothing for run_workers() to do.
    bool started = transform_selection_with_role(app, std::move(role));
    world.run_workers();
    return started;
  }
  // Reads the file itself and not the app's memory, so a match proves the setting was saved. A
  // missing or empty file counts as an empty object.
  Json stored_settings() {
    std::ifstream in(home.data_dir() / "settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().empty() ? Json::object() : Json::parse(ss.str());
  }

  ipc::Ipc registry = [] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(ipc());
    b.push_back(preview_ipc());
    return ipc::Ipc::create(std::move(b));
  }();
};

TEST_F(Run, PastesTheRewrittenTextOverTheCheckedSelection) {
  EXPECT_TRUE(press());
  ASSERT_EQ(world.refined_texts, std::vector<std::string>{"teh quick fox"});
  ASSERT_EQ(world.pasted.size(), 1u);
  // The paste carries the pid of the app the text was read from, not just whatever is in front.
  EXPECT_EQ(world.pasted[0], (std::pair<std::string, std::int32_t>{"the quick fox", kTargetPid}));
  EXPECT_EQ(world.captures, 2) << "the selection is read again before the paste";
  // The overlay must come back to idle at the end, or it would keep showing a run that is over.
  EXPECT_EQ(world.overlay_states, (std::vector<std::string>{"transforming", "idle"}));
  // Goes up for a run that delivered a result; the failure table below expects 0.
  EXPECT_EQ(world.lifecycles, 1);
  ASSERT_EQ(world.health.size(), 1u);
  EXPECT_EQ(world.health[0].outcome, "ok");
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(state->transform.running.load());
  // The texts never reach an event.
  for (const auto& e : app.events()) EXPECT_EQ(e.payload.dump().find("quick"), std::string::npos) << e.event;
}

// Every road out of a failed run, with what the user gets: a notice with its
// text, the hint card, or the consent card.
TEST_F(Run, EveryFailureEndsWithItsNoticeAndLeavesNothingPasted) {
  // The role is passed to arrange as well because a bad instruction sits in the role, not in the
  // world. The refined flag separates failures found before the cloud call from those found after
  // it.
  struct Case {
    const char* name;
    std::function<void(FakeWorld&, TransformRole&)> arrange;
    std::string notice;  // empty: no notice
    bool refined;        // the text reached the cloud
    bool health = false;  // a paste was attempted
  };
  // The first six rows stop before any text is sent, the other six after. 10,001 letters is one
  // over the limit. capture_error breaks the first read of the selection, recapture_error the
  // second one before the paste.
  const std::vector<Case> cases = {
      {"invalid instruction",
       [](FakeWorld&, TransformRole& r) { r = TransformRole::custom(custom_record("x BEGIN INSTRUCTION y")); },
       "This Transform's instruction is invalid — edit it in Transforms", false},
      {"preflight refusal",
       [](FakeWorld& w, TransformRole&) { w.preflight = cloud_refine::CloudRefineFallback{3, "unsupported_language", {}}; },
       "Transform supports English, Czech, and Russian", false},
      {"own window in front", [](FakeWorld& w, TransformRole&) { w.frontmost = testing::kOwnPid; },
       "Select text in another app to transform", false},
      {"nothing in front", [](FakeWorld& w, TransformRole&) { w.frontmost = -1; },
       "Select text in another app to transform", false},
      {"copy failed", [](FakeWorld& w, TransformRole&) { w.capture_error = "Could not create copy keyboard events."; },
       "Couldn't read the selected text", false},
      {"too large", [](FakeWorld& w, TransformRole&) { w.selection = std::string(10001, 'a'); },
       "Transform supports selections up to 10,000 characters", false},
      {"cloud rate limit",
       [](FakeWorld& w, TransformRole&) { w.refine_answer = cloud_refine::CloudRefineFallback{9, "rate_limited", "r"}; },
       "Too many cloud requests right now", true},
      {"unknown cloud reason",
       [](FakeWorld& w, TransformRole&) { w.refine_answer = cloud_refine::CloudRefineFallback{9, "teapot", {}}; },
       "Transform failed", true},
      {"focus moved during the cloud call",
       [](FakeWorld& w, TransformRole&) { w.during_refine = [&w] { w.frontmost = 999; }; },
       "Transform cancelled because focus changed", true},
      {"selection edited during the cloud call",
       [](FakeWorld& w, TransformRole&) { w.during_refine = [&w] { w.selection += " "; }; },
       "Transform cancelled because the selection changed", true},
      {"re-check failed",
       [](FakeWorld& w, TransformRole&) { w.recapture_error = "Clipboard changed during selection capture; skipping restore."; },
       "Couldn't re-check the selection before pasting", true},
      {"paste failed",
       [](FakeWorld& w, TransformRole&) { w.paste_error = "Paste target lost focus before paste."; },
       "Couldn't paste transformed text", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, since arrange leaves it broken and the checks count from zero.
    auto fresh = std::make_unique<FakeWorld>();
    FakeWorld& w = *fresh;
    w.install();
    // The app is shared by all rows and keeps its notices, so each row is measured from here and
    // must add exactly one.
    const auto before = notices().size();
    TransformRole role = TransformRole::builtin(PlatformCloudRefineRole::Refine);
    c.arrange(w, role);
    // Even a bad instruction or the wrong window in front starts a run: these checks happen in the
    // worker, so the start itself says yes.
    EXPECT_TRUE(transform_selection_with_role(app, role));
    w.run_workers();
    auto all = notices();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), c.notice);
    EXPECT_TRUE(w.pasted.empty());
    EXPECT_EQ(!w.refined_texts.empty(), c.refined);
    // Health is recorded only when a paste was attempted; a run that stopped earlier says nothing
    // about pasting.
    EXPECT_EQ(w.health.size(), c.health ? 1u : 0u);
    // The paste's error text is reduced to a short code for the health record, while the user gets
    // the general notice.
    if (c.health) EXPECT_EQ(w.health[0].reason_code, "target_lost_focus");
    EXPECT_EQ(w.overlay_states, (std::vector<std::string>{"transforming", "idle"}));
    EXPECT_EQ(w.lifecycles, 0);
    // Also needed by the next row: with the flag still set, its start would be refused.
    EXPECT_FALSE(state->transform.running.load());
  }
  // The hint card belongs to an empty selection alone, which none of the rows has.
  EXPECT_TRUE(events_to("*", "overlay-transform-hint").empty());
}

TEST_F(Run, ARunThatThrowsStillEndsWithTheOverlayIdleAndTheFlagCleared) {
  world.during_refine = [] { throw std::runtime_error("refine broke"); };
  // The worker body runs on this thread, so the exception comes out of press(). Resetting the
  // overlay and the flag therefore has to survive unwinding and cannot sit only at the normal end
  // of a run.
  EXPECT_THROW(press(), std::runtime_error);
  EXPECT_EQ(world.overlay_states, (std::vector<std::string>{"transforming", "idle"}));
  EXPECT_FALSE(state->transform.running.load());
  EXPECT_TRUE(world.pasted.empty());
}

TEST_F(Run, SelectionLimitCountsCharactersNotBytes) {
  std::string emoji;
  // One character of four UTF-8 bytes, or two UTF-16 units. The 10,000 of them make 40,000 bytes,
  // so a limit counted in bytes or UTF-16 units would refuse this selection.
  for (int i = 0; i < 10000; ++i) emoji += "\xF0\x9F\x98\x80";
  world.selection = emoji;
  world.refine_answer = cloud_refine::CloudRefinement{"ok", "r"};
  press();
  EXPECT_EQ(world.refined_texts.size(), 1u) << "exactly 10,000 characters pass";
  EXPECT_TRUE(notices().empty());
}

TEST_F(Run, NothingSelectedShowsTheHintNamingTheShortcutThatRan) {
  // Whitespace alone counts as nothing selected.
  world.selection = " \n\t ";
  press();
  auto custom = custom_record();
  world.selection = "";
  press(TransformRole::custom(custom));
  // The card goes to every window, unlike previews, since it carries no selected text.
  auto hints = events_to("*", "overlay-transform-hint");
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].payload["title"], "Hey, select text first!");
  // A built-in role names the configured Transform hotkey, whatever its current label is; a custom
  // one names the shortcut in its own record.
  EXPECT_EQ(hints[0].payload["body"], "Highlight the text you want to transform, then press " +
                                          state->hotkey.transform.get().label());
  EXPECT_EQ(hints[1].payload["body"], "Highlight the text you want to transform, then press Left Option + 1");
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(world.refined_texts.empty());
}

TEST_F(Run, WithReviewOnTheResultGoesToThePanelInsteadOfThePaste) {
  // Review is switched per role by its wire name. Refine is not listed, so the second run below
  // pastes directly.
  state->transform.builtin_review.set({{"autofix", true}});
  EXPECT_TRUE(press(TransformRole::builtin(PlatformCloudRefineRole::Autofix)));
  EXPECT_TRUE(world.pasted.empty());
  // Read once only: the second look at the selection is left to the accept, since the user may
  // take any time to decide.
  EXPECT_EQ(world.captures, 1);
  auto pending = state->transform.pending_preview.get();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->original_text, "teh quick fox");
  EXPECT_EQ(pending->result_text, "the quick fox");
  EXPECT_EQ(pending->target_pid, kTargetPid);
  auto shown = events_to("transform-preview", "transform-preview");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].payload["role_value"], "autofix");
  EXPECT_EQ(world.panel_shows, 1);
  // Handing the result to the panel counts as a completed run, just like a paste.
  EXPECT_EQ(world.lifecycles, 1);
  // The result text is in an event here, so a broadcast would show it to windows that have no use
  // for it.
  for (const auto& e : app.events()) EXPECT_NE(e.target, "*") << e.event << " went to every window";

  // The next successful run drops that preview, also when it pastes directly.
  EXPECT_TRUE(press());
  EXPECT_FALSE(state->transform.pending_preview.get());
  // The panel is taken down together with the preview it was showing.
  EXPECT_EQ(world.panel_hides, 1);
  EXPECT_EQ(world.pasted.size(), 1u);
}

TEST_F(Run, StartsAreRefusedWhileARunOrADictationIsGoing) {
  // The worker is not run yet, so this run is still going when the next start is tried.
  ASSERT_TRUE(transform_selection_with_role(app, TransformRole::builtin(PlatformCloudRefineRole::Refine)));
  EXPECT_FALSE(transform_selection_with_role(app, TransformRole::builtin(PlatformCloudRefineRole::Refine)));
  EXPECT_EQ(notices(), std::vector<std::string>{"Transform is already running"});
  // One body was queued; the refused start added none.
  EXPECT_EQ(world.run_workers(), 1);

  // Claims the preview action by hand, as an accept or regenerate would, and gives it back below
  // so that the next refusal has a different cause.
  state->transform.try_begin_preview_action();
  EXPECT_FALSE(transform_selection_with_role(app, TransformRole::builtin(PlatformCloudRefineRole::Refine)));
  state->transform.end_preview_action();

  // Puts the dictation machine into a state other than idle. An unavailable model is enough for
  // that; no recording has to be going.
  state->machine.lock()->handle(dictation::event::ModelState::unavailable("no model"));
  EXPECT_FALSE(transform_selection_with_role(app, TransformRole::builtin(PlatformCloudRefineRole::Refine)));
  EXPECT_EQ(notices().back(), "Finish dictation before running Transform");
  // The refused starts must not leave the run flag set, or no Transform could start again.
  EXPECT_FALSE(state->transform.running.load());

  // The machine is still unavailable here, yet the notice speaks of the missing Transform: the id
  // is looked up before the dictation guard is asked.
  EXPECT_FALSE(transform_selection_for_custom(app, "gone"));
  EXPECT_EQ(notices().back(), "That Transform no longer exists");
  EXPECT_EQ(world.run_workers(), 0);
}

TEST_F(Run, WithoutConsentTheRoleWaitsAndAllowingRunsThatSameRole) {
  state->post_process.cloud_consent.set(false);
  // False because no run starts: the role is parked and the consent card shown instead.
  EXPECT_FALSE(press(TransformRole::builtin(PlatformCloudRefineRole::Autofix)));
  auto custom = custom_record();
  EXPECT_FALSE(press(TransformRole::custom(custom)));
  EXPECT_EQ(events_to("*", "overlay-transform-consent-required").size(), 2u);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(world.refined_texts.empty()) << "no text leaves the machine";
  // There is one slot for a waiting role, so two requests show two cards but leave one role.
  ASSERT_TRUE(state->transform.pending_consent_role.get());
  EXPECT_TRUE(state->transform.pending_consent_role.get()->is_custom()) << "the newer request replaced the older";

  // Saves the consent, switches it on in memory, tells the windows and queues the parked run,
  // which the worker then carries out.
  EXPECT_EQ(call("allow_transform_cloud_consent"), Json(true));
  EXPECT_EQ(stored_settings()["transcript_post_process.cloud_consent"], Json(true));
  EXPECT_TRUE(state->post_process.cloud_consent.get());
  EXPECT_EQ(events_to("*", "settings-updated").size(), 1u);
  EXPECT_FALSE(state->transform.pending_consent_role.get());
  world.run_workers();
  ASSERT_EQ(world.refined_roles.size(), 1u);
  // The whole record is compared, so the role that ran is the parked one and not a bare id or a
  // default.
  EXPECT_EQ(world.refined_roles[0], TransformRole::custom(custom)) << "with its instruction";
  EXPECT_EQ(world.pasted.size(), 1u);

  // The first allow took the role out of its slot, so a second click cannot run it twice.
  EXPECT_EQ(call("allow_transform_cloud_consent"), (Json{{"error", "No Transform is waiting for cloud consent"}}));
}

TEST_F(Run, ConsentRefusedByTheCloudParksTheRoleAndDismissForgetsIt) {
  // Consent is on locally here, but the cloud answers that it is missing. That reason leads to the
  // consent card and a parked role instead of a notice.
  world.refine_answer = cloud_refine::CloudRefineFallback{1, "consent_required", {}};
  press();
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(events_to("*", "overlay-transform-consent-required").size(), 1u);
  ASSERT_TRUE(state->transform.pending_consent_role.get());
  EXPECT_EQ(call("dismiss_transform_cloud_consent"), Json());
  EXPECT_FALSE(state->transform.pending_consent_role.get());
  EXPECT_EQ(call("allow_transform_cloud_consent"), (Json{{"error", "No Transform is waiting for cloud consent"}}));
  // Dismissing forgets the role and writes no answer, neither yes nor no.
  EXPECT_FALSE(stored_settings().contains("transcript_post_process.cloud_consent"));
}

TEST_F(Run, ConsentThatCannotBeSavedKeepsTheRoleWaiting) {
  state->post_process.cloud_consent.set(false);
  press();
  // A folder where the file should be makes the save fail.
  std::filesystem::create_directories(home.data_dir() / "settings.json");
  Json r = call("allow_transform_cloud_consent");
  ASSERT_TRUE(r.contains("error")) << r;
  // Searching backwards from position 0 is a test for the prefix; the rest of the message depends
  // on the system.
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to ", 0), 0u) << "the settings store's own error: " << r;
  // After a failed save nothing has moved on: the role still waits, consent is off in memory too
  // and no run is queued, so allowing can be tried again.
  EXPECT_TRUE(state->transform.pending_consent_role.get());
  EXPECT_FALSE(state->post_process.cloud_consent.get());
  EXPECT_TRUE(world.workers.empty());
}

TEST_F(Run, OverlayRoleAcceptsExactWireNamesAndFallsBackForUnknownTransforms) {
  state->transform.custom_records.set({custom_record()});
  const std::string custom_value = "custom:" + custom_record().id;
  struct Case {
    std::string arg;
    Json answer;
  };
  // Names are matched with case and spaces as they are, and "custom:" needs an id. A well-formed
  // id that no record has, like "custom:nobody", becomes "refine" instead of an error. The last
  // row leaves the state that the checks after the loop read.
  const std::vector<Case> cases = {
      {"Refine", Json{{"error", "Unknown transform profile: Refine"}}},
      {" refine", Json{{"error", "Unknown transform profile:  refine"}}},
      {"custom:", Json{{"error", "Unknown transform profile: custom:"}}},
      {"autofix", Json("autofix")},
      {"custom:nobody", Json("refine")},
      {custom_value, Json(custom_value)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(call("set_overlay_transform_role", {{"role", c.arg}}), c.answer);
    // The answer is the value that was really stored, so the overlay learns of a fallback from it.
    if (!c.answer.contains("error")) EXPECT_EQ(stored_settings()["transcript_post_process.cloud_role"], c.answer);
  }
  EXPECT_EQ(state->post_process.cloud_role.get(), PlatformCloudRefineRole::Refine) << "dictation keeps refine";
  // The custom choice is kept in its own field beside the enum role; the sticky role is put
  // together from both.
  EXPECT_EQ(state->post_process.cloud_custom_transform_id.get(), custom_record().id);
  EXPECT_EQ(transform::resolve_sticky_transform_role(*state), TransformRole::custom(custom_record()));
}

TEST_F(Run, OverlayCommandsStartTheStickyRoleAndOpenTheTransformsSection) {
  // Takes no role: the run uses the sticky one, which is a built-in role while nothing has been
  // chosen.
  EXPECT_EQ(call("transform_selection"), Json(true));
  world.run_workers();
  EXPECT_EQ(world.pasted.size(), 1u);
  EXPECT_EQ(call("open_transform_settings"), Json());
  EXPECT_EQ(world.sections, std::vector<std::string>{"transforms"});
}

TEST(TransformFailureMessage, CodesMatchExactly) {
  // Codes are compared with case, so "Timeout" gets the general text, as do the empty code and
  // unknown ones.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timeout", "Transform timed out"},
      {"Timeout", "Transform failed"},
      {"auth_required", "Sign in to use Transform"},
      {"network_error", "Cloud service is unavailable"},
      {"selection_capture_failed", "Couldn't re-check the selection before pasting"},
      {"unsupported_language", "Transform supports English, Czech, and Russian"},
      {"malformed_response", "Cloud response was invalid"},
      {"", "Transform failed"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(transform_failure_message(code), text) << code;
}

}  // namespace
}  // namespace quor::transform_run
