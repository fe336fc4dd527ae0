#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/process/process.h"
#include "shell/gtk/layer_panels.h"
#include "shell/gtk/level_meter.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/window_ops.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/page_server.h"
#include "shell/shell_core.h"
#include "core/util/atomic_file.h"
#include "core/util/panic.h"
#include "core/util/paths.h"


namespace quor::shell::gtk {

namespace {

// Hands the events (a JSON array) to the page's client module; one failing
// event must not keep the later ones from the page.
constexpr const char* kDeliverEvents =
    "const q = window.__QUOR_IPC__;"
    "if (q) for (const e of JSON.parse(events)) { try { q.event(e); } catch (x) { console.error(x); } }";

// How often the web process measures its own footprint (see startup()).
constexpr double kFootprintPollSeconds = 300;

struct MainJob {
  std::function<void()> fn;
};

gboolean run_main_job(gpointer data) {
  auto* job = static_cast<MainJob*>(data);
  run_loop_job("main", job->fn);
  return G_SOURCE_REMOVE;
}

void free_main_job(gpointer data) { delete static_cast<MainJob*>(data); }

void open_in_browser(const std::string& url) {
  if (auto r = process::open_url(url); !r) spdlog::warn("[shell] could not open an external link: {}", r.error());
}

bool is_web_url(std::string_view uri) { return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0; }

void reveal_view(Window& w) {
  if (w.view_revealed) return;
  w.view_revealed = true;
  gtk_widget_show(GTK_WIDGET(w.view));
  // A window shown meanwhile gave its focus to nothing: the keys go to the
  // page, as they would had the view been there when it was shown.
  if (!gtk_window_get_focus(w.window)) gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

}  // namespace

class GtkShell;

class GtkShell final : public Shell, public Backend, public DeepLinkFacility {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override {
    // Menu handles in the application state may outlive the shell: the
    // tray is left to the end of the process rather than freed under them.
    (void)tray_.release();
    core_.reset();
    if (app_) g_object_unref(app_);
  }

  // Without a display the start-up reports it later, as it always has.
  void open_display() override { (void)gtk_init_check(nullptr, nullptr); }

  Result<void> build(ShellConfig config, ApplicationContext context) override {
    if (!config.invoke_handler) return err("no invoke handler configured");
    server_ = std::make_unique<PageServer>(context.pages, &context.active_policy());
    core_ = std::make_unique<ShellCore>(std::move(config), std::move(context), *this);
    return ok();
  }

  int run(std::function<void(AppHandle&, const RunEvent&)> on_run_event) override;

  // ---- Backend ----
  void post_to_main(std::function<void()> job) override {
    // Always queued, never run inline: g_main_context_invoke would run the job
    // on the calling thread whenever it can acquire the idle default context.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_main_job, new MainJob{std::move(job)}, free_main_job);
  }
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())), run_main_job,
                       new MainJob{std::move(job)}, free_main_job);
  }
  void deliver_events(const std::string& label, const std::vector<std::string>& messages) override {
    Window* w = find(label);
    if (!w || messages.empty()) return;
    std::string list = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i) list += ',';
      list += messages[i];
    }
    list += ']';
    // The events go as data to one unchanging function. A script with the
    // events written into it is a new program each time, parsed and
    // compiled by the engine and left as garbage: about half of what the web
    // process grew from the tenth to the hundredth dictation.
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "events", g_variant_new_string(list.c_str()));
    GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(w->view, kDeliverEvents, -1, packed, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(packed);
  }
  Result<json::Json> window_op(std::string_view label, std::string_view op, const json::Json& args) override;
  Result<std::optional<DialogSelection>> save_file_dialog(const FileDialogRequest& r) override {
    return file_dialog(r, GTK_FILE_CHOOSER_ACTION_SAVE);
  }
  Result<std::optional<DialogSelection>> open_file_dialog(const FileDialogRequest& r) override {
    return file_dialog(r, GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  Result<bool> message_dialog(const MessageDialogOptions& o) override;
  Result<void> set_level_meter(std::string_view label, std::optional<LevelMeter> meter) override {
    Window* w = find(label);
    if (!w) return errf("window {} not found", label);
    return set_window_meter(*w, std::move(meter));
  }
  void request_exit(int code) override;
  bool serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // One pass of the loop's pending work; a short nap when there is none.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void request_restart() override {
    restart_ = true;
    request_exit(0);
  }
  DeepLinkFacility* deep_links() override { return this; }
  TrayFacility* tray() override { return tray_.get(); }
  Result<std::filesystem::path> downloads_dir() override {
    // The folder the user's desktop names for downloads; where none is
    // named, the one browsers use then.
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::filesystem::path(dir);
    auto home = paths::home_dir();
    if (!home) return err("no home folder to keep downloads in");
    return *home / "Downloads";
  }

  // ---- DeepLinkFacility ----
  Result<std::optional<std::vector<std::string>>> get_current() override { return launch_urls_; }
  void on_new_url(std::function<void(const json::Json&)> listener) override {
    url_listeners_.push_back(std::move(listener));
  }

  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  ShellCore& core() { return *core_; }
  JSCContext* reply_context() {
    if (!reply_context_) reply_context_ = jsc_context_new();
    return reply_context_;
  }
  void window_event(Window& w, WindowEventKind kind) {
    // The page's own moved notification, in physical pixels as the window
    // interface of the pages reports positions; only a page that listens gets it.
    if (kind == WindowEventKind::Moved) {
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      (void)core_->emit_to(w.label, kWindowMovedEvent, json::Json{{"x", w.last_x * scale}, {"y", w.last_y * scale}});
    }
    if (core_->config().window_event_hook) {
      WindowEvent ev{w.label, kind};
      run_loop_job("main", [&] { core_->config().window_event_hook(*core_, ev); });
    }
  }

 private:
  static void on_startup(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }
  static void on_activate(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->activated(); }
  static void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer self) {
    std::vector<std::string> urls;
    for (gint i = 0; i < n; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      urls.emplace_back(uri);
      g_free(uri);
    }
    static_cast<GtkShell*>(self)->opened(std::move(urls));
  }
  static gboolean on_signal(gpointer self) {
    spdlog::info("[shell] termination signal; exiting");
    static_cast<GtkShell*>(self)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  void startup();
  // Nothing of ours may be reached by a late signal once run() has returned:
  // handlers go, the windows and their views are destroyed while we exist.
  void teardown() {
    // The tray icon stays until the process ends; only calls that would need
    // the loop are refused from now on.
    if (tray_) tray_->close();
    for (guint id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
    if (release_timer_) g_source_remove(release_timer_);
    release_timer_ = 0;
    for (auto& [label, w] : windows_) {
      g_signal_handlers_disconnect_by_data(w->ucm, w.get());
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(GTK_WIDGET(w->window));
      g_object_unref(w->ucm);
    }
    windows_.clear();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
  void activated();
  void opened(std::vector<std::string> urls);
  void ready();
  void create_window(const WindowConfig& c, WebKitWebView* related);
  // The first window's page loads alone: the pages share one web process,
  // and the others' scripts would otherwise run in it while the window the
  // user sees first is still building its page. They follow a second after
  // that page has loaded (or failed to), at the latest a few seconds after
  // start, and at once for a window that is shown before.
  void release_pages_in(guint ms) {
    if (pages_released_) return;
    if (release_timer_) g_source_remove(release_timer_);
    release_timer_ = g_timeout_add(ms, +[](gpointer self) -> gboolean {
      auto* shell = static_cast<GtkShell*>(self);
      shell->release_timer_ = 0;
      shell->release_pages();
      return G_SOURCE_REMOVE;
    }, this);
  }
  void page_loaded(const Window& w) {
    if (w.label == first_label_) release_pages_in(kDeferredPagesDelayMs);
  }
  void release_pages() {
    if (pages_released_) return;
    pages_released_ = true;
    if (release_timer_) g_source_remove(release_timer_);
    release_timer_ = 0;
    for (auto& [label, w] : windows_) load_deferred(*w);
  }
  static void load_deferred(Window& w) {
    if (w.deferred_uri.empty()) return;
    const std::string uri = std::move(w.deferred_uri);
    w.deferred_uri.clear();
    webkit_web_view_load_uri(w.view, uri.c_str());
  }
  void deliver(RunEventKind kind) {
    if (!on_run_event_) return;
    RunEvent ev{kind};
    run_loop_job("main", [&] { on_run_event_(*core_, ev); });
  }
  Result<std::optional<DialogSelection>> file_dialog(const FileDialogRequest& r, GtkFileChooserAction action);

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer w);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer w);

  GtkShellOptions options_;
  std::unique_ptr<ShellCore> core_;
  std::unique_ptr<PageServer> server_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  JSCContext* reply_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  static constexpr guint kDeferredPagesDelayMs = 1000;
  static constexpr guint kDeferredPagesLimitMs = 5000;
  std::string first_label_;
  bool pages_released_ = false;
  guint release_timer_ = 0;
  std::function<void(AppHandle&, const RunEvent&)> on_run_event_;
  std::optional<std::vector<std::string>> launch_urls_;
  std::vector<std::function<void(const json::Json&)>> url_listeners_;
  bool started_ = false;
  bool ready_ = false;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
  bool pending_activate_ = false;
  std::vector<guint> signal_sources_;
  std::unique_ptr<IndicatorTray> tray_;

  friend bool gtk::load_foreign_html(AppHandle&, const std::string&, const std::string&);
  friend void gtk::evaluate_in(AppHandle&, const std::string&, const std::string&,
                               std::function<void(bool, std::string)>);
};

namespace {
GtkShell* g_shell = nullptr;  // the one running shell (test hooks reach it through here)
}

int GtkShell::run(std::function<void(AppHandle&, const RunEvent&)> on_run_event) {
  on_run_event_ = std::move(on_run_event);
  g_shell = this;
  const auto& ctx = core_->context();
  // The name desktops show for the program (the window class stays the executable's).
  g_set_application_name(ctx.product_name.c_str());
  app_ = gtk_application_new(ctx.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    fatal_exit(fmt::format("error while building Vantor Vuzoz: {}", why));
  }
  if (!g_application_get_is_remote(G_APPLICATION(app_)) && !g_application_get_dbus_connection(G_APPLICATION(app_)))
    spdlog::warn("[shell] no session bus: a second launch will not reach this instance");

  std::vector<std::string> all = options_.argv.empty() ? process_argv() : options_.argv;
  // The restart runs what is installed under the executable's name now: an
  // update replaces that file, and /proc/self/exe would still be the old one.
  std::error_code exe_ec;
  const std::string installed_exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec).string();
  // GApplication sees only the program and the URLs: options of our own
  // would otherwise be refused as unknown by its option parser. A restart
  // runs the rest without them: the links were handled by this process.
  auto is_link = [](const std::string& a) { return !a.empty() && a[0] != '-' && a.find(':') != std::string::npos; };
  std::vector<std::string> args{all.front()};
  std::vector<std::string> again_args{all.front()};
  for (std::size_t i = 1; i < all.size(); ++i) (is_link(all[i]) ? args : again_args).push_back(all[i]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A second instance only forwards its URLs (or an activation) to the
  // primary and returns here without running startup.
  int code = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data());
  if (started_) {
    // Pool tasks may still wait for a main-thread answer: keep serving the
    // main context until the last of them has ended.
    std::atomic<bool> drained{false};
    std::thread drain([&] {
      core_->shutdown_pool();
      drained = true;
      g_main_context_wakeup(nullptr);
    });
    while (!drained) g_main_context_iteration(nullptr, TRUE);
    drain.join();
    teardown();
    code = exit_code_;
  }
  g_shell = nullptr;
  if (restart_) {
    spdlog::info("[shell] restarting");
    std::vector<char*> again;
    for (auto& a : again_args) again.push_back(a.data());
    again.push_back(nullptr);
    execv(installed_exe.empty() ? "/proc/self/exe" : installed_exe.c_str(), again.data());
    spdlog::error("[shell] restart failed: {}", std::strerror(errno));
  }
  return code;
}

void GtkShell::startup() {
  started_ = true;
  core_->bind_main_thread();
  if (auto& primary = core_->config().primary_instance) {
    auto hook = std::move(primary);
    primary = nullptr;
    hook();
  }
  g_application_hold(G_APPLICATION(app_));
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, on_signal, this));

  // The pages' own storage (local storage of the main page) lives in the
  // application's folders, not in folders named after the program.
  std::string data = (paths::data_dir() / "webkit").string();
  std::string cache = (paths::cache_root() / std::string(core_->context().identifier) / "webkit").string();
  // The engine would make the folders it misses with the process's umask:
  // they are made private first, with the pages' storage in them.
  for (const auto& dir : {data, cache})
    if (auto made = fs::make_private_directory(dir); !made) spdlog::warn("[shell] {}", made.error());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  // The web process measures its own footprint on a timer by reading the
  // whole of /proc/self/smaps (some 1,800 mappings once the GL libraries are
  // in): every 30 s by default, which alone kept the process at about
  // 0.2 % of a core while nobody touched anything. Its thresholds lie far
  // above what our few local pages use, and the system's memory pressure
  // still reaches it at once from this process's own monitor, so a rarer
  // measurement loses nothing.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kFootprintPollSeconds);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Our pages come from the embedded assets and never navigate back or
  // forward: a browser's memory and page caches would only keep what they
  // once decoded for the life of the web process.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), serve_scheme, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAppScheme).c_str());

  IndicatorTrayPorts tray_ports;
  tray_ports.post_to_main = [this](std::function<void()> job) { post_to_main(std::move(job)); };
  tray_ports.on_main_thread = [this] { return core_->on_main_thread(); };
  tray_ports.icon_dir = std::string(g_get_user_runtime_dir()) + "/" + std::string(core_->context().identifier) + "/tray";
  tray_ = make_indicator_tray(std::move(tray_ports));

  WebKitWebView* first = nullptr;
  for (const auto& c : core_->context().windows) {
    create_window(c, first);
    if (!first && options_.related_views) first = windows_[c.label]->view;
  }
  // Ready after GApplication has delivered the launch's open/activate, so the
  // launch URLs are known when the setup hook reads them.
  post_to_main([this] { ready(); });
}

void GtkShell::ready() {
  if (ready_ || exiting_) return;
  ready_ = true;
  if (auto& setup = core_->config().setup) {
    auto hook = std::move(setup);
    setup = nullptr;
    Result<void> r = err("setup hook panicked");
    // Unlike the loop's other jobs, a failed setup ends the process.
    run_thread_entry("main", [&] { r = hook(*core_); });
    if (!r) fatal_exit(r.error());
  }
  deliver(RunEventKind::Ready);
  if (options_.after_setup) options_.after_setup(*core_);
}

void GtkShell::activated() {
  // The first activation is the launch itself; later ones come from a second
  // start of the program.
  if (!pending_activate_) {
    pending_activate_ = true;
    return;
  }
  if (ready_) deliver(RunEventKind::Reopen);
}

void GtkShell::opened(std::vector<std::string> urls) {
  if (!ready_) {
    pending_activate_ = true;
    if (!launch_urls_) launch_urls_.emplace();
    launch_urls_->insert(launch_urls_->end(), urls.begin(), urls.end());
    return;
  }
  // The links themselves may carry sign-in codes: only their number is logged.
  spdlog::debug("[shell] {} link(s) reached this instance", urls.size());
  json::Json payload = urls;
  for (auto& l : url_listeners_) run_loop_job("deep-link", [&] { l(payload); });
}

void GtkShell::create_window(const WindowConfig& c, WebKitWebView* related) {
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = c.label;
  w->config = c;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = w->window;
  gtk_application_add_window(app_, win);
  gtk_window_set_title(win, c.title.empty() ? core_->context().product_name.c_str() : c.title.c_str());
  gtk_window_set_role(win, c.label.c_str());
  gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
  gtk_window_set_resizable(win, c.resizable);
  if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(win), static_cast<int>(c.width), static_cast<int>(c.height));
  if (c.min_width || c.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(c.min_width.value_or(0));
    g.min_height = static_cast<int>(c.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (c.x || c.y) gtk_window_move(win, static_cast<int>(c.x.value_or(0)), static_cast<int>(c.y.value_or(0)));
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_accept_focus(win, c.can_become_key);
  if (c.visible_on_all_workspaces) gtk_window_stick(win);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }

  // Each view has its own content manager, so a message names its window by
  // the manager it arrives on, never by anything the page says.
  w->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "ipc", nullptr);
  g_signal_connect(w->ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), w.get());
  // The small floating panels (the overlay redraws its level meter every
  // frame) cost far less painted in place than through the GL compositor,
  // which on a machine without a GPU renders every frame in software. Each
  // view gets its own settings object: a related view would otherwise share
  // its first view's.
  WebKitSettings* settings = webkit_settings_new();
  if (c.always_on_top)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (related) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           w->ucm, "settings", settings, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->ucm, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     if (e == WEBKIT_LOAD_STARTED) win->shell->core().page_reset(win->label);
                     if (e == WEBKIT_LOAD_FINISHED) {
                       reveal_view(*win);
                       win->shell->page_loaded(*win);
                     }
                   }),
                   w.get());
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer p) {
                     auto* win = static_cast<Window*>(p);
                     spdlog::warn("[shell] the web process of window {} ended; reloading its page", win->label);
                     reveal_view(*win);
                     if (win->label == win->shell->first_label_) win->shell->release_pages();
                     webkit_web_view_reload(v);
                   }),
                   w.get());
  // The view fills the window; native targets (the app-drag source) are laid over it.
  w->stack = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(w->stack), GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(win), w->stack);
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_show(w->stack);

  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     win->shell->window_event(*win, WindowEventKind::CloseRequested);
                     // Windows are created once and reused: closing one hides it.
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(win, "show", G_CALLBACK(+[](GtkWidget*, gpointer p) { GtkShell::load_deferred(*static_cast<Window*>(p)); }),
                   w.get());
  watch_first_map(win);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     win->shell->window_event(*win, WindowEventKind::Focused);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     win->shell->window_event(*win, WindowEventKind::Unfocused);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     auto* win = static_cast<Window*>(p);
                     if (e->x != win->last_x || e->y != win->last_y) {
                       bool first = win->last_x < 0;
                       win->last_x = e->x;
                       win->last_y = e->y;
                       if (!first) win->shell->window_event(*win, WindowEventKind::Moved);
                     }
                     if (e->width != win->last_w || e->height != win->last_h) {
                       bool first = win->last_w < 0;
                       win->last_w = e->width;
                       win->last_h = e->height;
                       if (!first) win->shell->window_event(*win, WindowEventKind::Resized);
                     }
                     return FALSE;
                   }),
                   w.get());
  // The floating panels become layer surfaces where the compositor offers
  // them: only a surface of that kind can be placed by a Wayland client, and
  // it must be one before it is realised.
  if (c.always_on_top && layer_shell_available()) make_layer_panel(win, c.label.c_str(), c.can_become_key);
  // Realised but not mapped: the X window exists (and can be inspected)
  // while the window stays hidden. Realising also gives the view its size,
  // the one its page is created with.
  gtk_widget_realize(GTK_WIDGET(win));
  // A view drawn before its web process has painted holds the main loop for
  // up to half a second waiting for that first frame, and at start-up that
  // web process is itself waiting on the main loop to finish launching. So
  // the view stays unmapped until its first page has loaded; it keeps its
  // allocation meanwhile, and the page lays out at the window's size.
  gtk_widget_hide(GTK_WIDGET(w->view));

  const auto& ctx = core_->context();
  std::string uri = ctx.development ? ctx.dev_server.url + c.url : std::string(kAppOrigin) + "/" + c.url;
  if (first_label_.empty()) {
    first_label_ = c.label;
    release_pages_in(kDeferredPagesLimitMs);
  }
  if (c.label == first_label_ || pages_released_)
    webkit_web_view_load_uri(w->view, uri.c_str());
  else
    w->deferred_uri = uri;
  core_->add_window(c.label);
  windows_[c.label] = std::move(w);
}

void GtkShell::serve_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_origin(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The path without query or fragment, still percent-encoded.
  std::string path = uri.substr(kAppOrigin.size());
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  auto r = shell->server_->serve(path);
  if (!r) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(r->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, r->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer p) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  auto* win = static_cast<Window*>(p);
  const auto& ctx = win->shell->core_->context();
  bool ours = is_app_origin(uri) || (ctx.development && uri.rfind(ctx.dev_server.url, 0) == 0);
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  auto nav_type = webkit_navigation_action_get_navigation_type(action);
  bool user_link = nav_type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (is_web_url(uri) && user_link) {
    open_in_browser(uri);
  } else {
    // Dropped files, other schemes, scripted navigation away from the app.
    spdlog::info("[shell] refused a navigation of window {} outside the application origin", win->label);
  }
  return TRUE;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
  auto* win = static_cast<Window*>(p);
  char* text = jsc_value_to_json(value, 0);
  json::Json msg = text ? json::parse_message(text) : json::Json();
  g_free(text);
  const char* uri = webkit_web_view_get_uri(win->view);
  // An answer given while the signal runs is built in the message's own
  // context, the one WebKit sends it from. A later answer cannot use that
  // context (it does not outlive the signal) and is built in one of ours.
  JSCContext* ctx = win->shell->reply_context();
  webkit_script_message_reply_ref(reply);
  struct Held {
    Held(JSCContext* c, JSCContext* m, WebKitScriptMessageReply* r) : ctx(c), message_ctx(m), reply(r) {}
    Held(const Held&) = delete;
    ~Held() { webkit_script_message_reply_unref(reply); }
    JSCContext* ctx;
    JSCContext* message_ctx;
    WebKitScriptMessageReply* reply;
    std::atomic<bool> in_signal{true};
  };
  auto held = std::make_shared<Held>(ctx, jsc_value_get_context(value), reply);
  win->shell->core().dispatch(win->label, uri ? uri : "", msg, [held](bool ok, json::OrderedJson v) {
    json::OrderedJson wrapped = json::OrderedJson::object();
    wrapped["ok"] = ok;
    wrapped[ok ? "value" : "error"] = std::move(v);
    std::string s = json::dump_compact(wrapped);
    JSCContext* c = held->in_signal.load() && held->message_ctx ? held->message_ctx : held->ctx;
    JSCValue* out = jsc_value_new_from_json(c, s.c_str());
    webkit_script_message_reply_return_value(held->reply, out);
    g_object_unref(out);
  });
  held->in_signal.store(false);
  return TRUE;
}

void GtkShell::request_exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  spdlog::info("[shell] exit requested; shutting down");
  // From here the loop runs only the exit handlers: a thread waiting on it
  // for a tray change would wait for ever (and may hold what they need).
  if (tray_) tray_->close();
  deliver(RunEventKind::ExitRequested);
  deliver(RunEventKind::Exit);
  for (auto& [label, w] : windows_) gtk_widget_hide(GTK_WIDGET(w->window));
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

Result<json::Json> GtkShell::window_op(std::string_view label, std::string_view op, const json::Json& args) {
  Window* w = find(label);
  if (!w) return errf("window {} not found", label);
  if (auto r = window_layer_op(*core_, *w, op, args)) return std::move(*r);
  GtkWindow* win = w->window;
  auto num = [&](const char* k) { return args.contains(k) && args[k].is_number() ? args[k].get<double>() : 0.0; };
  if (op == "show") {
    gtk_widget_show(GTK_WIDGET(win));
    return json::Json();
  }
  if (op == "hide") {
    gtk_widget_hide(GTK_WIDGET(win));
    return json::Json();
  }
  if (op == "show_inactive") {
    // Mapped and raised without the window manager handing it the keyboard.
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show(GTK_WIDGET(win));
    gtk_window_set_focus_on_map(win, TRUE);
    return json::Json();
  }
  if (op == "unminimize") {
    gtk_window_deiconify(win);
    return json::Json();
  }
  if (op == "close") {
    window_event(*w, WindowEventKind::CloseRequested);
    gtk_widget_hide(GTK_WIDGET(win));
    return json::Json();
  }
  if (op == "set_focus") {
    gtk_window_present(win);
    return json::Json();
  }
  if (op == "set_size") {
    int width = static_cast<int>(num("width")), height = static_cast<int>(num("height"));
    if (width <= 0 || height <= 0) return err("set_size needs a positive width and height");
    if (!w->config.resizable) gtk_widget_set_size_request(GTK_WIDGET(win), width, height);
    gtk_window_resize(win, width, height);
    return json::Json();
  }
  if (op == "set_position") {
    const int x = static_cast<int>(num("x")), y = static_cast<int>(num("y"));
    if (is_layer_panel(win)) {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      place_layer_panel(win, x, y, width, height);
      return json::Json();
    }
    gtk_window_move(win, x, y);
    // A hidden window maps where its X window is. GTK moves that only when
    // the place differs from the one it asked for last, so a window moved
    // by the user (or the window manager) since would come up there.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    if (gw && !gtk_widget_get_mapped(GTK_WIDGET(win))) gdk_window_move(gw, x, y);
    return json::Json();
  }
  if (op == "set_title") {
    gtk_window_set_title(win, args.value("title", std::string()).c_str());
    return json::Json();
  }
  if (op == "set_always_on_top") {
    gtk_window_set_keep_above(win, args.value("value", false));
    return json::Json();
  }
  if (op == "set_visible_on_all_workspaces") {
    if (args.value("value", false))
      gtk_window_stick(win);
    else
      gtk_window_unstick(win);
    return json::Json();
  }
  if (op == "set_effects") {
    // Background materials have no X11 counterpart; the window stays as it is.
    return json::Json();
  }
  if (op == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    return json::Json();
  }
  if (op == "is_visible") return json::Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
  if (op == "is_focused") return json::Json(static_cast<bool>(gtk_window_is_active(win)));
  if (op == "is_decorated") return json::Json(static_cast<bool>(gtk_window_get_decorated(win)));
  if (op == "is_resizable") return json::Json(static_cast<bool>(gtk_window_get_resizable(win)));
  if (op == "is_always_on_top") return json::Json(w->config.always_on_top);
  if (op == "title") return json::Json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
  if (op == "scale_factor") return json::Json(gtk_widget_get_scale_factor(GTK_WIDGET(win)));
  if (op == "inner_size" || op == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return json::Json{{"width", width}, {"height", height}};
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return json::Json{{"x", x}, {"y", y}};
  }
  if (op == "get_all_windows") return json::Json(core_->windows());
  if (auto r = desktop_window_op(win, w->view, op, args)) return std::move(*r);
  return errf("operation window|{} is not available in this shell", op);
}

Result<std::optional<DialogSelection>> GtkShell::file_dialog(const FileDialogRequest& r, GtkFileChooserAction action) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  Window* parent = r.parent_label.empty() ? nullptr : find(r.parent_label);
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(r.title ? r.title->c_str() : (save ? "Save" : "Open"),
                                                          parent ? parent->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.file_name.empty()) gtk_file_chooser_set_current_name(chooser, r.file_name.c_str());
  }
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // "*" is every file, also one without an extension.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  gint res = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
  std::optional<DialogSelection> out;
  if (res == GTK_RESPONSE_ACCEPT) {
    DialogSelection sel;
    if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
      sel.path = path;
      g_free(path);
    } else if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
      sel.url = uri;
      g_free(uri);
    }
    out = std::move(sel);
  }
  g_object_unref(dlg);
  return out;
}

Result<bool> GtkShell::message_dialog(const MessageDialogOptions& o) {
  GtkMessageType type = o.kind == "error" ? GTK_MESSAGE_ERROR : o.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkButtonsType buttons = o.buttons == "ok-cancel" ? GTK_BUTTONS_OK_CANCEL
                           : o.buttons == "yes-no"  ? GTK_BUTTONS_YES_NO
                                                    : GTK_BUTTONS_OK;
  Window* main = find("main");
  GtkWidget* dlg = gtk_message_dialog_new(main ? main->window : nullptr, GTK_DIALOG_MODAL, type, buttons, "%s",
                                          o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), o.title.c_str());
  gint res = gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  return res == GTK_RESPONSE_OK || res == GTK_RESPONSE_YES;
}

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) {
  // The pages' script engine frees young objects often and old ones only
  // when its heap has grown: the overlay's elements of one dictation outlive
  // a young collection, and what they hold natively (layers, decoded images)
  // is not counted in that heap, so it piled up by tens of megabytes over a
  // hundred dictations. Collecting everything at each collection frees it at
  // the next one; the heap is small, so each collection stays short. The web
  // processes inherit the settings; made here, before any thread of ours
  // reads the environment, and never over the user's own choice.
  ::setenv("JSC_useGenerationalGC", "false", 0);
  // And it lets a heap as small as ours (some 11 MB alive) double before
  // it collects. Collecting once the heap has grown by a quarter keeps the
  // garbage that holds native memory to about one dictation's, at a
  // collection of some 15 ms about once a dictation.
  ::setenv("JSC_smallHeapGrowthFactor", "1.25", 0);
  // Each of our threads that allocates gets a malloc arena of its own, up to
  // eight a core, and an arena keeps much of what was freed in it: over a
  // hundred dictations the application process grew by 2 to 3 MB of such
  // memory, by about 1 MB with two arenas. Few of our threads allocate
  // often, so they seldom wait for one. The user's own setting stands.
  if (!std::getenv("MALLOC_ARENA_MAX") && !std::getenv("GLIBC_TUNABLES")) ::mallopt(M_ARENA_MAX, 2);
  return std::make_unique<GtkShell>(std::move(options));
}

std::vector<std::string> process_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (out.empty()) out.push_back("vantor-vuzoz");
  return out;
}

bool load_foreign_html(AppHandle&, const std::string& label, const std::string& html) {
  if (!g_shell) return false;
  Window* w = g_shell->find(label);
  if (!w) return false;
  w->deferred_uri.clear();
  webkit_web_view_load_html(w->view, html.c_str(), nullptr);
  return true;
}

void evaluate_in(AppHandle&, const std::string& label, const std::string& script,
                 std::function<void(bool, std::string)> done) {
  Window* w = g_shell ? g_shell->find(label) : nullptr;
  if (!w) return done(false, "no such window");
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> fn(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (!v) {
          std::string why = e ? e->message : "script failed";
          g_clear_error(&e);
          return (*fn)(false, why);
        }
        char* text = jsc_value_to_json(v, 0);
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(v);
        (*fn)(true, out);
      },
      cb);
}

}  // namespace quor::shell::gtk
