#pragma once
// Native file dialogs as the core asks for them. A caller on a worker thread
// blocks until the user answers; the shell runs the dialog on the main thread.
#include <optional>
#include <string>
#include <vector>

namespace quor::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogRequest {
  std::string parent_label;  // window to parent the dialog to; empty for none
  std::vector<FileFilter> filters;
  std::string file_name;     // proposed name (save dialogs)
  std::optional<std::string> title;
};

// What a dialog answered when the user did not cancel: a local path, or a URL
// for selections that arrive in that form.
struct DialogSelection {
  std::optional<std::string> path;
  std::optional<std::string> url;
};

}  // namespace quor::shell
