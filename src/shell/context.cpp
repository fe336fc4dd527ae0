/*
 * Assembles the application's configuration: version, windows, security policies, updater and
 * deep-link settings, grants and pages. generate_context passes the embedded pages to
 * build_application_context, which fills one ApplicationContext from the helpers here and returns
 * it by value. Two checks run on the way and throw a Panic: the version text must parse, and each
 * window label named in the grant table must belong to a configured window. linux_flag_mapping
 * stands apart from that path and only describes a WindowConfig as text, without touching a
 * window.
 */
#include "shell/context.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/util/panic.h"

#ifndef QUOR_UPDATE_ENDPOINT
#define QUOR_UPDATE_ENDPOINT "https://updates.vantor-voice.com/beta/latest.json"
#endif
#ifndef QUOR_UPDATE_PUBKEY
#define QUOR_UPDATE_PUBKEY ""
#endif

namespace quor::shell {

const char* configured_update_endpoint() { return QUOR_UPDATE_ENDPOINT; }
const char* configured_update_pubkey() { return QUOR_UPDATE_PUBKEY; }

// Splits at the first dash, then reads exactly three dot-separated numbers. "0.8.0-beta.137.1"
// gives core "0.8.0" and pre "beta.137.1", so the dots of the pre-release part are never counted.
// A dash with nothing after it is rejected.
SemVer SemVer::parse(const std::string& text) {
  SemVer v;
  std::string core = text;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    core = text.substr(0, dash);
    v.pre = text.substr(dash + 1);
    if (v.pre.empty()) throw Panic(fmt::format("invalid version {}", text));
  }
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = core.find('.', pos);
    if ((i < 2) != (end != std::string::npos)) throw Panic(fmt::format("invalid version {}", text));
    std::string digits = core.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Checked before stoi, which would otherwise accept a sign or leading blanks and ignore
    // trailing letters.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
      throw Panic(fmt::format("invalid version {}", text));
    *parts[i] = std::stoi(digits);
    // After the third number end is npos and this wraps to 0, which is harmless because the loop
    // ends there.
    pos = end + 1;
  }
  return v;
}

// The result points into windows, so it is valid only while this context lives and that vector is
// unchanged; null when no label matches.
const WindowConfig* ApplicationContext::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::vector<FlagMapping> linux_flag_mapping(const WindowConfig& w) {
  std::vector<FlagMapping> m;
  m.push_back({"decorations", w.decorations ? "gtk_window_set_decorated(TRUE)" : "gtk_window_set_decorated(FALSE)"});
  m.push_back({"resizable", fmt::format("gtk_window_set_resizable({})", w.resizable ? "TRUE" : "FALSE")});
  if (w.min_width || w.min_height) m.push_back({"min_size", "GDK_HINT_MIN_SIZE geometry hint (WM_NORMAL_HINTS)"});
  if (w.center) m.push_back({"center", "GTK_WIN_POS_CENTER"});
  // Tests whether a coordinate was given, not its value: the overlay's 0, 0 still lists a
  // position.
  if (w.x || w.y) m.push_back({"position", "gtk_window_move before the first map"});
  if (w.always_on_top) m.push_back({"always_on_top", "gtk_window_set_keep_above (_NET_WM_STATE_ABOVE)"});
  if (w.skip_taskbar)
    m.push_back({"skip_taskbar", "skip taskbar and pager hints (_NET_WM_STATE_SKIP_TASKBAR/_SKIP_PAGER)"});
  if (!w.focus) m.push_back({"focus", "gtk_window_set_focus_on_map(FALSE)"});
  if (!w.can_become_key) m.push_back({"can_become_key", "gtk_window_set_accept_focus(FALSE) (WM_HINTS input False)"});
  if (w.transparent)
    m.push_back({"transparent", "RGBA visual, app-paintable window, webview background transparent"});
  if (w.visible_on_all_workspaces) m.push_back({"visible_on_all_workspaces", "gtk_window_stick (_NET_WM_DESKTOP all)"});
  m.push_back({"closable", fmt::format("gtk_window_set_deletable({})", w.closable ? "TRUE" : "FALSE")});
  // Entries ending in false are the ones reported as not applied on this platform; the others keep
  // the default of true.
  if (w.title_bar == TitleBarStyle::Transparent)
    m.push_back({"title_bar", "transparent title bar: X11 title bars belong to the window manager", false});
  if (w.accept_first_mouse)
    m.push_back({"accept_first_mouse", "X11 delivers the first click to an inactive window anyway", false});
  m.push_back({"shadow", "drawn by the window manager or compositor, not by the application", false});
  m.push_back({"maximizable/minimizable", "window manager functions; GTK3 offers no per-window switch", false});
  m.push_back({"drag_drop_enabled", "drops reach the page; the webview never navigates to a dropped file"});
  return m;
}

namespace {

#ifndef QUOR_CRASH_REPORT_ENDPOINT
#define QUOR_CRASH_REPORT_ENDPOINT ""
#endif

// scheme://host[:port] of the build's crash-report endpoint
// (scheme://key@host[:port]/project), which the pages' client posts to.
std::string crash_report_origin() {
  std::string_view e = QUOR_CRASH_REPORT_ENDPOINT;
  auto scheme = e.find("://");
  auto at = e.find('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) return {};
  auto end = e.find('/', at);
  if (end == std::string_view::npos) return {};
  return std::string(e.substr(0, scheme + 3)) + std::string(e.substr(at + 1, end - at - 1));
}

// script-src holds only 'self' here; the digests of inline scripts are appended when
// SecurityPolicy::header is given them.
SecurityPolicy production_policy() {
  SecurityPolicy p;
  p.directives = {
      {"default-src", {"'self'"}},
      {"base-uri", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:", "blob:"}},
      {"font-src", {"'self'", "https://fonts.gstatic.com", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}},
      {"script-src", {"'self'"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
  };
  if (auto origin = crash_report_origin(); !origin.empty())
    for (auto& [name, sources] : p.directives)
      if (name == "connect-src") sources.push_back(origin);
  return p;
}

// Starts from the production policy, so a source added there, including the crash-report origin,
// applies in development too. Only script-src and connect-src are widened, for inline and
// evaluated scripts and for local servers on any port.
SecurityPolicy development_policy() {
  SecurityPolicy p = production_policy();
  for (auto& [name, sources] : p.directives) {
    if (name == "script-src") {
      sources.push_back("'unsafe-inline'");
      sources.push_back("'unsafe-eval'");
    } else if (name == "connect-src") {
      for (const char* s : {"ws://localhost:*", "ws://127.0.0.1:*", "http://localhost:*", "http://127.0.0.1:*"})
        sources.push_back(s);
    }
  }
  return p;
}

// No window sets visible, so all of them start hidden and have to be shown later. The labels are
// also the names used in the grant table.
std::vector<WindowConfig> windows() {
  std::vector<WindowConfig> out;
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Vantor Vuzoz";
  main.width = 1180;
  main.height = 760;
  main.min_width = 960;
  main.min_height = 620;
  main.center = true;
  main.title_bar = TitleBarStyle::Transparent;
  out.push_back(main);

  // Shared base of the floating windows: undecorated, kept above others and absent from the
  // taskbar. Focus and resizing keep their defaults, so each caller switches off what it does not
  // want.
  auto panel = [](std::string label, std::string url, std::string title, double w, double h) {
    WindowConfig c;
    c.label = std::move(label);
    c.url = std::move(url);
    c.title = std::move(title);
    c.width = w;
    c.height = h;
    c.decorations = false;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.accept_first_mouse = true;
    return c;
  };
  WindowConfig overlay = panel("overlay", "overlay.html", "", 150, 42);
  overlay.x = 0;
  overlay.y = 0;
  overlay.resizable = false;
  // Both flags are needed: focus covers taking focus when shown, can_become_key covers holding the
  // keyboard at all, for instance after a click.
  overlay.focus = false;
  overlay.can_become_key = false;
  out.push_back(overlay);

  WindowConfig preview = panel("transform-preview", "transform-preview.html", "", 560, 320);
  preview.resizable = false;
  preview.focus = false;
  preview.can_become_key = false;
  out.push_back(preview);

  // Unlike the two panels above, this one stays resizable and may take keyboard focus.
  WindowConfig reply = panel("agent-reply", "agent-reply.html", "Agent Reply", 560, 560);
  out.push_back(reply);

  WindowConfig onboarding;
  onboarding.label = "onboarding";
  onboarding.url = "onboarding.html";
  onboarding.title = "Welcome to Vantor Vuzoz";
  onboarding.width = 480;
  onboarding.height = 640;
  onboarding.center = true;
  onboarding.resizable = false;
  onboarding.decorations = false;
  onboarding.accept_first_mouse = true;
  out.push_back(onboarding);
  return out;
}

}  // namespace

ApplicationContext build_application_context(std::shared_ptr<const PageAssets> pages) {
  ApplicationContext c;
  c.package_version = SemVer::parse(c.version);
#ifdef QUOR_DEV_PAGES
  // Pages from the development server (vite on port 1420) under the
  // development policy.
  c.development = true;
#endif
  // Must precede the grant check below, which looks labels up in this list.
  c.windows = windows();
  // Both policies are always built; active_policy picks one by the development flag.
  c.csp = production_policy();
  c.dev_csp = development_policy();
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater.endpoints = {configured_update_endpoint()};
  c.updater.pubkey = configured_update_pubkey();
  c.plugin_settings["deep-link"] = json::Json{{"desktop", {{"schemes", c.deep_link_schemes}}}};
  // Repeats the values of c.updater in the JSON form the plugin reads, so it has to follow the two
  // assignments above.
  c.plugin_settings["updater"] = json::Json{{"endpoints", c.updater.endpoints}, {"pubkey", c.updater.pubkey}};
  auto grants = std::make_shared<GrantTable>(build_grant_table());
  // A label without a window stops start-up here rather than leaving a grant that could never
  // match. Renaming a window therefore means changing build_grant_table as well.
  for (const auto& [key, list] : grants->entries)
    for (const auto& g : list)
      for (const auto& w : g.windows)
        if (!c.window(w)) throw Panic(fmt::format("grant for unknown window label {}", w));
  c.grants = std::move(grants);
  c.pages = std::move(pages);
  return c;
}

ApplicationContext generate_context() { return build_application_context(embedded_pages()); }

}  // namespace quor::shell
