#pragma once
// ApplicationContext: the build-time configuration handed to the shell
// (identity, windows, security policy, grants, pages, deep-link and updater
// settings). Built once on the context thread, read-only afterwards.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "shell/assets.h"
#include "shell/grants.h"

namespace quor::shell {

enum class TitleBarStyle { Visible, Transparent };

struct WindowConfig {
  std::string label;
  std::string url;    // page path inside the embedded assets
  std::string title;  // empty: the shell's default title (the product name)
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool visible = false;
  bool resizable = true;
  bool focus = true;               // takes focus when shown
  bool can_become_key = true;      // may hold keyboard focus at all
  bool decorations = true;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool transparent = true;
  bool shadow = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible_on_all_workspaces = false;
  bool drag_drop_enabled = true;
};

// How one window flag is expressed on this platform. Flags that mean nothing
// here stay in the configuration and are listed with applied=false, so the
// difference to the other platform is visible rather than silently lost.
struct FlagMapping {
  std::string flag;
  std::string meaning;  // the GTK/X11 expression, or why there is none
  bool applied = true;
};
std::vector<FlagMapping> linux_flag_mapping(const WindowConfig& w);

struct SecurityPolicy {
  // Directive name → sources, in header order.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  // "default-src 'self'; base-uri 'self'; ..." with extra script sources
  // appended to "script-src".
  std::string header(const std::vector<std::string>& extra_script_src = {}) const;
};

struct DevServer {
  std::string url = "http://127.0.0.1:1420/";
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line signer key text
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
  static SemVer parse(const std::string& text);  // Panic on an invalid version
};

struct ApplicationContext {
  std::string product_name = "Vantor Vuzoz Beta";
  std::string executable_name = "Vantor Vuzoz Beta";
  std::string identifier = "com.vantor-voice.beta";
  std::string version = "0.8.0-beta.137.1";
  SemVer package_version;
  std::string short_name = "quor";
  std::vector<WindowConfig> windows;
  SecurityPolicy csp;
  SecurityPolicy dev_csp;
  bool development = false;  // pages from the development server, development policy
  DevServer dev_server;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> deep_link_schemes{"vantor-beta"};
  UpdaterConfig updater;
  // One JSON object per plugin ("deep-link", "updater"), as each plugin reads it.
  std::map<std::string, json::Json> plugin_settings;
  std::shared_ptr<const GrantTable> grants;
  std::shared_ptr<const PageAssets> pages;

  const WindowConfig* window(const std::string& label) const;
  // The policy a served page gets: production or development.
  const SecurityPolicy& active_policy() const { return development ? dev_csp : csp; }
};

// The build settings behind the configuration; the update host and signer key
// are given to the build (QUOR_UPDATE_ENDPOINT / QUOR_UPDATE_PUBKEY).
const char* configured_update_endpoint();
const char* configured_update_pubkey();

// Builds the generated configuration around the given pages.
ApplicationContext build_application_context(std::shared_ptr<const PageAssets> pages);
// The same around the pages embedded in this executable.
ApplicationContext generate_context();

}  // namespace quor::shell
