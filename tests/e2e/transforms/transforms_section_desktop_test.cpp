// A Transform made the way a user makes one, in the main window's Transforms
// section: the section binds it to the first free Alt+digit; that chord,
// pressed over a selection in another process's GTK window, sends the
// selection to the service's stand-in, and the result waits in the preview
// window, which the page sizes to its content; Accept & Paste puts it in
// place of the selection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/app_state.h"
#include "dictation/flow/machine.h"
#include "support/desktop/app_session.h"
#include "support/desktop/app_windows.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/targets.h"
#include "support/peers/service_peer.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using namespace desktop::app;
using desktop::sh;
using desktop::TargetKind;

const std::string kSelected = "teh quick fox";
const std::string kRefined = "The quick fox.";

// Waits inside a page for a condition; the script's own helper.
const std::string kUntil =
    "const until = async (f, ms = 30000) => { const t0 = Date.now();"
    " for (;;) { const v = f(); if (v) return v; if (Date.now() - t0 > ms) throw new Error('timed out: ' + f);"
    " await new Promise((r) => setTimeout(r, 50)); } };";

// The preview window's size as the X server has it; 0 wide while unmapped.
std::pair<int, int> preview_geometry() {
  static std::string xid;
  if (xid.empty()) xid = desktop::window_with_role("transform-preview");
  if (xid.empty()) return {0, 0};
  desktop::Geometry g = desktop::geometry(xid);
  return g.mapped ? std::pair{g.width, g.height} : std::pair{0, 0};
}

TEST(TransformsSectionDesktop, ATransformMadeInTheSectionRunsOnItsChordAndItsPreviewAcceptPastes) {
  auto state = handle().state();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
  state->post_process.cloud_consent.set(true);
  peer().config({{"refined", kRefined}});
  ASSERT_TRUE(wait_for_page("main"));

  // Typed into the section's editor as a user types, then added.
  Json chips = page("main", kUntil + R"(
    location.hash = "#transforms";
    const buttons = (q) => [...document.querySelectorAll(q)];
    (await until(() => buttons(".intro-buttons button").find((b) => b.textContent.includes("New transform")))).click();
    const type = (el, v) => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    type(await until(() => document.querySelector('.dialog.editor input[type="text"]')), "Tidy up");
    type(document.querySelector(".dialog.editor textarea"), "Fix the spelling.");
    (await until(() => buttons(".dialog.editor button").find((b) => b.textContent === "Add" && !b.disabled))).click();
    const card = await until(() => buttons(".transform-card.custom").find((c) => c.textContent.includes("Tidy up")));
    return card.querySelector(".chips").getAttribute("aria-label");)");
  ASSERT_EQ(chips, Json("Left Alt + 1"));
  const auto records = state->transform.custom_records.get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].review_before_paste) << "a new Transform reviews its result by default";

  desktop::Target target =
      desktop::start_target(TargetKind::Gtk, "section", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_NE(target.window, 0u);
  int status = 0;
  sh("xdotool keydown Alt_L keydown 1 sleep 0.2 keyup 1 keyup Alt_L", &status);
  ASSERT_EQ(status, 0);

  ASSERT_TRUE(desktop::wait_until([] { return preview_geometry().first > 0; }, 30s)) << "the preview never came up";
  ASSERT_TRUE(wait_for_page("transform-preview"));
  // The page asks for 560 by its content's height; the window follows.
  Json asked = page("transform-preview", kUntil + R"js(
    const sizer = await until(() => document.querySelector(".preview .sizer"));
    const body = sizer.querySelector(".body");
    const h = Math.ceil(sizer.getBoundingClientRect().height - body.clientHeight + body.scrollHeight);
    return { height: Math.min(480, Math.max(180, h)), role: sizer.querySelector(".role").textContent,
             summary: sizer.querySelector(".summary").textContent, removed: [...sizer.querySelectorAll(".text del")].map((e) => e.textContent),
             result: [...sizer.querySelectorAll(".text > :not(del)")].map((e) => e.textContent).join("") };)js");
  EXPECT_EQ(asked["role"], Json("Tidy up"));
  EXPECT_EQ(asked["summary"], Json("2 changes")) << asked;
  EXPECT_EQ(asked["result"], Json(kRefined)) << asked;
  EXPECT_EQ(asked["removed"], Json::array({"teh"})) << asked;
  const int want = asked["height"].get<int>();
  EXPECT_LT(want, 320) << "a short result asks for less than the window's first height";
  EXPECT_TRUE(desktop::wait_until([&] { return preview_geometry() == std::pair{560, want}; }, 10s))
      << "window " << preview_geometry().first << " x " << preview_geometry().second << ", page asked 560 x " << want;
  EXPECT_EQ(desktop::read_file(target.out).value_or(""), kSelected) << "nothing is pasted before the review";

  page("transform-preview", "document.querySelector('button.accept').click(); return true;");
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::read_file(target.out).value_or("") == kRefined; }, 30s))
      << desktop::read_file(target.out).value_or("");
  EXPECT_TRUE(desktop::wait_until([] { return preview_geometry().first <= 0; }, 10s)) << "the preview stayed up";
  // The accept's worker is done before the next case or the process's end.
  ASSERT_TRUE(desktop::wait_until(
      [&] { return !state->transform.preview_action_running.load() && !state->transform.running.load(); }, 30s));
  peer().config({{"refined", nullptr}});
}

// Without the text-cloud consent the overlay's page shows its card at the
// size it asks for; "Allow & transform" stores the consent and the waiting
// Transform then runs without another press.
TEST(TransformsSectionDesktop, TheOverlaysConsentCardAllowsTheWaitingTransform) {
  auto state = handle().state();
  ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
  state->post_process.cloud_consent.set(false);
  state->transform.builtin_review.set({});
  peer().config({{"refined", kRefined}});
  ASSERT_TRUE(wait_for_page("overlay"));
  desktop::Target target =
      desktop::start_target(TargetKind::Gtk, "consent", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_NE(target.window, 0u);
  int status = 0;
  // The Transform hotkey, held as long as a person holds it.
  sh("xdotool keydown Control_L keydown Shift_L keydown F12 sleep 0.2 keyup F12 keyup Shift_L keyup Control_L", &status);
  ASSERT_EQ(status, 0);

  Json card = page("overlay", kUntil + R"js(
    const card = await until(() => document.querySelector(".card.consent"));
    return { title: card.querySelector("strong").textContent, allow: card.querySelector(".primary").textContent };)js");
  EXPECT_EQ(card["title"], Json("Allow cloud Transform?"));
  EXPECT_EQ(card["allow"], Json("Allow & transform"));
  static std::string overlay;
  if (overlay.empty()) overlay = desktop::window_with_role("overlay");
  EXPECT_TRUE(desktop::wait_until([] {
    desktop::Geometry g = desktop::geometry(overlay);
    return g.mapped && g.width == 480 && g.height == 180;
  }, 10s)) << "overlay " << desktop::geometry(overlay).width << " x " << desktop::geometry(overlay).height;
  EXPECT_EQ(desktop::read_file(target.out).value_or(""), kSelected) << "nothing runs before the consent";

  page("overlay", "document.querySelector('.card.consent .primary').click(); return true;");
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::read_file(target.out).value_or("") == kRefined; }, 30s))
      << desktop::read_file(target.out).value_or("");
  EXPECT_TRUE(state->post_process.cloud_consent.get());
  EXPECT_EQ(page("overlay", "return !!document.querySelector('.card.consent');"), Json(false));
  ASSERT_TRUE(desktop::wait_until([&] { return !state->transform.running.load(); }, 30s));
  peer().config({{"refined", nullptr}});
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) { return quor::desktop::app::run_tests(argc, argv); }
