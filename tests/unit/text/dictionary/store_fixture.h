/*
 * Lets a test send commands to the app by name and look at the answers, events and files they
 * leave. SetUp replaces the global clock and clears the global store registry, then builds the app
 * state, the app and the command registry from the bundle given to the constructor; TearDown puts
 * the globals back.
 */
#pragma once
// A data folder, a fake clock and a registry holding one bundle, for the
// dictionary and snippets command tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::test {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, just like an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The data folder may not exist yet. The temporary stream closes at the end of its statement, so
// the text is written before the caller goes on.
inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class StoreCommands : public testing::Test {
 protected:
  explicit StoreCommands(ipc::FeatureIpc (*bundle)()) : bundle_(bundle) {}
  void SetUp() override {
    // Stores left open by an earlier test would point into another folder.
    store::JsonStore::reset_registry();
    clock_ = std::make_shared<FakeClock>();
    clock_->set_unix_nanos(1'700'000'000'123'456'789);
    set_default_clock(clock_);
    state_ = std::make_shared<AppState>();
    app_ = std::make_unique<TestApp>(state_);
    reg_ = std::make_unique<ipc::Ipc>([this] {
      std::vector<ipc::FeatureIpc> b;
      b.push_back(bundle_());
      return ipc::Ipc::create(std::move(b));
    }());
  }
  void TearDown() override {
    // The app goes first, while the clock is still set.
    app_.reset();
    set_default_clock(nullptr);
    store::JsonStore::reset_registry();
  }

  std::shared_ptr<RecordingResponder> call(const std::string& cmd, json::Json args = json::Json::object()) {
    auto r = app_->invoke(reg_->invoke_handler(), cmd, std::move(args));
    EXPECT_TRUE(r->wait()) << cmd;
    return r;
  }
  // Counts broadcasts since the start of the test, so callers compare running totals.
  int events(const std::string& name) {
    int n = 0;
    for (const auto& e : app_->events()) n += e.event == name && e.target == "*";
    return n;
  }
  // Files beside the store whose name starts with "<name>.corrupt-".
  std::vector<std::filesystem::path> set_aside(const std::string& name) {
    std::vector<std::filesystem::path> out;
    // directory_iterator throws when the folder is missing.
    if (!std::filesystem::exists(home_.data_dir())) return out;
    for (auto& e : std::filesystem::directory_iterator(home_.data_dir()))
      if (e.path().filename().string().rfind(name + ".corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  }
  // Makes the next save fail: the file's place is taken by a folder.
  void block_saves(const std::filesystem::path& file) {
    // The file must go first, as a folder cannot be created in its place.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
  }

  ipc::FeatureIpc (*bundle_)();
  // Declared before the app and state, so it is destroyed after them.
  TempHome home_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<TestApp> app_;
  std::unique_ptr<ipc::Ipc> reg_;
};

}  // namespace quor::test
