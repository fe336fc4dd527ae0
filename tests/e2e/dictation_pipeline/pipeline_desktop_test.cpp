// The formatting profile a real window's application gets: windows of known
// X11 classes (xterm started with -class stands in for each program, so only
// the class differs) are made frontmost, and the name the focus port reads
// from them is what the pipeline looks up.
#include "support/build_paths.h"
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "platform/linux/x11_input.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using desktop::Child;
using desktop::sh;

struct Case {
  std::string wm_class;
  std::optional<FormattingProfile> mapped;  // none: the default row (formal)
};

TEST(ApplicationNames, KnownClassesReachTheirRows) {
  const std::vector<Case> cases = {
      {"XTerm", FormattingProfile::Plain},         {"Gnome-terminal", FormattingProfile::Plain},
      {"konsole", FormattingProfile::Plain},       {"kitty", FormattingProfile::Plain},
      {"Alacritty", FormattingProfile::Plain},     {"discord", FormattingProfile::Casual},
      {"TelegramDesktop", FormattingProfile::Casual}, {"Slack", FormattingProfile::Casual},
      {"Signal", FormattingProfile::Casual},       {"code", FormattingProfile::Code},
      {"jetbrains-idea", FormattingProfile::Code}, {"firefox", std::nullopt},
      {"chromium", std::nullopt},
  };
  platform::x11::X11AppFocus focus;
  AppState state;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wm_class);
    const std::string title = "class-" + std::to_string(n++);
    Child window({"xterm", "-class", c.wm_class, "-T", title, "-e", "sleep", "60"});
    auto w = desktop::wait_for_window("^" + title + "$", 20s);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(desktop::activate(*w));
    const std::string id = std::to_string(*w);
    ASSERT_TRUE(desktop::wait_until([&] { return sh("xdotool getactivewindow") == id; }, 30s));
    // The independent observer's view of the class.
    EXPECT_NE(sh("xprop -id " + id + " WM_CLASS").find("\"" + c.wm_class + "\""), std::string::npos);

    const platform::FrontmostApp app = focus.frontmost_app();
    EXPECT_EQ(app.name, c.wm_class);
    EXPECT_EQ(dictation_pipeline::mapped_profile_for(state, app.name), c.mapped);
    EXPECT_EQ(dictation_pipeline::formatting_profile_for(state, app.name),
              c.mapped.value_or(FormattingProfile::Formal));
  }
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {});
  return RUN_ALL_TESTS();
}
