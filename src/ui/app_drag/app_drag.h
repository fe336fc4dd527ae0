#pragma once
// The onboarding page's drag control: a native drag source laid over the
// control's rectangle, carrying the application's desktop entry, so that the
// user can drop the application where the desktop asks for one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/ipc.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor::app_drag {

inline constexpr const char* kDragEndedEvent = "onboarding-app-drag-ended";
inline constexpr const char* kDesktopEntryName = "com.vantor-voice.beta.desktop";

struct AppDragRegion {
  static constexpr const char* kTsName = "AppDragRegion";
  double x = 0, y = 0, width = 0, height = 0;
};

// Every field finite and not below zero (-0 counts as zero).
bool valid(const AppDragRegion& r);

// The installed desktop entry that starts this executable: the first
// "com.vantor-voice.beta.desktop" under the data folders' "applications"
// (the user's folder first, then $XDG_DATA_DIRS) whose Exec program is the
// running executable. `executable` replaces /proc/self/exe (tests).
Result<std::filesystem::path> installed_desktop_entry(std::optional<std::filesystem::path> executable = std::nullopt);

// A file URI of an absolute path, bytes outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The command body: the calling window, the region (nothing = removal).
Result<void> set_onboarding_app_drag_region(shell::AppHandle& app, std::string_view window,
                                            const std::optional<AppDragRegion>& region);

// The app-drag bundle: "set_onboarding_app_drag_region" and its end event.
ipc::FeatureIpc ipc();

}  // namespace quor::app_drag
