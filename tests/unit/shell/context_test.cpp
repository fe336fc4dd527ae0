/*
 * Pins the fixed data that build_application_context assembles: identity, windows, content
 * policies and the grants of each window. The tests compare expected tables and texts with one
 * shared context, so a deliberate change to a window or a grant has to be made here as well.
 * Version parsing and the record of window flags on Linux are covered on the way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/util/panic.h"
#include "shell/context.h"
#include "shell/grants.h"

namespace quor::shell {
namespace {

const ApplicationContext& ctx() {
  // Built on first use and shared by the tests from then on. It is const, so no test can disturb
  // another and their order does not matter.
  static const ApplicationContext c = build_application_context(nullptr);
  return c;
}

TEST(Context, IdentityAndPluginSettings) {
  EXPECT_EQ(ctx().product_name, "Vantor Vuzoz Beta");
  EXPECT_EQ(ctx().identifier, "com.vantor-voice.beta");
  EXPECT_EQ(ctx().version, "0.8.0-beta.137.1");
  EXPECT_EQ(ctx().package_version.major, 0);
  EXPECT_EQ(ctx().package_version.minor, 8);
  // The pre-release part is what follows the hyphen: "0.8.0-beta.137.1" splits into 0, 8, 0 and
  // "beta.137.1".
  EXPECT_EQ(ctx().package_version.pre, "beta.137.1");
  EXPECT_EQ(ctx().plugin_settings.at("deep-link"), (json::Json{{"desktop", {{"schemes", {"vantor-beta"}}}}}));
  const auto& up = ctx().plugin_settings.at("updater");
  ASSERT_EQ(up["endpoints"].size(), 1u);
  // A match at position 0 means the address begins with https.
  EXPECT_EQ(up["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_NE(up["endpoints"][0].get<std::string>().find("/beta/latest.json"), std::string::npos);
}

TEST(Context, InvalidVersionsPanic) {
  // Nothing at all, too few numbers, a part that is no number, a hyphen with nothing after it,
  // letters only, and an empty middle part. A bad version ends in a Panic, not in a default value.
  for (const char* bad : {"", "1.2", "1.2.x", "1.2.3-", "a.b.c", "1..3"}) EXPECT_THROW(SemVer::parse(bad), Panic) << bad;
  EXPECT_EQ(SemVer::parse("10.20.30").patch, 30);
}

TEST(Context, FiveWindowsInCreationOrderWithTheirFlags) {
  // Holds the properties that differ between the windows. What all five have in common is checked
  // at the end of the loop, and sizes or titles that concern one window after it.
  struct Row {
    const char* label;
    const char* url;
    double w, h;
    // The rows are filled by position and these are all bool, so a field inserted in the middle
    // would shift the columns without a compile error.
    bool resizable, focus, key, decorations, on_top, skip_taskbar, first_mouse, center;
  };
  // The overlay and the preview neither take focus nor can become key, unlike the agent reply,
  // which also stays on top but can do both.
  const Row rows[] = {
      {"main", "index.html", 1180, 760, true, true, true, true, false, false, false, true},
      {"overlay", "overlay.html", 150, 42, false, false, false, false, true, true, true, false},
      {"transform-preview", "transform-preview.html", 560, 320, false, false, false, false, true, true, true, false},
      {"agent-reply", "agent-reply.html", 560, 560, true, true, true, false, true, true, true, false},
      {"onboarding", "onboarding.html", 480, 640, false, true, true, false, false, false, true, true},
  };
  // Stops the test before the loop and the checks below index into a shorter list.
  ASSERT_EQ(ctx().windows.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& w = ctx().windows[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.width, r.w);
    EXPECT_EQ(w.height, r.h);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.can_become_key, r.key);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.accept_first_mouse, r.first_mouse);
    EXPECT_EQ(w.center, r.center);
    // No window starts out visible, so showing one is a separate step after creation.
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.visible_on_all_workspaces);
  }
  // The main window may shrink below its initial 1180 by 760, but not below this size.
  EXPECT_EQ(ctx().windows[0].min_width, 960);
  EXPECT_EQ(ctx().windows[0].min_height, 620);
  EXPECT_EQ(ctx().windows[0].title, "Vantor Vuzoz");
  EXPECT_EQ(ctx().windows[1].x, 0);
  EXPECT_EQ(ctx().windows[1].y, 0);
  EXPECT_TRUE(ctx().windows[1].title.empty());
  EXPECT_EQ(ctx().windows[4].title, "Welcome to Vantor Vuzoz");
}

TEST(Context, FlagsWithoutMeaningOnLinuxAreRecordedNotDropped) {
  auto mapping = linux_flag_mapping(*ctx().window("main"));
  auto find = [&](const std::string& flag) {
    return std::find_if(mapping.begin(), mapping.end(), [&](const FlagMapping& m) { return m.flag == flag; });
  };
  // Looked up first, since find returns end() for a flag that was dropped and reading applied
  // through that would be undefined.
  ASSERT_NE(find("title_bar"), mapping.end());
  EXPECT_FALSE(find("title_bar")->applied);
  auto overlay = linux_flag_mapping(*ctx().window("overlay"));
  auto first_mouse = std::find_if(overlay.begin(), overlay.end(), [](auto& m) { return m.flag == "accept_first_mouse"; });
  ASSERT_NE(first_mouse, overlay.end());
  EXPECT_FALSE(first_mouse->applied);
  // The contrast to the two flags above: the same list marks this one as applied.
  EXPECT_TRUE(std::any_of(overlay.begin(), overlay.end(), [](auto& m) { return m.flag == "always_on_top" && m.applied; }));
}

TEST(Context, ProductionAndDevelopmentPolicies) {
  // The whole header is compared as text, so the order of directives and sources counts, not just
  // their presence.
  EXPECT_EQ(ctx().csp.header(),
            "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; object-src 'none'; "
            "img-src 'self' asset: http://asset.localhost data: blob:; font-src 'self' https://fonts.gstatic.com data:; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; script-src 'self'; "
            "connect-src 'self' ipc: http://ipc.localhost");
  // Hashes are added behind the sources script-src already has; they do not replace 'self'.
  std::string with = ctx().csp.header({"'sha256-a'", "'sha256-b'"});
  EXPECT_NE(with.find("script-src 'self' 'sha256-a' 'sha256-b';"), std::string::npos);
  std::string dev = ctx().dev_csp.header();
  EXPECT_NE(dev.find("script-src 'self' 'unsafe-inline' 'unsafe-eval';"), std::string::npos);
  EXPECT_NE(dev.find("ws://127.0.0.1:*"), std::string::npos);
  // Looks for unsafe-eval alone, because 'unsafe-inline' also stands in the production policy,
  // under style-src.
  EXPECT_EQ(ctx().csp.header().find("unsafe-eval"), std::string::npos);
  EXPECT_FALSE(ctx().development);
}

// The 110 operation keys, and the main page's downloads.
TEST(Grants, TableHas111OperationKeys) {
  // The base list is 19 keys shorter than the full table, so a new operation may change one count
  // or both.
  EXPECT_EQ(base_operation_keys().size(), 92u);
  EXPECT_EQ(ctx().grants->entries.size(), 111u);
}

TEST(Grants, PerWindowTable) {
  const GrantTable& g = *ctx().grants;
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  };
  // Allowed and refused operations stand side by side for the same window, such as set_size
  // against inner_size for the preview. A window the table does not know, "nope", is refused even
  // app|version.
  const Case cases[] = {
      {"transform-preview", "event|listen", true},   {"transform-preview", "event|unlisten", true},
      {"transform-preview", "window|set_size", true}, {"transform-preview", "event|emit", false},
      {"transform-preview", "window|show", false},   {"transform-preview", "window|inner_size", false},
      {"transform-preview", "app|version", false},   {"overlay", "window|start_dragging", true},
      {"overlay", "window|set_size", true},          {"overlay", "window|show", false},
      {"overlay", "window|hide", false},             {"overlay", "window|set_focus", false},
      {"overlay", "event|emit", true},               {"main", "updater|check", true},
      {"main", "updater|download_and_install", true}, {"main", "process|restart", true},
      {"main", "process|exit", false},               {"main", "dialog|message", true},
      {"main", "dialog|open", false},                {"main", "dialog|save", false},
      {"main", "store|get", true},                   {"main", "store|delete", false},
      {"main", "store|clear", false},                {"main", "deep-link|get_current", false},
      {"onboarding", "store|set", true},             {"onboarding", "window|close", true},
      {"onboarding", "updater|check", false},        {"onboarding", "process|restart", false},
      {"agent-reply", "window|set_size", true},      {"agent-reply", "window|show", false},
      {"agent-reply", "store|get", false},           {"overlay", "store|get", false},
      {"main", "window|start_dragging", true},       {"main", "download|save", true},
      {"overlay", "download|save", false},           {"onboarding", "download|save", false},
      {"nope", "app|version", false},
  };
  // The last argument marks the page as the application's own, without which no grant would apply.
  for (const auto& c : cases) EXPECT_EQ(g.allows(c.key, c.window, true), c.allowed) << c.window << " " << c.key;
}

TEST(Grants, RefusalTextAndRemotePages) {
  const GrantTable& g = *ctx().grants;
  auto r = g.check("window|show", "overlay", true);
  ASSERT_FALSE(r);
  // The same wording that a page receives as its answer, so a change here is visible to pages.
  EXPECT_EQ(r.error(), "Command window|show not allowed by ACL");
  EXPECT_TRUE(g.check("app|version", "main", true));
  // Same operation and window as the line before; only the flag for a local page differs.
  EXPECT_FALSE(g.check("app|version", "main", false)) << "a remote page holds no grant";
}

}  // namespace
}  // namespace quor::shell
