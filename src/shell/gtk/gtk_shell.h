#pragma once
// The GTK3 + WebKitGTK backend of the shell. Only this header's users that
// want the concrete shell (the default-shell factory, desktop tests) include
// it; it names no toolkit type.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quor::shell::gtk {

struct GtkShellOptions {
  // Command line handed to GApplication (the deep-link URLs of a launch).
  std::vector<std::string> argv;
  // Whether the five views share one web process (related views). Off only
  // for the benchmark's reference measurement.
  bool related_views = true;
  // Test hook: called on the main thread right after the setup hook ran.
  std::function<void(AppHandle&)> after_setup;
};

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options = {});

// The process's own command line, read from /proc/self/cmdline.
std::vector<std::string> process_argv();

// Test hooks of a running GTK shell, called on the main thread.
// Loads a page into one window's view bypassing the application origin
// (the foreign page of the bridge tests); false when no such window.
bool load_foreign_html(AppHandle& app, const std::string& label, const std::string& html);
// Runs a script in a window's page and hands its JSON result (or the error
// text, ok=false) to done on the main thread.
void evaluate_in(AppHandle& app, const std::string& label, const std::string& script,
                 std::function<void(bool ok, std::string json)> done);

}  // namespace quor::shell::gtk
