#pragma once
// Helpers shared by the commands that save or open files through dialogs.
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "shell/dialog.h"

namespace quor::file_dialog {

// The file name a save dialog proposes: the last component of the suggestion
// when it names something that is not blank, else the fallback.
std::string suggested_file_name(std::string_view suggested, std::string_view fallback);

// A dialog answer as a local path: nullopt when cancelled; URLs become paths
// only without a host or with host "localhost".
Result<std::optional<std::string>> dialog_selection_path(const std::optional<shell::DialogSelection>& selection);

}  // namespace quor::file_dialog
