/*
 * Picks per-user folders from the environment, treating an empty variable like an unset one; the
 * folders are not created here.
 */
#include "util/paths.h"

#include <cstdlib>

namespace quor::paths {

namespace {
std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}
}  // namespace

std::filesystem::path data_dir() {
  const char* x = std::getenv("XDG_DATA_HOME");
  if (x && *x) return std::filesystem::path(x) / kBundleIdentifier;
  return home() / ".local" / "share" / kBundleIdentifier;
}

std::filesystem::path cache_root() {
  const char* x = std::getenv("XDG_CACHE_HOME");
  if (x && *x) return x;
  const char* h = std::getenv("HOME");
  if (h && *h) return std::filesystem::path(h) / ".cache";
  // Reached only when HOME is unset or empty, so the result is /tmp.
  return home();
}

}  // namespace quor::paths
