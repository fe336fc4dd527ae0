#pragma once
// A temporary folder removed at the end of the test, and a scoped
// environment variable.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quor::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and the XDG folders at a temporary folder for the test's life.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const;

 private:
  TempDir dir_;
  ScopedEnv home_, data_, cache_, config_, model_host_;
};

}  // namespace quor::test
