#pragma once
#include <filesystem>

namespace quor::paths {

inline constexpr const char* kBundleIdentifier = "com.vantor-voice.beta";

// $XDG_DATA_HOME/com.vantor-voice.beta, else ~/.local/share/com.vantor-voice.beta.
std::filesystem::path data_dir();
// The user cache folder: $XDG_CACHE_HOME, else ~/.cache, else $HOME.
std::filesystem::path cache_root();

}  // namespace quor::paths
