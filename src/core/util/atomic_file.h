#pragma once
// Durable file replacement: write a temp file in the same folder, fsync it,
// rename it over the target, fsync the folder. A reader (or a crash at any
// point) sees either the old or the new file, never a torn one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace quor::fs {

// Creates the missing folders of a path, each readable by its owner only (0700).
Result<void> create_private_directories(const std::filesystem::path& dir);

// For a folder that only this application uses (its data and cache folders):
// creates it as create_private_directories does and, when it already exists
// with access for group or others, takes that away. A symbolic link or a
// folder of another user is left as it is.
Result<void> make_private_directory(const std::filesystem::path& dir);

// Writes bytes atomically; the file (and its temporary) is the owner's alone
// (0600), as are the parent folders it creates. The error text is
// the operating system's, prefixed with the failing step.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that must not replace one already there, as a
// download is kept: written under `name` in `dir`, else under the first free
// "<stem> (1)<ext>", "<stem> (2)<ext>", ... The path it was written to.
inline constexpr int kMaxNewNames = 1000;
Result<std::filesystem::path> write_atomic_new(const std::filesystem::path& dir, const std::string& name,
                                               std::string_view bytes);

// Removes the temporary files that write_atomic left beside the target when
// the process that wrote them died mid-write (they are named after the
// writer's pid; files of live processes are kept). Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// The rule behind it, for other writers that name their temporaries
// "<prefix><pid>-<anything>" in a folder of their own: those of processes
// that are gone are removed, those of live ones (and ours) kept.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& dir, std::string_view prefix);

// Reads a whole file; nullopt when it does not exist, an error for other failures.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Moves a store file that exists but cannot be parsed to
// "<name>.corrupt-<unix-ms>" beside it and logs one warning. Returns the new path.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& path, std::string_view area);

}  // namespace quor::fs
