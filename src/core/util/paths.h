#pragma once
#include <filesystem>
#include <optional>

#include "core/util/result.h"

namespace quor::paths {

inline constexpr const char* kBundleIdentifier = "com.vantor-voice.beta";

// The user's home: $HOME, else the password database's entry for this user;
// nullopt when neither names a folder.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/com.vantor-voice.beta, else ~/.local/share/com.vantor-voice.beta.
// An XDG_* value that is not an absolute path is ignored, as the base
// directory rules say. The error names what is missing when there is no home.
Result<std::filesystem::path> user_data_dir();
// The user cache folder: $XDG_CACHE_HOME, else ~/.cache.
Result<std::filesystem::path> user_cache_dir();

// The same, for callers that run after start-up has checked that a home
// exists (the application refuses to start without one); raises Panic otherwise.
std::filesystem::path data_dir();
std::filesystem::path cache_root();

}  // namespace quor::paths
