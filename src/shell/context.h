#pragma once
// ApplicationContext: the build-time configuration handed to the shell
// (identity, windows, security policy, deep-link and updater settings).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // page path inside the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool shadow = true;
  bool visible_on_all_workspaces = false;
};

struct ApplicationContext {
  std::string product_name = "Vantor Vuzoz Beta";
  std::string identifier = "com.vantor-voice.beta";
  std::string version = "0.8.0-beta.137.1";
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> deep_link_schemes{"vantor-beta"};
};

}  // namespace quor::shell

namespace quor::shell {
// Builds the generated configuration (windows, policy, grants, assets).
ApplicationContext generate_context();
}  // namespace quor::shell
