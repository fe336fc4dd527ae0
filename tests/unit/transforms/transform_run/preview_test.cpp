// The preview panel's core: what the panel is sent, and accept, copy,
// regenerate and discard with the generation counter that drops the outcome
// of a worker whose preview was replaced meanwhile.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/hotkey/polling.h"
#include "core/ipc/ipc.h"
#include "transforms/transform_run/entry.h"
#include "unit/transforms/transform_run/fake_world.h"
#include "transforms/transform_run/preview.h"

namespace quor::transform_run {
namespace {

using json::Json;
using testing::FakeWorld;
using testing::kTargetPid;
using transform::PendingPreview;
using transform::TransformRole;

// The preview most tests present. Only the result text varies, so a test can tell a replacement
// ("newer") from the first one. The fields are filled by position: original text, result text,
// request id, language, role, target pid.
PendingPreview sample(std::string result = "the quick fox") {
  return PendingPreview{"teh quick fox", std::move(result), "req-1", "en",
                        TransformRole::builtin(PlatformCloudRefineRole::Refine), kTargetPid};
}

// Commands go through the real IPC handler, but a worker body waits in the fake world until
// run_workers(). That gap lets a test look at the state between a command's answer and its
// worker's outcome.
class Preview : public ::testing::Test, protected testing::TransformFixture {
 protected:
  Preview() { world.frontmost = 555; }  // the user looks at the panel, not at the target

  // Folds both kinds of answer into one value: a rejection becomes {"error": ...}, so a plain null
  // means the command succeeded and had nothing to return.
  Json call(const std::string& cmd) {
    auto r = app.invoke(registry.invoke_handler(), cmd, Json::object(), "transform-preview");
    EXPECT_TRUE(r->wait());
    return r->resolved() ? r->value() : Json{{"error", r->value()}};
  }
  // Only events addressed to the panel, in the order they were sent; the fixture's app lives for
  // the whole test, so they pile up across steps.
  std::vector<Json> payloads(const std::string& event) {
    std::vector<Json> out;
    for (auto& e : events_to("transform-preview", event)) out.push_back(e.payload);
    return out;
  }
  // Goes up by one when a preview is presented and by one more when it is consumed or dropped. A
  // regenerate leaves it alone. Workers compare it to learn whether their preview is still the
  // current one.
  std::uint64_t generation() { return state->transform.preview_generation.load(); }

  ipc::Ipc registry = [] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(preview_ipc());
    return ipc::Ipc::create(std::move(b));
  }();
};

TEST_F(Preview, PresentSendsThePayloadToThePanelAndTheCommandPullsIt) {
  // Before anything is presented the pull command answers null, not an error, so a panel that
  // loads early can ask without harm.
  EXPECT_EQ(call("get_transform_preview"), Json());
  auto p = sample();
  auto custom = transform::CustomTransform{};
  custom.name = "Pirate";
  p.role = TransformRole::custom(custom);
  present(app, *state, p);
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(world.panel_shows, 1);
  const Json expected = {{"original_text", "teh quick fox"}, {"result_text", "the quick fox"},
                         {"role_value", "custom"}, {"role_label", "Pirate"}};
  EXPECT_EQ(payloads("transform-preview"), std::vector<Json>{expected});
  // Invoked directly because call() parses the answer. Here the raw text is compared, which also
  // pins the key order and shows that request id, language and target pid are not sent.
  auto r = app.invoke(registry.invoke_handler(), "get_transform_preview");
  ASSERT_TRUE(r->wait());
  EXPECT_EQ(r->text(),
            R"({"original_text":"teh quick fox","result_text":"the quick fox","role_value":"custom","role_label":"Pirate"})");
  // The payload holds the user's text, so no event may go to a window other than the panel.
  for (const auto& e : app.events()) EXPECT_EQ(e.target, "transform-preview") << e.event;
}

TEST_F(Preview, WithoutThePanelWindowThePreviewIsDropped) {
  // Shares the fixture's state but has no "transform-preview" window.
  test::TestApp bare{state, {"main", "overlay"}};
  present(bare, *state, sample());
  EXPECT_FALSE(state->transform.pending_preview.get());
  // One step for storing the preview and one for dropping it again: 0, 1, 2.
  EXPECT_EQ(generation(), 2u);
  EXPECT_TRUE(bare.events().empty());
}

TEST_F(Preview, AcceptBringsTheTargetBackAndPastes) {
  present(app, *state, sample());
  EXPECT_EQ(call("accept_transform_preview"), Json());
  EXPECT_TRUE(state->transform.preview_action_running.load()) << "claimed before the worker runs";
  // The command has already answered null; activation, the selection check and the paste all
  // happen in this worker.
  world.run_workers();
  ASSERT_EQ(world.pasted.size(), 1u);
  EXPECT_EQ(world.pasted[0].second, kTargetPid);
  EXPECT_FALSE(state->transform.pending_preview.get());
  // 1 after present, 2 once the accept has consumed the preview.
  EXPECT_EQ(generation(), 2u);
  // The busy events come as a pair, true at the claim and false at the end; without the second one
  // the panel would stay busy.
  EXPECT_EQ(payloads("transform-preview-busy"), (std::vector<Json>{Json(true), Json(false)}));
  EXPECT_TRUE(payloads("transform-preview-error").empty());
  EXPECT_EQ(world.panel_hides, 1);
  // Still the one show from present: only a failed accept shows the panel again.
  EXPECT_EQ(world.panel_shows, 1);
  EXPECT_FALSE(state->transform.preview_action_running.load());
}

TEST_F(Preview, AcceptThatCannotPasteReshowsThePanelWithItsReasonAndKeepsThePreview) {
  // Each row breaks one step on the way to the paste, and text is the reason the panel must then
  // display.
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"target gone", [](FakeWorld& w) { w.activation_works = false; },
       "Paste target is no longer available — use Copy instead"},
      {"selection edited", [](FakeWorld& w) { w.selection = "teh quick fox "; }, "Selection changed — use Copy instead"},
      {"re-check failed", [](FakeWorld& w) { w.capture_error = "Could not create copy keyboard events."; },
       "Couldn't re-check the selection — use Copy instead"},
      {"paste failed", [](FakeWorld& w) { w.paste_error = "Paste target lost focus before paste."; },
       "Paste target lost focus before paste."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row keeps faults and counters from leaking into the next. The app and
    // its state are shared by all rows, so the checks below use the last event and differences,
    // not absolute counts.
    auto fresh = std::make_unique<FakeWorld>();
    fresh->install();
    fresh->frontmost = 555;
    c.arrange(*fresh);
    present(app, *state, sample());
    // Read after present, which raises it. An unchanged value after the failure means the same
    // preview is still current and can be acted on.
    const auto gen = generation();
    const auto shows = fresh->panel_shows;
    ASSERT_EQ(call("accept_transform_preview"), Json());
    fresh->run_workers();
    EXPECT_EQ(payloads("transform-preview-error").back(), Json(c.text));
    EXPECT_EQ(fresh->panel_shows, shows + 1);
    EXPECT_TRUE(fresh->pasted.empty());
    EXPECT_EQ(generation(), gen);
    EXPECT_TRUE(state->transform.pending_preview.get());
    // Copy still works and leaves the preview pending.
    fresh->capture_error.reset();
    EXPECT_EQ(call("copy_transform_preview"), Json());
    EXPECT_EQ(fresh->copied, std::vector<std::string>{"the quick fox"});
    EXPECT_TRUE(state->transform.pending_preview.get());
  }
  // Each row's world is destroyed at the end of its pass, so the fixture's own world is put back
  // before teardown.
  world.install();
}

TEST_F(Preview, RegenerateReplacesTheResultOrShowsTheFailureUnderIt) {
  present(app, *state, sample());
  world.refine_answer = cloud_refine::CloudRefinement{"The quick fox.", "req-2"};
  EXPECT_EQ(call("regenerate_transform_preview"), Json());
  world.run_workers();
  // The original selection is sent again, not the earlier result, so repeated regenerates do not
  // rewrite a rewrite.
  EXPECT_EQ(world.refined_texts, std::vector<std::string>{"teh quick fox"});
  auto p = state->transform.pending_preview.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->result_text, "The quick fox.");
  EXPECT_EQ(p->request_id, "req-2");
  EXPECT_EQ(generation(), 1u) << "the same preview, updated";
  EXPECT_EQ(payloads("transform-preview").back()["result_text"], "The quick fox.");
  EXPECT_EQ(world.panel_hides, 0) << "the panel stays up";

  // The reason code "timeout" is turned into its user text by the same kind of lookup that a
  // direct run uses for its notices.
  world.refine_answer = cloud_refine::CloudRefineFallback{5, "timeout", {}};
  EXPECT_EQ(call("regenerate_transform_preview"), Json());
  world.run_workers();
  EXPECT_EQ(payloads("transform-preview-error"), std::vector<Json>{Json("Transform timed out")});
  // A failed regenerate keeps the last good result, which the user can still accept or copy.
  EXPECT_EQ(state->transform.pending_preview.get()->result_text, "The quick fox.");
}

TEST_F(Preview, AWorkerWhosePreviewWasReplacedDropsItsOutcome) {
  present(app, *state, sample());
  // A new Transform run replaces the preview while the cloud call works.
  world.during_refine = [this] { present(app, *state, sample("newer")); };
  // This answer arrives when "newer" is already pending and the generation has moved on, so it
  // must not overwrite the newer result.
  world.refine_answer = cloud_refine::CloudRefinement{"stale", "req-2"};
  EXPECT_EQ(call("regenerate_transform_preview"), Json());
  world.run_workers();
  EXPECT_EQ(state->transform.pending_preview.get()->result_text, "newer");
  // The same race with a discard in place of a replacement, and with a failing cloud call: the
  // error has no preview left to be shown under.
  world.during_refine = [this] { discard_pending(app); };
  world.refine_answer = cloud_refine::CloudRefineFallback{5, "timeout", {}};
  EXPECT_EQ(call("regenerate_transform_preview"), Json());
  world.run_workers();
  EXPECT_TRUE(payloads("transform-preview-error").empty());
  EXPECT_FALSE(state->transform.pending_preview.get());

  // An accept whose preview was discarded while it pasted re-shows nothing.
  present(app, *state, sample());
  world.paste_error = "Paste target lost focus before paste.";
  world.during_refine = nullptr;
  // Replaces the fake paste so that the discard lands in the middle of it. The error it returns
  // would normally re-show the panel, as in the test of failed accepts above.
  services().paste_text = [this](const std::string&, std::int32_t) -> Result<void> {
    discard_pending(app);
    return err("Paste target lost focus before paste.");
  };
  // Counted after present, so any later show would come from the accept.
  const auto shows = world.panel_shows;
  EXPECT_EQ(call("accept_transform_preview"), Json());
  world.run_workers();
  EXPECT_TRUE(payloads("transform-preview-error").empty());
  EXPECT_EQ(world.panel_shows, shows);
}

TEST_F(Preview, ActionsAreRefusedWhileOneRunsOrNothingIsPending) {
  for (const char* cmd : {"accept_transform_preview", "copy_transform_preview", "regenerate_transform_preview"})
    EXPECT_EQ(call(cmd), (Json{{"error", "No preview is pending."}})) << cmd;
  EXPECT_EQ(call("discard_transform_preview"), Json()) << "nothing to discard is no error";
  EXPECT_EQ(world.panel_hides, 0);
  // A refusal must not leave the claim behind, or every later action would be answered with
  // "already running".
  EXPECT_FALSE(state->transform.preview_action_running.load());

  present(app, *state, sample());
  // The worker is not run yet, so the action stays claimed during the checks below.
  EXPECT_EQ(call("regenerate_transform_preview"), Json());
  for (const char* cmd : {"accept_transform_preview", "copy_transform_preview", "regenerate_transform_preview",
                          "discard_transform_preview"})
    EXPECT_EQ(call(cmd), (Json{{"error", "A preview action is already running."}})) << cmd;
  // A new run respects the same claim. It is refused with a notice because no command is waiting
  // for an answer.
  EXPECT_FALSE(transform_selection_with_role(app, TransformRole::builtin(PlatformCloudRefineRole::Refine)));
  EXPECT_EQ(notices(), std::vector<std::string>{"Transform is already running"});
  // Finishing the regenerate releases the claim, after which the discard goes through.
  world.run_workers();

  EXPECT_EQ(call("discard_transform_preview"), Json());
  EXPECT_FALSE(state->transform.pending_preview.get());
  EXPECT_EQ(world.panel_hides, 1);
}

TEST_F(Preview, CopyFailureIsTheAnswer) {
  present(app, *state, sample());
  world.copy_error = "Failed to copy text to clipboard.";
  // Copy reports its failure as the command's own answer; the preview stays and the claim is
  // released, so the user can try again.
  EXPECT_EQ(call("copy_transform_preview"), (Json{{"error", "Failed to copy text to clipboard."}}));
  EXPECT_TRUE(state->transform.pending_preview.get());
  EXPECT_FALSE(state->transform.preview_action_running.load());
}

// The hotkey's chords on real worker threads: two accepts racing paste once.
TEST_F(Preview, RacingHotkeyAcceptsPasteOnce) {
  std::vector<std::thread> threads;
  // Guards the vector, which the spawn hook fills and the loop below polls.
  std::mutex mu;
  services().spawn = [&](std::function<void()> body) {
    std::lock_guard l(mu);
    threads.emplace_back(std::move(body));
  };
  present(app, *state, sample());
  auto& hooks = hotkey::polling_hooks();
  install_hotkey_hooks();
  hooks.accept_preview(app);
  hooks.accept_preview(app);
  // Both hotkey accepts have to spawn a body, the losing one too, before joining makes sense. The
  // lock is dropped on each pass so that the hook can get in.
  for (;;) {
    std::unique_lock l(mu);
    if (threads.size() == 2) break;
  }
  for (auto& t : threads) t.join();
  std::lock_guard l(world.mu);
  EXPECT_EQ(world.pasted.size(), 1u);
  EXPECT_FALSE(state->transform.pending_preview.get());
  EXPECT_FALSE(state->transform.preview_action_running.load());
  // The hooks are reached through a shared reference, so they are emptied for the tests that
  // follow.
  hooks = hotkey::PollingHooks{};
}

}  // namespace
}  // namespace quor::transform_run
