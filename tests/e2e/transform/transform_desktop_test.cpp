// The Transform chord pressed on a virtual desktop while a GTK window of
// another process holds a selection: the selection is copied with that window's own
// copy chord, rewritten by the stand-in of the service, and pasted back over
// it, or shown in the preview panel first; the user's clipboard is left as
// it was, and a run whose target lost the focus pastes nowhere; quitting
// while a run waits for the service lets it finish first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "dictation/flow/machine.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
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
using desktop::tmp;

const std::string kSelected = "teh quick fox";
const std::string kRefined = "The quick fox.";
const std::string kUserClip = "what the user copied before";

void xdotool(const std::string& args) {
  int status = 0;
  sh("xdotool " + args, &status);
  ASSERT_EQ(status, 0) << args;
}

// The default Transform chord, held as long as a person holds it.
void press_transform_chord() {
  xdotool("keydown Control_L keydown Shift_L keydown F12 sleep 0.2 keyup F12 keyup Shift_L keyup Control_L");
}

std::string file_text(const std::string& path) { return desktop::read_file(path).value_or(""); }

std::string artefacts() {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/transform-desktop";
  std::filesystem::create_directories(dir);
  return dir;
}

bool preview_visible() {
  auto v = handle().window_command("transform-preview", "is_visible", Json::object());
  return v.ok() && v.value() == Json(true);
}

class TransformDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    state = handle().state();
    ASSERT_TRUE(wait_phase<dictation::phase::Idle>(30s)) << "the model never became ready";
    state->post_process.cloud_consent.set(true);
    state->transform.builtin_review.set({});
    peer().config({{"refined", kRefined}});
    watch_events({"overlay-error", "overlay-transform-hint"});
    clear_events();
    desktop::write_file(tmp("user-clip"), kUserClip);
  }
  void TearDown() override {
    ASSERT_TRUE(desktop::wait_until([&] { return !state->transform.running.load(); }, 30s));
    peer().config({{"refined", nullptr}});
  }
  std::shared_ptr<AppState> state;
};

TEST_F(TransformDesktop, ChordReplacesTheSelectionOfAGtkTextViewAndKeepsTheClipboard) {
  desktop::Target target = desktop::start_target(TargetKind::Gtk, "view", {"--focus-view"});
  ASSERT_NE(target.window, 0u);
  const std::string view = tmp("gtk-view") + ".view";
  xdotool("type --delay 30 '" + kSelected + "'");
  ASSERT_TRUE(desktop::wait_until([&] { return file_text(view) == kSelected; }, 10s)) << file_text(view);
  xdotool("key ctrl+a");
  desktop::Child owner = desktop::xclip_owner(tmp("user-clip"), "UTF8_STRING");

  press_transform_chord();
  EXPECT_TRUE(desktop::wait_until([&] { return file_text(view) == kRefined; }, 30s)) << file_text(view);
  // The paste puts the user's clipboard back once the window has read it.
  EXPECT_TRUE(desktop::wait_until([] { return desktop::xclip_read("UTF8_STRING") == kUserClip; }, 10s))
      << desktop::xclip_read("UTF8_STRING");
  EXPECT_TRUE(seen("overlay-error", "").empty());
}

TEST_F(TransformDesktop, WithReviewOnThePanelShowsBothTextsAndAcceptPastes) {
  state->transform.builtin_review.set({{"refine", true}});
  desktop::Target target =
      desktop::start_target(TargetKind::Gtk, "review", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_NE(target.window, 0u);

  press_transform_chord();
  ASSERT_TRUE(desktop::wait_until(preview_visible, 30s)) << "the panel never came up";
  EXPECT_EQ(file_text(target.out), kSelected) << "nothing is pasted before the review";
  ASSERT_TRUE(wait_for_page("transform-preview"));
  Json shown = invoke_from("transform-preview", "get_transform_preview");
  ASSERT_EQ(shown["ok"], Json(true)) << shown;
  EXPECT_EQ(shown["value"]["original_text"], kSelected);
  EXPECT_EQ(shown["value"]["result_text"], kRefined);

  Json accepted = invoke_from("transform-preview", "accept_transform_preview");
  ASSERT_EQ(accepted["ok"], Json(true)) << accepted;
  EXPECT_TRUE(desktop::wait_until([&] { return file_text(target.out) == kRefined; }, 30s)) << file_text(target.out);
  EXPECT_TRUE(desktop::wait_until([] { return !preview_visible(); }, 10s));
  EXPECT_TRUE(desktop::wait_until([&] { return !state->transform.pending_preview.get(); }, 10s))
      << "an accepted preview is gone once its paste is done";
}

TEST_F(TransformDesktop, ATargetThatLostTheFocusGetsTheFailureAndNothingIsPasted) {
  desktop::Target first =
      desktop::start_target(TargetKind::Gtk, "first", {"--entry-text", kSelected, "--select", "0:13"});
  ASSERT_NE(first.window, 0u);
  // The rewrite is answered only once the user has switched windows: a fixed
  // delay may run out first on a crowded machine, where the second window
  // starts slowly.
  const std::string release = desktop::session_dir() + "/refine-release";
  peer().script(Json::array({{{"path", "/api/v1/transcript/refine"}, {"hold_until", release}}}));

  press_transform_chord();
  ASSERT_TRUE(desktop::wait_until([&] {
    for (const auto& r : peer().log())
      if (r.value("path", "") == "/api/v1/transcript/refine") return true;
    return false;
  }, 20s)) << "the selection never reached the service";
  desktop::Target second = desktop::start_target(TargetKind::Gtk, "second");
  ASSERT_NE(second.window, 0u);
  desktop::write_file(release, "");

  ASSERT_TRUE(desktop::wait_until([] { return !seen("overlay-error", "").empty(); }, 30s));
  EXPECT_EQ(seen("overlay-error", "")[0], Json("Transform cancelled because focus changed").dump());
  ASSERT_TRUE(desktop::wait_until([&] { return !state->transform.running.load(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(file_text(first.out), kSelected);
  EXPECT_EQ(file_text(second.out), "");
}

// A run that fails before it reaches the service (the focused window is one
// of ours: nothing to transform there) ends with its message in the classic
// overlay once the overlay is back at idle, whole and legible, so no state
// of the run clears it.
TEST_F(TransformDesktop, AFailureAtOnceShowsItsMessageInTheClassicOverlay) {
  const std::string message = "Select text in another app to transform";
  ASSERT_TRUE(handle().window_command("main", "show", Json::object()));
  ASSERT_TRUE(handle().window_command("main", "set_focus", Json::object()));
  const std::string self = std::to_string(::getpid());
  ASSERT_TRUE(desktop::wait_until([&] { return sh("xdotool getactivewindow getwindowpid") == self; }, 10s))
      << "our main window never got the focus";
  ASSERT_TRUE(wait_for_rendered("overlay"));
  // The page notes the message once it is shown, its animations have run and
  // the window has grown to hold it (or that it went before that).
  page("overlay", desktop::contrast_declarations() + R"(
    const message = )" + Json(message).dump() + R"(;
    const status = () => document.querySelector("main.overlay .indicator .status");
    const shown = () => status() !== null && status().textContent === message;
    window.__shown = null;
    let noted = false;
    const note = async () => {
      await Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})));
      while (shown()) {
        const el = status(), box = el.getBoundingClientRect();
        if (el.scrollWidth <= el.clientWidth && box.left >= 0 && box.top >= 0 && box.right <= innerWidth &&
            box.bottom <= innerHeight) {
          window.__shown = {whole: true, contrasts: contrasts("main.overlay .indicator .status")};
          return;
        }
        await new Promise((ok) => setTimeout(ok, 50));
      }
      window.__shown = {whole: false};
    };
    new MutationObserver(() => {
      if (!noted && shown()) {
        noted = true;
        void note();
      }
    }).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
    return true;)");

  press_transform_chord();
  ASSERT_TRUE(desktop::wait_until([] { return !seen("overlay-error", "").empty(); }, 30s)) << seen_events().dump();
  EXPECT_EQ(seen("overlay-error", ""), std::vector<std::string>{Json(message).dump()});
  // In the order the page got them: the run's states, "idle" last, then the
  // message, and no state after it.
  std::vector<std::string> order;
  for (const auto& m : seen_events())
    if (m["event"] == "overlay-state" || m["event"] == "overlay-error") order.push_back(m["payload"].get<std::string>());
  ASSERT_GE(order.size(), 2u) << seen_events().dump();
  EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()), (std::vector<std::string>{"idle", message}))
      << testing::PrintToString(order);
  Json shown;
  ASSERT_TRUE(desktop::wait_until([&] { return !(shown = page("overlay", "return window.__shown;")).is_null(); }, 30s));
  sh("import -window root " + desktop::quote(artefacts() + "/transform-failure-message.png") + " 2>/dev/null");
  EXPECT_EQ(shown["whole"], true) << shown.dump();
  for (const auto& c : shown.value("contrasts", Json::array()))
    EXPECT_GE(c["ratio"].get<double>(), c["need"].get<double>()) << c.dump();
  EXPECT_FALSE(shown.value("contrasts", Json::array()).empty()) << shown.dump();
  (void)handle().window_command("main", "hide", Json::object());
}

// Last, the application quits while a Transform waits for the service.
struct ExitDuringTransform {
  desktop::Target target;
  bool reached_service = false;
};
ExitDuringTransform g_exit;

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  using namespace quor;
  using namespace quor::desktop::app;
  Options options;
  options.before_exit = [](shell::AppHandle& app) {
    auto state = app.state();
    state->post_process.cloud_consent.set(true);
    state->transform.builtin_review.set({});
    peer().config({{"refined", kRefined}});
    peer().script(Json::array({{{"path", "/api/v1/transcript/refine"}, {"delay", 1}}}));
    g_exit.target = desktop::start_target(TargetKind::Gtk, "exit", {"--entry-text", kSelected, "--select", "0:13"});
    if (g_exit.target.window == 0) return;
    const std::size_t before = peer().log().size();
    press_transform_chord();
    g_exit.reached_service = desktop::wait_until([&] {
      const auto log = peer().log();
      for (std::size_t i = before; i < log.size(); ++i)
        if (log[i].value("path", "") == "/api/v1/transcript/refine") return true;
      return false;
    }, 20s);
  };
  // The exit let the run finish: its paste (whose chord the main loop types)
  // reached the window before the application ended.
  options.after_exit = []() -> const char* {
    if (!g_exit.reached_service) return "exit during a Transform: the selection never reached the service";
    if (!desktop::wait_until([] { return file_text(g_exit.target.out) == kRefined; }, 5s))
      return "exit during a Transform: the application ended without pasting the Transform's result";
    return nullptr;
  };
  return run_tests(argc, argv, std::move(options));
}
