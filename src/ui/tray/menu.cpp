/*
 * Builds the tray menu once and afterwards changes only its check marks and the contents of the
 * Language submenu. Clicks arrive as item ids: those that change a setting run on a detached
 * thread, the others are answered inside the handler. A switch ends by queueing a refresh on the
 * main thread, which finds the items through the handles kept in state.tray.menu and redraws them
 * from the settings. A refresh that runs before build_tray_menu has stored those handles does
 * nothing.
 */
#include "ui/tray/menu.h"

#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "cloud/account/account.h"
#include "cloud/cloud_transcribe/batch.h"
#include "core/app_state.h"
#include "core/util/panic.h"
#include "settings/preferences/commands.h"
#include "ui/overlay/overlay.h"
#include "ui/tray/lifecycle.h"

namespace quor::tray {

namespace {

// sync_submenus puts this in front of a language code to form an item id and
// handle_tray_menu_event cuts it off again, so both must use the same constant.
constexpr std::string_view kLanguagePrefix = "language:";
std::atomic<int> g_switches{0};

shell::TrayFacility* facility(shell::AppHandle& app) { return app.tray(); }

void show_section(shell::AppHandle& app, std::string_view section) {
  if (auto& show = menu_hooks().show_main_section_for) show(app, section, false);
}

// The switches persist settings and may start a model transition: they run
// on their own threads so that the menu handler returns at once.
template <typename F>
void spawn_switch(F body) {
  // Counted before the thread exists, so a reader never sees zero while a switch is starting.
  g_switches.fetch_add(1);
  try {
    std::thread([body = std::move(body)]() mutable {
      run_thread_entry("tray switch", body);
      g_switches.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The std::thread constructor throws when no thread can be started. The body never ran then,
    // so the count is taken back here.
    g_switches.fetch_sub(1);
    panic("failed to spawn thread");
  }
}

void switch_language(shell::AppHandle& app, std::string code) {
  // The shared pointer keeps the state alive while this detached thread works on it.
  auto state = app.state();
  if (auto r = settings::select_favorite_language(code, *state, app); !r)
    spdlog::warn("tray language switch failed: {}", r.error());
  // Runs after a failed switch too, so the check marks are set again from the stored settings.
  refresh_tray_menu(app);
}

void switch_source(shell::AppHandle& app, bool cloud) {
  auto state = app.state();
  // Only the move to the cloud has a condition. When it is not met the source stays as it was and
  // the settings section opens instead; going back to the local model is not held up by this
  // check.
  if (cloud && !cloud_transcription_ready(*state)) {
    show_section(app, "settings");
  } else if (auto r = settings::set_transcription_source(app, *state, cloud); !r) {
    spdlog::warn("tray transcription source switch failed: {}", r.error());
  }
  refresh_tray_menu(app);
}

}  // namespace

MenuHooks& menu_hooks() {
  // Created on the first call and shared by all callers, so a hook assigned through the reference
  // is the one the click handlers find.
  static MenuHooks h;
  return h;
}

std::string language_label(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"}, {"cs", "Czech"},   {"de", "German"},   {"fr", "French"},    {"es", "Spanish"},
      {"it", "Italian"}, {"nl", "Dutch"},   {"ja", "Japanese"}, {"zh", "Chinese"},   {"ru", "Russian"},
      {"uk", "Ukrainian"}, {"pt", "Portuguese"}};
  // A code outside the table is its own label: "de" gives "German", "pl" stays "pl".
  for (const auto& [c, name] : kNames)
    if (c == code) return std::string(name);
  return std::string(code);
}

// Works from the settings alone, so it can be repeated at will. The first menu call that fails
// ends the sync with its error.
Result<void> sync_submenus(shell::AppHandle& app, const TrayMenuHandles& h, AppState& state) {
  auto* f = facility(app);
  if (!f) return err("this shell has no tray");
  const std::string language = state.dictation.language.get();
  const std::vector<std::string> favorites = state.dictation.favorite_languages.get();
  bool cloud = false;
  {
    // Both locks are held together so that source and consent are read as one pair, and both are
    // released before any menu item is touched. A stored cloud source without consent counts as
    // local.
    auto source = state.dictation.transcription_source.lock();
    auto consent = state.dictation.cloud_audio_consent.lock();
    cloud = *source == TranscriptionSource::Cloud && *consent;
  }
  // Set as opposites, so that one of the two entries is ticked and the other is not.
  QUOR_TRY(h.local_source->set_checked(!cloud));
  QUOR_TRY(h.cloud_source->set_checked(cloud));

  auto items = h.language->items();
  if (!items) return err(items.error());
  // The submenu is emptied and refilled because favourites can come, go or change order. With
  // favourites en and de and the language de, it ends up as English, German (ticked), a separator
  // and the manage entry. A language that is not a favourite leaves no entry ticked.
  for (const auto& item : *items) QUOR_TRY(h.language->remove(item));
  for (const auto& code : favorites) {
    auto item = f->new_check_item(std::string(kLanguagePrefix) + code, language_label(code), true, code == language);
    if (!item) return err(item.error());
    QUOR_TRY(h.language->append(*item));
  }
  auto sep = f->new_separator();
  if (!sep) return err(sep.error());
  QUOR_TRY(h.language->append(*sep));
  auto manage = f->new_item("manage_languages", "Manage Languages…", true);
  if (!manage) return err(manage.error());
  QUOR_TRY(h.language->append(*manage));
  return ok();
}

// The Language submenu starts empty and both source entries start unticked; sync_submenus fills
// them in before the menu is returned. A failure in any step returns early and leaves
// state.tray.menu as it was.
Result<std::shared_ptr<shell::Menu>> build_tray_menu(shell::AppHandle& app, AppState& state) {
  auto* f = facility(app);
  if (!f) return err("this shell has no tray");
  // Unwraps one creation or returns its error.
#define QUOR_MAKE(var, expr)                 \
  auto var##_r = (expr);                     \
  if (!var##_r) return err(var##_r.error()); \
  auto var = std::move(var##_r.value())

  QUOR_MAKE(status, f->new_item("status", "Loading model...", false));
  QUOR_MAKE(language, f->new_submenu("language", "Language", true, {}));
  QUOR_MAKE(local, f->new_check_item("source:local_model", "On this computer", true, false));
  QUOR_MAKE(cloud, f->new_check_item("source:cloud", "Cloud", true, false));
  QUOR_MAKE(transcription, f->new_submenu("transcription", "Transcription", true, {local, cloud}));
  // Each gap in the list below gets a separator item of its own.
  QUOR_MAKE(sep1, f->new_separator());
  QUOR_MAKE(sep2, f->new_separator());
  QUOR_MAKE(sep3, f->new_separator());
  QUOR_MAKE(sep4, f->new_separator());
  QUOR_MAKE(history, f->new_item("history", "History…", true));
  QUOR_MAKE(snippets, f->new_item("snippets", "Snippets…", true));
  QUOR_MAKE(dictionary, f->new_item("dictionary", "Dictionary…", true));
  QUOR_MAKE(transforms, f->new_item("transforms", "Transforms…", true));
  QUOR_MAKE(settings_item, f->new_item("settings", "Settings…", true, "CmdOrCtrl+,"));
  QUOR_MAKE(updates, f->new_item("check_updates", "Check for Updates…", true));
  QUOR_MAKE(feedback, f->new_item("feedback", "Share Feedback…", true));
  const std::string quit_label = std::string("Quit ") + kProductName;
  QUOR_MAKE(quit, f->new_item("quit", quit_label, true, "CmdOrCtrl+Q"));
  QUOR_MAKE(menu, f->new_menu({status, sep1, language, transcription, sep2, history, snippets, dictionary, transforms,
                                sep3, settings_item, updates, feedback, sep4, quit}));
#undef QUOR_MAKE

  // Filled by position in the order of the struct's members. The last two have the same type, so
  // swapping them would compile and tick the wrong source.
  auto handles = std::make_shared<TrayMenuHandles>(TrayMenuHandles{status, language, local, cloud});
  QUOR_TRY(sync_submenus(app, *handles, state));
  // Stored only after the first sync has succeeded, so later refreshes work on a complete menu.
  state.tray.menu.set(std::move(handles), "tray lock poisoned");
  return menu;
}

void refresh_tray_menu(shell::AppHandle& app) {
  // The queued closure keeps this bare address, so the app handle must outlive it.
  shell::AppHandle* handle = &app;
  try {
    app.run_on_main([handle] {
      auto state = handle->state();
      // A shared copy keeps the items alive for the whole sync, even if the stored handles are
      // replaced meanwhile.
      std::shared_ptr<TrayMenuHandles> h = state->tray.menu.get("tray lock poisoned");
      if (!h) return;
      if (auto r = sync_submenus(*handle, *h, *state); !r) spdlog::warn("failed to refresh tray menu: {}", r.error());
    });
  } catch (const std::exception& e) {
    spdlog::warn("failed to schedule tray menu refresh: {}", e.what());
  }
}

void handle_tray_menu_event(shell::AppHandle& app, const std::string& id) {
  shell::AppHandle* handle = &app;
  if (id.size() >= kLanguagePrefix.size() && id.compare(0, kLanguagePrefix.size(), kLanguagePrefix) == 0) {
    // The prefix has nine characters, so "language:fr" leaves "fr".
    std::string code = id.substr(kLanguagePrefix.size());
    // The code is captured by value because the id belongs to the caller and may be gone when the
    // thread runs.
    spawn_switch([handle, code] { switch_language(*handle, code); });
  } else if (id == "source:local_model") {
    spawn_switch([handle] { switch_source(*handle, false); });
  } else if (id == "source:cloud") {
    spawn_switch([handle] { switch_source(*handle, true); });
  } else if (id == "history" || id == "snippets" || id == "dictionary" || id == "transforms" || id == "settings" ||
             id == "feedback") {
    // For these entries the item id is also the section name, so renaming one means renaming the
    // other.
    show_section(app, id);
  } else if (id == "manage_languages") {
    show_section(app, "settings");
  } else if (id == "check_updates") {
    show_section(app, "home");
    (void)app.emit_to("main", "check-for-updates", nullptr);
  } else if (id == "quit") {
    // The overlay loops are told to stop before the exit is requested, while the state is still
    // there.
    overlay::stop_loops(*app.state());
    app.exit(0);
  }
}

// Needs consent, a language the cloud side can map and an account that allows dictation, tested in
// that order. Having no account counts as not ready. The source currently selected plays no part.
bool cloud_transcription_ready(AppState& state) {
  if (!state.dictation.cloud_audio_consent.get()) return false;
  if (!cloud_transcribe::normalized_cloud_transcribe_language(state.dictation.language.get())) return false;
  return state.account && state.account->dictation_allowed();
}

int switch_threads_alive() { return g_switches.load(); }

ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  // Name and null payload match what handle_tray_menu_event emits, so they must change together.
  b.event("check-for-updates", "null");
  return b.build();
}

}  // namespace quor::tray
