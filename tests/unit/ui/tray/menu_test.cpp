// The tray menu as the user sees it: its rows, the check marks following
// the settings, and what each click does to the running application.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "settings/preferences/commands.h"
#include "settings/preferences/hooks.h"
#include "core/store/kv_store.h"
#include "support/fake_desktop.h"
#include "support/fake_tray.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"
#include "support/wait.h"
#include "ui/tray/lifecycle.h"
#include "ui/tray/menu.h"
#include "ui/tray/tray.h"
#include "core/util/atomic_file.h"
#include "unit/settings/preferences/settings_test_support.h"

namespace quor::tray {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::FakeMenuRow;

// Flattens rows to strings so that a whole menu compares in one expectation: a separator becomes
// "---" and a checked row gets " [x]" after its text. Ids, enabled state and accelerators are
// dropped, so tests that care about those read the rows themselves.
std::vector<std::string> labels(const std::vector<FakeMenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string l = r.kind == "separator" ? "---" : r.text;
    if (r.checked) l += " [x]";
    out.push_back(l);
  }
  return out;
}

class TrayMenu : public ::testing::Test {
 protected:
  // The hook resets come before the hook assignments, since a reset afterwards would drop them.
  // The section hook records the request instead of opening a window, as "settings" or "settings
  // (passive)", so an expectation on the plain name also proves that the request was not passive.
  void SetUp() override {
    store::JsonStore::reset_registry();
    state = std::make_shared<AppState>();
    desk = std::make_unique<test::FakeDesktop>(state);
    desk->set_tray(&tray);
    settings::reset_hooks();
    settings::hooks().refresh_tray_menu = [](shell::AppHandle& app) { refresh_tray_menu(app); };
    menu_hooks().show_main_section_for = [this](shell::AppHandle&, std::string_view section, bool passive) {
      std::lock_guard lk(mu);
      shown.push_back(std::string(section) + (passive ? " (passive)" : ""));
    };
  }
  // The order matters: switch threads may still use the desktop and the hooks, so they are waited
  // for first and their queued work is flushed. Only then are the hooks cleared, one of which
  // captures this fixture, and the desktop destroyed.
  void TearDown() override {
    wait_for_switches();
    desk->flush();
    menu_hooks() = {};
    settings::reset_hooks();
    state->overlay.running->store(false);
    desk.reset();
    store::JsonStore::reset_registry();
  }
  // The result starts as an error, so an install that never ran fails the assertion instead of
  // passing unnoticed. A failed ASSERT leaves only this helper; the calling test carries on.
  void install_now() {
    Result<std::string> r = err("not run");
    desk->on_main([&] { r = install(*desk, *state); });
    ASSERT_TRUE(r.ok()) << r.error();
    installed_tooltip = r.value();
  }
  std::string installed_tooltip;
  void click(const std::string& id) {
    desk->on_main([&] { tray.click(id); });
  }
  // Language and source clicks finish on threads of their own, so a test has to call this before
  // it looks at their effect. It polls every 5 ms for up to 10 s, then flushes the work those
  // threads left for the main thread. A timeout is not reported here; it shows up in the
  // expectations that follow.
  void wait_for_switches() {
    test::wait_until([&] { return switch_threads_alive() == 0; }, 10s, 5ms);
    desk->flush();
  }
  std::vector<std::string> language_rows() { return labels(tray.row("language")->children); }
  std::vector<std::string> shown_sections() {
    std::lock_guard lk(mu);
    return shown;
  }
  // Reads the settings from disk rather than from the state, to prove that a change was saved. A
  // missing file, broken JSON (parsed with exceptions off) and an absent key all come back as
  // null. The key is looked up as one flat name, so "transcription.source" is not a path into a
  // nested object.
  Json stored(const std::string& key) {
    auto text = fs::read_file(home.data_dir() / "settings.json");
    if (!text.ok() || !*text) return nullptr;
    Json j = Json::parse(**text, nullptr, false);
    return j.contains(key) ? j[key] : Json();
  }

  // Members are destroyed in reverse order, so the temporary home outlives everything below it,
  // and the tray outlives the desktop that was handed a pointer to it.
  test::TempHome home;
  test::FakeTray tray;
  std::shared_ptr<AppState> state;
  std::unique_ptr<test::FakeDesktop> desk;
  // Guards shown, which the section hook appends to while the test thread reads it.
  std::mutex mu;
  std::vector<std::string> shown;
};

// The settings are filled in before the install, so the check marks seen here come from building
// the menu, not from a later refresh.
TEST_F(TrayMenu, LayoutInOrderWithIdsAndAccelerators) {
  state->dictation.favorite_languages.set({"en", "cs"});
  state->dictation.language.set("cs");
  install_now();
  struct Row {
    const char* kind;
    const char* id;
    const char* text;
    bool enabled;
    std::optional<std::string> accel;
  } want[] = {
      {"item", "status", "Loading model...", false, {}},
      {"separator", "", "", true, {}},
      {"submenu", "language", "Language", true, {}},
      {"submenu", "transcription", "Transcription", true, {}},
      {"separator", "", "", true, {}},
      {"item", "history", "History…", true, {}},
      {"item", "snippets", "Snippets…", true, {}},
      {"item", "dictionary", "Dictionary…", true, {}},
      {"item", "transforms", "Transforms…", true, {}},
      {"separator", "", "", true, {}},
      {"item", "settings", "Settings…", true, "CmdOrCtrl+,"},
      {"item", "check_updates", "Check for Updates…", true, {}},
      {"item", "feedback", "Share Feedback…", true, {}},
      {"separator", "", "", true, {}},
      {"item", "quit", "Quit Vantor Vuzoz Beta", true, "CmdOrCtrl+Q"},
  };
  auto rows = tray.menu();
  // Has to be an ASSERT: the loop indexes want with the row count of the real menu, and a longer
  // menu would read past the end of the array.
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].kind, want[i].kind);
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].text, want[i].text);
    EXPECT_EQ(rows[i].enabled, want[i].enabled);
    EXPECT_EQ(rows[i].accelerator, want[i].accel);
  }
  auto source = tray.row("transcription")->children;
  ASSERT_EQ(source.size(), 2u);
  EXPECT_EQ(source[0].id, "source:local_model");
  EXPECT_EQ(source[1].id, "source:cloud");
  // No source was set, so this also pins the local model as the starting choice.
  EXPECT_EQ(labels(source), (std::vector<std::string>{"On this computer [x]", "Cloud"}));
  auto lang = tray.row("language")->children;
  EXPECT_EQ(labels(lang), (std::vector<std::string>{"English", "Czech [x]", "---", "Manage Languages…"}));
  EXPECT_EQ(lang[0].id, "language:en");
  EXPECT_EQ(lang[1].id, "language:cs");
  EXPECT_EQ(lang[3].id, "manage_languages");

  // The icon itself: idle glyph as a template, menu on the secondary click only.
  EXPECT_EQ(tray.spec().id, "main");
  EXPECT_TRUE(tray.icon().as_template);
  EXPECT_FALSE(tray.spec().menu_on_left_click);
  EXPECT_EQ(tray.icon().tooltip, "Vantor Vuzoz Beta — hold Right Option or use the floating pill to dictate");
  // install returns the tooltip as its success value; comparing it with the icon's own keeps the
  // two from drifting apart.
  EXPECT_EQ(installed_tooltip, tray.icon().tooltip) << "the self-test marker reports the tooltip the icon has";
  EXPECT_EQ(tray.icon().image, *decode_png(idle_icon_value().png));
}

// All cases run against one installed menu, so a refresh must replace the rows of the case before
// and not add to them. Names are looked up by the whole code: "pt" becomes Portuguese, while
// "pt-BR" and "xx" stay as they are. Without favourites the separator and the manage row remain,
// and a current language that is not a favourite gets no row.
TEST_F(TrayMenu, SubmenusFollowTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> favorites;
    std::string language;
    TranscriptionSource source;
    bool consent;
    std::vector<std::string> languages;
    std::vector<std::string> sources;
  } cases[] = {
      {"unknown codes keep their code", {"pt", "xx", "pt-BR"}, "xx", TranscriptionSource::LocalModel, false,
       {"Portuguese", "xx [x]", "pt-BR", "---", "Manage Languages…"}, {"On this computer [x]", "Cloud"}},
      {"no favourites", {}, "en", TranscriptionSource::LocalModel, false, {"---", "Manage Languages…"},
       {"On this computer [x]", "Cloud"}},
      {"cloud without consent is local", {"en"}, "en", TranscriptionSource::Cloud, false,
       {"English [x]", "---", "Manage Languages…"}, {"On this computer [x]", "Cloud"}},
      {"cloud with consent", {"en"}, "en", TranscriptionSource::Cloud, true,
       {"English [x]", "---", "Manage Languages…"}, {"On this computer", "Cloud [x]"}},
  };
  install_now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->dictation.favorite_languages.set(c.favorites);
    state->dictation.language.set(c.language);
    state->dictation.transcription_source.set(c.source);
    state->dictation.cloud_audio_consent.set(c.consent);
    // Writing to the state directly does not touch the menu, so the refresh is asked for here. The
    // flush then runs what it queued before the rows are read.
    refresh_tray_menu(*desk);
    desk->flush();
    EXPECT_EQ(language_rows(), c.languages);
    EXPECT_EQ(labels(tray.row("transcription")->children), c.sources);
  }
}

// Changes made through the settings commands (here the overlay's language
// commands, as a page calls them) reach the menu without a restart.
TEST_F(TrayMenu, CheckMarksFollowSettingsCommands) {
  state->dictation.favorite_languages.set({"en", "cs", "de"});
  install_now();
  auto bundle = ipc::Ipc::create([] {
    std::vector<ipc::FeatureIpc> b;
    b.push_back(settings::ipc());
    return b;
  }());
  // Sends one command as the overlay page would and waits for its answer. The final flush lets a
  // menu refresh that the command queued take place, so callers can read the rows at once. No
  // refresh is requested by the test itself; it has to come through the settings hook set in
  // SetUp.
  auto call = [&](const std::string& cmd, Json args) {
    auto responder = std::make_shared<test::RecordingResponder>();
    desk->on_main([&] {
      ipc::Invocation inv{cmd, "overlay", std::move(args), responder, desk.get()};
      ASSERT_TRUE(bundle.invoke(std::move(inv)));
    });
    ASSERT_TRUE(responder->wait());
    EXPECT_TRUE(responder->resolved()) << responder->value().dump();
    desk->flush();
  };
  call("set_overlay_language", {{"language", "de"}});
  EXPECT_EQ(language_rows(), (std::vector<std::string>{"English", "Czech", "German [x]", "---", "Manage Languages…"}));
  // German is the last of the three favourites, so the next one wraps round to English.
  call("cycle_overlay_language", Json::object());
  EXPECT_EQ(language_rows(), (std::vector<std::string>{"English [x]", "Czech", "German", "---", "Manage Languages…"}));
}

TEST_F(TrayMenu, LanguageClicksSwitchOrAreRefused) {
  test::LogCapture log;
  state->dictation.favorite_languages.set({"en", "cs"});
  install_now();
  // A successful switch is checked in three places: the live state, the settings file and the
  // check mark.
  click("language:cs");
  wait_for_switches();
  EXPECT_EQ(state->dictation.language.get(), "cs");
  EXPECT_EQ(stored("language"), "cs");
  EXPECT_EQ(language_rows(), (std::vector<std::string>{"English", "Czech [x]", "---", "Manage Languages…"}));

  // A favourite removed meanwhile (the menu still shows it until the refresh).
  state->dictation.favorite_languages.set({"cs"});
  click("language:en");
  // An id with nothing after the colon is still treated as a language click and refused, which
  // makes the second of the two logged failures.
  click("language:");
  wait_for_switches();
  EXPECT_EQ(state->dictation.language.get(), "cs");
  EXPECT_EQ(log.count("tray language switch failed: "), 2u);
  EXPECT_TRUE(log.contains("tray language switch failed: Language 'en' is not a favourite"));
  // Nothing here asks for a refresh, so the missing English row shows that a refused click brings
  // the menu up to date as well.
  EXPECT_EQ(language_rows(), (std::vector<std::string>{"Czech [x]", "---", "Manage Languages…"}));
}

TEST_F(TrayMenu, CloudIsChosenOnlyWhenReady) {
  state->dictation.favorite_languages.set({"en", "ja"});
  install_now();
  // Consent given, but Japanese is not served by the cloud (and nobody is signed in).
  state->dictation.cloud_audio_consent.set(true);
  state->dictation.language.set("ja");
  EXPECT_FALSE(cloud_transcription_ready(*state));
  // A cloud click that cannot be honoured opens the settings section and leaves the source and its
  // check mark on the local model.
  click("source:cloud");
  wait_for_switches();
  EXPECT_EQ(shown_sections(), (std::vector<std::string>{"settings"}));
  EXPECT_EQ(*state->dictation.transcription_source.lock(), TranscriptionSource::LocalModel);
  EXPECT_EQ(labels(tray.row("transcription")->children), (std::vector<std::string>{"On this computer [x]", "Cloud"}));

  state->dictation.language.set("en");
  state->dictation.cloud_audio_consent.set(false);
  EXPECT_FALSE(cloud_transcription_ready(*state)) << "no consent";

  // Choosing the local engine is always allowed and is stored.
  state->dictation.transcription_source.set(TranscriptionSource::Cloud);
  // With the source put on Cloud and consent given, the local row is not the checked one
  // beforehand, so the click has something to change.
  state->dictation.cloud_audio_consent.set(true);
  click("source:local_model");
  wait_for_switches();
  EXPECT_EQ(*state->dictation.transcription_source.lock(), TranscriptionSource::LocalModel);
  // The stored text is the same word that follows "source:" in the row's id.
  EXPECT_EQ(stored("transcription.source"), "local_model");
  EXPECT_EQ(labels(tray.row("transcription")->children), (std::vector<std::string>{"On this computer [x]", "Cloud"}));
}

TEST_F(TrayMenu, ClicksOpenSectionsAskForUpdatesAndQuit) {
  install_now();
  struct Case {
    const char* id;
    std::vector<std::string> sections;
  } cases[] = {
      {"history", {"history"}},       {"snippets", {"snippets"}},   {"dictionary", {"dictionary"}},
      {"transforms", {"transforms"}}, {"settings", {"settings"}},   {"feedback", {"feedback"}},
      {"manage_languages", {"settings"}}, {"check_updates", {"home"}}, {"status", {}},
      {"nonsense", {}},
  };
  // Recorded sections and events are emptied before the click, so that what is read afterwards
  // belongs to this id alone. The "status" row and an unknown id must leave both empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    shown.clear();
    desk->take_events();
    click(c.id);
    EXPECT_EQ(shown_sections(), c.sections);
    auto events = desk->take_events();
    // This is the one row that does two things: it opens home and also emits an event, with a null
    // payload, for the page to act on.
    if (std::string(c.id) == "check_updates") {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, "check-for-updates");
      EXPECT_TRUE(events[0].payload.is_null());
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // -1 stands for no exit requested yet. Checking it and the running flag first proves that none
  // of the earlier clicks quit, and that the changes below come from the quit row.
  EXPECT_EQ(desk->exit_code(), -1);
  EXPECT_TRUE(state->overlay.running->load());
  click("quit");
  EXPECT_FALSE(state->overlay.running->load()) << "the overlay loops are told to stop";
  EXPECT_EQ(desk->exit_code(), 0);
}

TEST_F(TrayMenu, OnlyAPrimaryPressOnTheIconOpensHome) {
  install_now();
  using shell::TrayEvent;
  using K = shell::TrayEventKind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  // Each of these differs from the accepted event, a left button click going down, in exactly one
  // field: the button, the state or the kind. A handler that forgot to test one of them would open
  // home here.
  for (TrayEvent e : {TrayEvent{K::Click, B::Right, S::Down}, TrayEvent{K::Click, B::Left, S::Up},
                      TrayEvent{K::DoubleClick, B::Left, S::Down}, TrayEvent{K::Enter, B::Left, S::Down},
                      TrayEvent{K::Click, B::Middle, S::Down}})
    desk->on_main([&] { tray.tray_event(e); });
  EXPECT_TRUE(shown_sections().empty());
  desk->on_main([&] { tray.tray_event({K::Click, B::Left, S::Down}); });
  EXPECT_EQ(shown_sections(), (std::vector<std::string>{"home"}));
}

// Makes one menu operation fail per round and expects install to return the error and leave no
// "main" icon behind. The last part covers an app that was given no tray at all.
TEST_F(TrayMenu, AFailingMenuOperationFailsTheInstall) {
  for (const char* op : {"new_item", "new_submenu", "append", "new_tray"}) {
    SCOPED_TRACE(op);
    test::FakeTray failing;
    desk->set_tray(&failing);
    failing.fail_next(op);
    Result<std::string> r = err("not run");
    desk->on_main([&] { r = install(*desk, *state); });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(failing.tray_by_id("main"), nullptr);
    // Must happen before the round ends, because the failing tray is destroyed there and the
    // desktop would keep a dangling pointer. The checks above are EXPECTs so that this line is
    // reached even when they fail.
    desk->set_tray(&tray);
  }
  test::TestApp no_tray(state);
  EXPECT_FALSE(install(no_tray, *state).ok());
}

// Settings can change before the tray is installed, so an early refresh has to be silent: no rows
// and no logged failure.
TEST_F(TrayMenu, RefreshBeforeTheMenuExistsDoesNothing) {
  test::LogCapture log;
  refresh_tray_menu(*desk);
  desk->flush();
  EXPECT_TRUE(tray.menu().empty());
  EXPECT_FALSE(log.contains("failed to refresh tray menu"));
}

TEST_F(TrayMenu, ARefreshThatFailsIsLoggedAndKeepsTheMenu) {
  test::LogCapture log;
  state->dictation.favorite_languages.set({"en"});
  install_now();
  // Arms a failure of the next removal. Refresh takes old rows out before it puts new ones in, so
  // it stops with the installed rows still in place.
  tray.fail_next("remove");
  refresh_tray_menu(*desk);
  desk->flush();
  EXPECT_TRUE(log.contains("failed to refresh tray menu: remove failed"));
  EXPECT_EQ(language_rows(), (std::vector<std::string>{"English [x]", "---", "Manage Languages…"}));
}

}  // namespace
}  // namespace quor::tray
