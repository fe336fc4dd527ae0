// The main window's page (WebKitGTK) on a private desktop: this process runs
// the application's own setup hook and command registry; the sidebar, the
// Settings dialog, the sections and the GTK file chooser are driven with
// xdotool clicks and key presses, the tray menu over D-Bus as a panel would,
// and what they changed is read back from the stores' files, the running
// state and the X server. Each run signs in first, through the sign-in
// gate's command against the loopback stand-in of the service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/run.h"
#include "cloud/account/account.h"
#include "core/util/json.h"
#include "core/util/paths.h"
#include "diagnostics/crash_reporting/scrub.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "settings/preferences/hooks.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/build_paths.h"
#include "support/desktop/app_session.h"
#include "support/desktop/browser_stand_in.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/desktop/status_item.h"

namespace quor {
namespace {

using json::Json;
using namespace std::chrono_literals;
using desktop::app::click;
using desktop::app::click_at;
using desktop::app::click_at_until;
using desktop::app::click_until;
using desktop::app::invoke_from;
using desktop::app::page;
using desktop::app::page_true;

shell::AppHandle* g_app = nullptr;
unsigned long g_window = 0;

// The button whose text is exactly the given one.
std::string button_text(const std::string& text) {
  return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === " + Json(text).dump() + ")";
}

Json stored(const std::string& name = "settings.json") {
  auto text = desktop::read_file((paths::data_dir() / name).string());
  if (!text) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const std::exception&) {
    return Json::object();
  }
}

void open_settings(const std::string& tab) {
  page("main", "location.hash = 'settings'; return true;");
  ASSERT_TRUE(desktop::wait_until(
      [] { return page_true("main", "document.querySelector('.settings-dialog')"); }, 30s));
  ASSERT_TRUE(click_until("main", "button.rail-item[data-page='" + tab + "']",
                          "document.querySelector('button.rail-item.current[data-page=\"" + tab + "\"]')"));
}

void screenshot(const std::string& name) {
  std::string dir = std::string(QUOR_BINARY_DIR) + "/test-artefacts/main_window";
  std::filesystem::create_directories(dir);
  desktop::sh("import -window root " + desktop::quote(dir + "/" + name + ".png"));
}

TEST(SettingsDesktop, ACustomBarColourChosenInTheDialogIsStoredAndReachesTheRunningOverlaySettings) {
  open_settings("appearance");
  ASSERT_TRUE(click_until(
      "main", "button.swatch.custom",
      "document.querySelector('.swatches').getAttribute('aria-label').startsWith('Bar color, Custom')"));
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "#3a98f2"; }, 30s))
      << stored().dump();
  // The file is written key by key before the running copies are replaced.
  EXPECT_TRUE(desktop::wait_until([] { return g_app->state()->overlay.bar_color.get() == "#3a98f2"; }, 30s));
  EXPECT_TRUE(page_true(
      "main",
      "document.querySelector('.swatches').getAttribute('aria-label') === 'Bar color, Custom #3A98F2'"));
  // Typed into the hex field with the keyboard, then the field is left.
  // The custom swatch opens and closes the picker; a retried click may have closed it.
  // A click that lands while the picker still moves may close it: then it
  // is opened again.
  bool focused = false;
  for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
    if (!page_true("main", "document.querySelector('.color-picker')"))
      ASSERT_TRUE(click_until("main", "button.swatch.custom", "document.querySelector('.color-picker')"));
    focused = click_until(
        "main", "input[aria-label='Hex color']",
        "document.activeElement && document.activeElement.getAttribute('aria-label') === 'Hex color'");
  }
  ASSERT_TRUE(focused);
  desktop::sh("xdotool key --delay 20 ctrl+a && xdotool type --delay 20 f27a3a && xdotool key Tab");
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "#f27a3a"; }, 30s))
      << stored().dump();
  EXPECT_TRUE(desktop::wait_until([] { return g_app->state()->overlay.bar_color.get() == "#f27a3a"; }, 30s));
  screenshot("desktop-look");
  ASSERT_TRUE(
      click_until("main", "button.swatch[aria-label='Blue']",
                  "document.querySelector('.swatches').getAttribute('aria-label') === 'Bar color, Blue'"));
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("overlay.bar_color", "") == "blue"; }, 30s));
}

TEST(SettingsDesktop, TheCrashReportSwitchIsSavedAtOnceAndTurnsReportingOff) {
  open_settings("privacy");
  ASSERT_TRUE(crash_reporting::CRASH_REPORTING_ENABLED.load());
  ASSERT_TRUE(click_until("main", "button[role='switch'][aria-label='Send crash reports']",
                          "document.querySelector(\"button[role='switch'][aria-label='Send crash "
                          "reports']\").getAttribute('aria-checked') === 'false'"));
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("crash_reports.enabled", true) == false; }, 10s));
  EXPECT_TRUE(desktop::wait_until([] { return !crash_reporting::CRASH_REPORTING_ENABLED.load(); }, 30s));
  screenshot("desktop-privacy");
}

TEST(SettingsDesktop, ALanguageChosenInTheMenuMovesTheModelAndTheSearchOpensASetting) {
  open_settings("dictation");
  ASSERT_TRUE(click_until("main", "button.menu-button[data-label='Spoken language']",
                          "document.querySelector('.menu-list')"));
  // Czech, the second language of the list.
  ASSERT_TRUE(click_until("main", ".menu-list .menu-entry:nth-child(2) button.menu-option",
                          "document.querySelector(\"button.menu-button[data-label='Spoken "
                          "language']\").textContent.startsWith('Czech')"));
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("language", "") == "cs"; }, 10s)) << stored().dump();
  EXPECT_EQ(stored().value("model", ""), "large-v3-turbo");
  // "/" focuses the search; Enter opens the first result.
  click("main", ".settings-head .breadcrumb");
  // On a loaded machine the typing must wait for the focus to arrive, and a
  // key sent before the window took the keyboard focus is sent again; a late
  // first one typed into the field is selected away below.
  bool searching = false;
  for (int attempt = 0; attempt < 5 && !searching; ++attempt) {
    desktop::sh("xdotool key slash");
    searching = desktop::wait_until(
        [] {
          return page_true(
              "main", "document.activeElement && document.activeElement.placeholder === 'Search settings'");
        },
        6s);
  }
  EXPECT_TRUE(searching);
  // Enter opens the first result once the page lists it. Typing that did
  // not all arrive (the field shows something else) is typed again.
  bool listed = false;
  for (int attempt = 0; attempt < 3 && !listed; ++attempt) {
    desktop::sh("xdotool key ctrl+a && xdotool type --delay 30 paste");
    listed = desktop::wait_until(
        [] {
          return page_true("main",
                           "document.activeElement && document.activeElement.value === 'paste' && "
                           "document.querySelector('.search-results li')");
        },
        30s);
    if (!listed)
      std::fprintf(stderr, "the search shows %s; typing again\n",
                   page("main", "return document.activeElement?.value ?? null;").dump().c_str());
  }
  EXPECT_TRUE(listed);
  // A Return the window did not take (the search still has the focus) is
  // pressed again, as a user would.
  auto focused = [](const char* test) {
    return page_true("main", std::string("document.activeElement && document.activeElement.") + test);
  };
  auto opened = [&] { return focused("dataset.settingId === 'insert-text'"); };
  for (int attempt = 0; attempt < 3 && !opened(); ++attempt) {
    if (attempt > 0 && !focused("placeholder === 'Search settings'")) break;
    desktop::sh("xdotool key Return");
    desktop::wait_until(opened, 15s);
  }
  EXPECT_TRUE(desktop::wait_until(opened, 30s));
}

TEST(SettingsDesktop, AShortcutCapturedFromTheKeyboardIsStoredByTheCore) {
  open_settings("shortcuts");
  ASSERT_TRUE(click_until(
      "main", "button[aria-label='Change hold to dictate shortcut']",
      "document.querySelector(\"[data-setting-id='hold-hotkey']\").textContent.includes('Press keys')"));
  desktop::sh("xdotool keydown ctrl && xdotool keydown k && sleep 0.1 && xdotool keyup k && xdotool keyup ctrl");
  EXPECT_TRUE(desktop::wait_until([] { return stored().value("hotkey.keys", Json()) == Json({"ControlLeft", "KeyK"}); }, 10s))
      << stored().dump();
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true("main",
                         "document.querySelector(\"[data-setting-id='hold-hotkey']\").textContent.includes('"
                         "Hotkey updated to Left Ctrl + K.')");
      },
      30s));
  screenshot("desktop-shortcuts");
}

void show_section(const std::string& section, const std::string& marker) {
  page("main", "location.hash = " + Json(section).dump() + "; return true;");
  ASSERT_TRUE(desktop::wait_until(
      [&] { return page_true("main", "document.querySelector(" + Json(marker).dump() + ")"); }, 30s))
      << section;
}

std::string history_ids() {
  std::string out;
  Json h = stored("transcript_history.json");
  const Json& list = h.is_array() ? h : h.value("entries", Json::array());
  for (const auto& e : list) out += e.value("id", "") + ",";
  return out;
}

TEST(SectionsDesktop, AFinishedDictationShowsInHistoryWithoutAReloadAndIsDeletedFromTheFile) {
  show_section("history", ".section");
  dictation_pipeline::DictationRecord record;
  record.target_app_name = "XTerm";
  record.model = "small";
  record.language = "en";
  record.raw_transcript = record.processed_text = record.final_text = "the quarterly report is ready";
  record.duration_seconds = 3;
  dictation_pipeline::persist_dictation(*g_app, g_app->state(), record);
  ASSERT_TRUE(
      desktop::wait_until([] { return page_true("main", "document.querySelector('.history-row')"); }, 30s))
      << "the row arrived with history-updated";
  EXPECT_TRUE(page_true(
      "main",
      "document.querySelector('.history-row').textContent.includes('the quarterly report is ready')"));
  ASSERT_NE(history_ids(), "");
  screenshot("desktop-history");
  ASSERT_TRUE(click_until("main", ".history-row button[aria-label='Delete transcript']",
                          "document.querySelector('.history-row .confirm')"));
  click("main", ".history-row .confirm button.danger");
  EXPECT_TRUE(desktop::wait_until([] { return history_ids().empty(); }, 30s)) << stored("transcript_history.json").dump();
  EXPECT_TRUE(
      desktop::wait_until([] { return !page_true("main", "document.querySelector('.history-row')"); }, 30s));
}

TEST(SectionsDesktop, AWordTypedIntoTheDictionarySectionIsStored) {
  show_section("dictionary", ".section.dictionary");
  ASSERT_TRUE(click_until("main", "input[aria-label='Word or phrase to add to dictionary']",
                          "document.activeElement && document.activeElement.getAttribute('aria-label') === "
                          "'Word or phrase to add to dictionary'"));
  desktop::sh("xdotool type --delay 30 Kubernetes && xdotool key Return");
  EXPECT_TRUE(desktop::wait_until([] { return stored("dictionary.json").dump().find("Kubernetes") != std::string::npos; }, 30s))
      << stored("dictionary.json").dump();
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true(
            "main", "[...document.querySelectorAll('.word')].some((w) => w.textContent === 'Kubernetes')");
      },
      30s));
  screenshot("desktop-dictionary");
}


bool main_window_viewable() {
  return desktop::sh("xwininfo -id " + std::to_string(g_window)).find("Map State: IsViewable") != std::string::npos;
}

TEST(SidebarDesktop, EverySectionIsReachedFromTheSidebarWithItsTitle) {
  show_section("home", ".workspace");
  Json labels =
      page("main",
           "return [...document.querySelectorAll('.sidebar .nav-item .label')].map((e) => e.textContent);");
  EXPECT_EQ(labels, (Json{"Dashboard", "Insights", "History", "Snippets", "Dictionary", "Transforms", "Diagnostics",
                          "Account", "Settings", "Send feedback", "Hide Window"}));
  struct Case {
    const char* nav;
    const char* heading;
    const char* content;  // what only that section's own content has
  };
  const Case cases[] = {
      {"insights", "Insights", ".section-body[data-section=insights] .section"},
      {"history", "History", ".section-body[data-section=history] .section"},
      {"snippets", "Snippets", ".section.snippets"},
      {"dictionary", "Dictionary", ".section.dictionary"},
      {"transforms", "Transforms", ".section-body[data-section=transforms]"},
      {"diagnostics", "Diagnostics", ".section-body[data-section=diagnostics]"},
      {"account", "Account", ".account-section"},
      {"home", "Vuzoz workspace", ".section.dashboard"},
  };
  for (const auto& c : cases) {
    std::string nav = std::string(".sidebar [data-nav='") + c.nav + "']";
    EXPECT_TRUE(click_until("main", nav,
                            "location.hash === '#" + std::string(c.nav) + "' && document.querySelector(" +
                                Json(c.content).dump() + ")"))
        << c.nav;
    EXPECT_TRUE(page_true(
        "main", "document.querySelector('.content-header h1').textContent === " + Json(c.heading).dump()))
        << c.nav;
    EXPECT_TRUE(
        page_true("main", "document.querySelector(" + Json(nav).dump() + ").classList.contains('active')"))
        << c.nav;
  }
  screenshot("desktop-sidebar");
  // The two dialog sections open over the page section they were opened from.
  ASSERT_TRUE(
      click_until("main", ".sidebar [data-nav='settings']", "document.querySelector('.settings-dialog')"));
  EXPECT_TRUE(page_true("main", "document.querySelector('.section.dashboard')"));
  desktop::sh("xdotool key Escape");
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true("main", "!document.querySelector('.settings-dialog') && location.hash === '#home'");
      },
      30s));
  ASSERT_TRUE(click_until("main", ".sidebar [data-nav='feedback']",
                          "location.hash === '#feedback' && document.querySelector('[role=dialog]')"));
  desktop::sh("xdotool key Escape");
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true("main", "!document.querySelector('[role=dialog]') && location.hash === '#home'");
      },
      30s));
  // "Hide Window" takes the window off the screen; the page keeps its place.
  click("main", ".sidebar [data-nav='hide']");
  EXPECT_TRUE(desktop::wait_until([] { return !main_window_viewable(); }, 30s));
  (void)g_app->window_command("main", "show", Json::object());
  EXPECT_TRUE(desktop::wait_until(main_window_viewable, 30s));
  desktop::activate(g_window);
}

// A dictation in the history, for the sections that show figures or rows.
void ensure_a_dictation() {
  if (!history_ids().empty()) return;
  dictation_pipeline::DictationRecord record;
  record.target_app_name = "XTerm";
  record.model = "small";
  record.language = "en";
  record.raw_transcript = record.processed_text = record.final_text =
      "the quarterly report is ready for the review on thursday morning";
  record.duration_seconds = 4;
  dictation_pipeline::persist_dictation(*g_app, g_app->state(), record);
  ASSERT_TRUE(desktop::wait_until([] { return !history_ids().empty(); }, 10s));
}

std::string toast_texts() {
  return page("main", "return [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ');")
      .get<std::string>();
}

// The width and height a PNG's header gives.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

// A frame of the page painted since the last change, for a screenshot of it.
void painted() {
  page("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
}

// "Save image" clicked in the window: the image lands in the downloads
// folder the desktop names (user-dirs, written before the start), and a
// second one beside it, and the page says which file each became.
TEST(InsightsDesktop, SaveImageKeepsTheImageInTheDownloadsFolderAndSaysWhereItWent) {
  ASSERT_NO_FATAL_FAILURE(ensure_a_dictation());
  show_section("insights", ".insights .share");
  const std::filesystem::path folder = *paths::home_dir() / "Received";
  struct Step {
    const char* file;
    const char* said;
  };
  for (const Step& step : {Step{"vantor-stats.png", "Saved vantor-stats.png."},
                           Step{"vantor-stats (1).png", "Saved vantor-stats (1).png."}}) {
    const std::string said = step.said;
    EXPECT_TRUE(click_at_until("main", button_text("Save image"),
                               "[...document.querySelectorAll('.toast')].some((t) => t.textContent === " +
                                   Json(said).dump() + ")"))
        << toast_texts();
    const std::string path = (folder / step.file).string();
    ASSERT_TRUE(desktop::wait_until([&] { return desktop::read_file(path).has_value(); }, 10s)) << path;
    auto size = png_size(desktop::read_file(path).value_or(""));
    EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>{3600, 1890})) << path;
    // The page's own buttons come back once the save is answered.
    EXPECT_TRUE(desktop::wait_until(
        [] { return page_true("main", "!document.querySelector('.insights .share button[disabled]')"); }, 10s));
  }
  painted();
  screenshot("desktop-insights-saved");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u) << "the first image is kept, no temporaries are left";
}

// The top-left corner of the main window on the screen.
std::pair<int, int> window_origin() {
  std::string geo = desktop::sh("xdotool getwindowgeometry " + std::to_string(g_window));
  int x = 0, y = 0;
  if (auto at = geo.find("Position: "); at != std::string::npos) std::sscanf(geo.c_str() + at, "Position: %d,%d", &x, &y);
  return {x, y};
}

// Presses on the page at (x, 26), inside the strip, and moves the pointer by
// (dx, dy) in small steps, held; the window's corner afterwards.
std::pair<int, int> drag_strip(int x, int dx, int dy) {
  const auto before = window_origin();
  desktop::sh("xdotool mousemove --window " + std::to_string(g_window) + " " + std::to_string(x) + " 26 mousedown 1");
  // The pointer goes on until the window follows it: the move starts once
  // the page's call has reached the window manager.
  bool moving = false;
  for (int step = 1; step <= 60 && !moving; ++step) {
    desktop::sh("xdotool mousemove_relative -- " + std::to_string(dx / 10) + " " + std::to_string(dy / 10));
    moving = desktop::wait_until([&] { return window_origin() != before; }, 200ms);
  }
  desktop::sh("xdotool mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy) + " && xdotool mouseup 1");
  desktop::wait_until([&] { return window_origin() != before; }, 30s);
  return window_origin();
}

// A press on the 52 px strip at the top of the window, held and moved, moves
// the window as a title bar does.
TEST(MainWindowDesktop, APressOnTheTopStripMovesTheWindow) {
  show_section("home", ".section.dashboard");
  ASSERT_TRUE(page_true("main", "document.elementFromPoint(600, 26).hasAttribute('data-drag-region')"));
  const auto before = window_origin();
  const auto moved = drag_strip(600, 60, 40);
  EXPECT_GT(moved.first, before.first);
  EXPECT_GT(moved.second, before.second);
  screenshot("desktop-moved");
}

// The dark look in WebKitGTK itself: each section's heading and first row
// read at 4.5:1 or better, text against what it is drawn on (the colours
// computed in the window, by the page tests' own contrast module).
TEST(LooksDesktop, InTheDarkLookEverySectionsHeadingAndFirstRowAreReadable) {
  ASSERT_NO_FATAL_FAILURE(ensure_a_dictation());
  // A row for the snippets and the dictionary (already there from an earlier test is as good).
  (void)invoke_from("main", "add_snippet", {{"trigger", "insert email"}, {"body", "ana@example.org"}});
  (void)invoke_from("main", "add_dictionary_word", {{"word", "Kubernetes"}});
  const std::string contrasts = desktop::contrast_declarations();
  ASSERT_NE(contrasts.find("function contrasts("), std::string::npos);
  show_section("home", ".section.dashboard");
  ASSERT_TRUE(click_until("main", "button[aria-label='Dark theme']", "document.documentElement.dataset.look === 'draft'"));
  struct Case {
    const char* section;
    const char* first_row;
  };
  const Case cases[] = {
      {"home", ".section.dashboard .history-row"},   {"insights", ".insights .cards .card"},
      {"history", ".history-row"},                   {"snippets", ".snippet-row"},
      {"dictionary", ".word-cell"},                  {"transforms", ".transform-card"},
      {"diagnostics", ".diag-row"},                  {"account", ".account-section .card"},
  };
  for (const auto& c : cases) {
    show_section(c.section, c.first_row);
    // Read once the section's own motions (its fade-in) have run.
    Json found = page("main", contrasts + R"(
      await Promise.race([
        Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => {}))),
        new Promise((r) => setTimeout(r, 30000)),
      ]);
      document.querySelectorAll('[data-first-row]').forEach((e) => e.removeAttribute('data-first-row'));
      document.querySelector()" + Json(c.first_row).dump() + R"().setAttribute('data-first-row', '');
      return contrasts(['.content-header h1', '[data-first-row]']);)");
    std::string poor;
    bool heading = false, row = false;
    for (const auto& t : found) {
      heading |= t.value("tag", "") == "h1";
      row |= t.value("tag", "") != "h1";
      if (t.value("ratio", 0.0) < 4.5)
        poor += " \"" + t.value("text", "") + "\" " + t.value("fg", "") + " on " + t.value("bg", "") + " " +
                std::to_string(t.value("ratio", 0.0)) + ";";
    }
    EXPECT_TRUE(heading && row) << c.section << ": " << found.dump();
    EXPECT_EQ(poor, "") << c.section;
    painted();
    screenshot(std::string("desktop-dark-") + c.section);
  }
  ASSERT_TRUE(click_until("main", "button[aria-label='Light theme']", "document.documentElement.dataset.look === 'new'"));
}

// The GTK file chooser: the location typed into it, the file read back.
void choose_in_file_dialog(const std::string& title, const std::string& path) {
  auto dialog = desktop::wait_for_window("^" + title + "$", 15s);
  ASSERT_TRUE(dialog) << "no file dialog titled " << title;
  desktop::activate(*dialog);
  // ctrl+L opens the location field of an Open dialog and selects the name of a Save one.
  desktop::sh("xdotool key --delay 50 ctrl+l && xdotool key ctrl+a && xdotool type --delay 20 " + desktop::quote(path) +
              " && sleep 0.3 && xdotool key Return");
}

TEST(DictionaryDesktop, ImportAndExportRunThroughTheFileDialog) {
  show_section("dictionary", ".section.dictionary");
  std::string in = desktop::session_dir() + "/import words.txt";
  desktop::write_file(in, "Kubernetes\nPostgreSQL\n\nKubernetes\n");
  ASSERT_TRUE(click_at_until("main", button_text("Import .txt"),
                             "document.querySelector('.section.dictionary button[disabled]')"));
  ASSERT_NO_FATAL_FAILURE(choose_in_file_dialog("Open", in));
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true("main",
                         "(document.querySelector('.section.dictionary .notice') || {}).textContent === "
                         "'Imported 2 words.'");
      },
      10s))
      << page("main", "return document.querySelector('.section.dictionary').innerText;").dump();
  std::string words = stored("dictionary.json").dump();
  EXPECT_NE(words.find("Kubernetes"), std::string::npos) << words;
  EXPECT_NE(words.find("PostgreSQL"), std::string::npos) << words;
  screenshot("desktop-dictionary-import");

  std::string out = desktop::session_dir() + "/exported words.txt";
  ASSERT_TRUE(click_at_until("main", button_text("Export"),
                             "document.querySelector('.section.dictionary button[disabled]')"));
  ASSERT_NO_FATAL_FAILURE(choose_in_file_dialog("Save", out));
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::read_file(out).has_value(); }, 10s));
  std::string text = desktop::read_file(out).value_or("");
  EXPECT_NE(text.find("Kubernetes"), std::string::npos) << text;
  EXPECT_NE(text.find("PostgreSQL"), std::string::npos) << text;
}

std::string script(const char* name) { return std::string(QUOR_SOURCE_DIR) + "/tests/e2e/tray/" + name; }

// The tray's "Settings…" clicked over D-Bus as a panel would, with the
// window hidden: the main window comes back with the Settings dialog open.
TEST(TrayMenuDesktop, SettingsInTheTrayMenuOpensTheMainWindowAtTheSettings) {
  show_section("home", ".section.dashboard");
  (void)g_app->window_command("main", "hide", Json::object());
  ASSERT_TRUE(desktop::wait_until([] { return !main_window_viewable(); }, 30s));

  auto [name, path] = desktop::registered_status_item(desktop::session_dir() + "/items", 30s);
  ASSERT_FALSE(name.empty()) << "the tray item did not register";
  Json props = desktop::sni_probe("props " + name + " " + path);
  std::string menu = props.value("Menu", "");
  ASSERT_FALSE(menu.empty()) << props.dump();
  Json layout = desktop::sni_probe("layout " + name + " " + menu);
  const Json* settings = desktop::find_menu_label(layout, "Settings…");
  ASSERT_TRUE(settings) << layout.dump();
  desktop::sni_probe("click " + name + " " + menu + " " + std::to_string((*settings)["id"].get<int>()));
  EXPECT_TRUE(desktop::wait_until(main_window_viewable, 10s))
      << "the main window is shown again; permissions "
      << page("main",
              "return await window.webkit.messageHandlers.ipc.postMessage({cmd: 'check_permissions', args: "
              "{}});")
             .dump()
      << "; onboarding "
      << page("main",
              "return await window.webkit.messageHandlers.ipc.postMessage({cmd: 'get_onboarding_context', "
              "args: {}});")
             .dump()
      << "; shown: " << desktop::sh("xdotool search --onlyvisible --name . getwindowname %@ 2>&1");
  EXPECT_TRUE(desktop::wait_until(
      [] {
        return page_true("main",
                         "location.hash === '#settings' && document.querySelector('.settings-dialog')");
      },
      10s));
  EXPECT_TRUE(page_true("main", "document.querySelector('.section.dashboard')")) << "over the page it held";
  screenshot("desktop-tray-settings");
}


// Last in the file: it signs the run out. Signing out asks first (the
// desktop's own dialog); OK brings the sign-in gate back, and "Sign in via
// browser" clicked on the gate leads through the browser stand-in back to
// the workspace.
TEST(ShellPageDesktop, SignOutAfterTheConfirmationShowsTheGateAndSigningInBringsTheWorkspaceBack) {
  show_section("account", ".account-section");
  ASSERT_TRUE(click_at_until("main", button_text("Sign out"), "true"));
  auto confirm = desktop::wait_for_window("^Sign Out$", 10s);
  ASSERT_TRUE(confirm) << "no confirmation dialog";
  desktop::sh("xdotool key Escape");
  // The dialog is gone and the page has had its answer (a call of the page
  // runs after it); a sign-out it sent would reach the core at once.
  EXPECT_TRUE(desktop::wait_until([&] { return desktop::sh("xdotool search --onlyvisible --name '^Sign Out$' 2>/dev/null").empty(); }, 10s));
  EXPECT_TRUE(page_true("main", "true"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(g_app->state()->account->payload().signed_in) << "Cancel signs nobody out";
  EXPECT_TRUE(page_true("main", "document.querySelector('.workspace')"));

  ASSERT_TRUE(click_at_until("main", button_text("Sign out"), "true"));
  confirm = desktop::wait_for_window("^Sign Out$", 10s);
  ASSERT_TRUE(confirm);
  desktop::activate(*confirm);
  desktop::sh("xdotool key alt+o");
  EXPECT_TRUE(desktop::wait_until([] { return !g_app->state()->account->payload().signed_in; }, 10s));
  ASSERT_TRUE(desktop::wait_until(
      [] { return page_true("main", "document.querySelector('[data-screen=gate]')"); }, 10s));
  EXPECT_FALSE(page_true("main", "document.querySelector('.workspace')"));
  screenshot("desktop-gate");

  (void)g_app->window_command("main", "show", Json::object());
  desktop::activate(g_window);
  ASSERT_TRUE(
      click_at_until("main", button_text("Sign in via browser"), "document.querySelector('.workspace')"))
      << page("main", "return document.body.innerText;").dump();
  EXPECT_TRUE(g_app->state()->account->payload().signed_in);
  screenshot("desktop-workspace-after-sign-in");
}

}  // namespace
}  // namespace quor

int main(int argc, char** argv) {
  quor::desktop::init_in_session(argc, argv, {"--pulse", "--a11y", "--keyring"});
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  using namespace quor;
  // The downloads folder as the desktop's user folders name it.
  desktop::write_file(std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs",
                      "XDG_DOWNLOAD_DIR=\"$HOME/Received\"\n");
  desktop::start_sign_in_stand_ins();
  // A panel's StatusNotifier host stand-in, there before the tray installs.
  static desktop::Child watcher({"/usr/bin/python3", script("sni_watcher.py"), desktop::session_dir() + "/items"});
  desktop::wait_until([] { return desktop::read_file(desktop::session_dir() + "/items").value_or("").find("ready") != std::string::npos; }, 10s);
  // As the application's own start does: the settings switch the reporter,
  // and the subsystems install their ports and hooks before setup.
  settings::hooks().crash_reporting_switch = [](bool on) { crash_reporting::CRASH_REPORTING_ENABLED.store(on); };
  app::install_hooks();
  static ipc::Ipc registry = ipc::Ipc::create(app::feature_bundles());
  shell::ShellConfig cfg;
  cfg.plugins = {"updater", "process", "dialog", "deep-link", "store"};
  cfg.managed_state = app::build_state();
  cfg.invoke_handler = registry.invoke_handler();
  cfg.setup = [](shell::AppHandle& app) -> Result<void> { return app::setup(app, app.state()); };
  // As in the application, the ports (whose threads read the environment)
  // come once the shell, which sets the web processes' environment, is made.
  cfg.primary_instance = [] { app::install_ports(); };

  static int result = 1;
  shell::gtk::GtkShellOptions options;
  options.argv = {"test_main_window_desktop"};
  options.after_setup = [](shell::AppHandle& app) {
    g_app = &app;
    desktop::app::use_app(app);
    std::thread([&app] {
      std::string why;
      if (!desktop::sign_in_to_the_workspace(
              [](const std::string& body) { return desktop::app::page("main", body); }, &why)) {
        std::fprintf(stderr, "no workspace after sign-in (%s)\n", why.c_str());
        app.exit(1);
        return;
      }
      (void)app.window_command("main", "show", Json::object());
      if (auto w = desktop::wait_for_main_window(10s)) {
        g_window = *w;
        desktop::app::set_click_window("main", g_window);
        desktop::activate(g_window);
        result = RUN_ALL_TESTS();
      } else {
        std::fprintf(stderr, "the main window did not appear\n");
      }
      app.exit(result);
    }).detach();
  };
  auto shell = shell::gtk::make_gtk_shell(options);
  if (auto b = shell->build(std::move(cfg), shell::generate_context()); !b) {
    std::fprintf(stderr, "build failed: %s\n", b.error().c_str());
    return 1;
  }
  shell->run([](shell::AppHandle& app, const shell::RunEvent& ev) { app::on_run_event(app, ev); });
  return result;
}
