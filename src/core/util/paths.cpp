/*
 * Works out the user's data and cache folders from the environment, falling back to the home
 * folder. base() makes that choice; the user_ functions return its failure as a Result, while
 * data_dir and cache_root panic. Paths are only composed, not created.
 */
#include "core/util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/util/panic.h"

namespace quor::paths {

namespace {
constexpr const char* kNoHome =
    "no home folder: HOME is not set and the password database has no home for this user";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  // A relative value is ignored like an unset one, as the XDG convention asks.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<std::filesystem::path> base(const char* variable, const char* below_home) {
  if (auto x = absolute_env(variable)) return *x;
  auto home = home_dir();
  if (!home) return err(kNoHome);
  return *home / below_home;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found left null, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

Result<std::filesystem::path> user_data_dir() {
  auto b = base("XDG_DATA_HOME", ".local/share");
  if (!b) return err(b.error());
  return *b / kBundleIdentifier;
}

// Unlike the data folder, this one carries no bundle identifier.
Result<std::filesystem::path> user_cache_dir() { return base("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path data_dir() {
  auto d = user_data_dir();
  if (!d) panic(d.error());
  return *d;
}

std::filesystem::path cache_root() {
  auto d = user_cache_dir();
  if (!d) panic(d.error());
  return *d;
}

}  // namespace quor::paths
