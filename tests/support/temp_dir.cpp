/*
 * Gives a test its own folder and environment, and undoes both through destructors. The home
 * fixture builds its folder first and then points the variables into it.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <stdexcept>

#include "core/store/kv_store.h"
#include "core/util/paths.h"

namespace quor::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "quor-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied at once, because a later setenv may invalidate the pointer from getenv.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// dir_ is declared before the variables, so they are restored before the folder is removed.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
      // A model load that a test starts without its own repository is refused
      // at once on loopback instead of reaching out.
      model_host_("QUOR_MODEL_HOST", "http://127.0.0.1:1") {
  store::JsonStore::reset_registry();
}

std::filesystem::path TempHome::data_dir() const { return paths::data_dir(); }

}  // namespace quor::test
