#pragma once
// Shared pieces of the settings tests: a temporary data folder with a fresh
// store registry and hook table, a captured log, and a responder that keeps
// the answer's exact text.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "settings/preferences/hooks.h"
#include "settings/preferences/store.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

namespace quor::test {

class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<Sink>();
    previous_ = spdlog::default_logger();
    // Not named "quor": start-up installs the process logger under that name.
    auto logger = std::make_shared<spdlog::logger>("settings-test-capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() {
    spdlog::set_default_logger(previous_);
    spdlog::drop("settings-test-capture");
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(sink_->lines_mu);
    return sink_->lines;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lk(lines_mu);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Keeps the text of a resolve_text answer (and the value of any answer).
class TextResponder : public ipc::Responder {
 public:
  void resolve(json::Json v) override {
    value = std::move(v);
    resolved = true;
    done = true;
  }
  void reject(json::Json e) override {
    value = std::move(e);
    resolved = false;
    done = true;
  }
  void resolve_text(const std::string& t) override {
    text = t;
    resolve(json::Json::parse(t));
  }
  bool done = false;
  bool resolved = false;
  json::Json value;
  std::string text;
};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    settings::reset_hooks();
    std::filesystem::create_directories(home.data_dir());
  }
  ~SettingsTest() override {
    app.wait_async();
    settings::reset_hooks();
    store::JsonStore::reset_registry();
  }

  std::filesystem::path file() const { return home.data_dir() / "settings.json"; }

  void write_file(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
    store::JsonStore::reset_registry();
  }
  std::string read_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json::Json read_file() const { return json::Json::parse(read_text()); }

  // Makes every later save of settings.json fail: the file's place is taken
  // by a folder that a rename cannot replace.
  void break_saves() {
    std::filesystem::remove(file());
    std::filesystem::create_directories(file() / "blocker");
  }

  void load() { settings::load_settings_from_store(app, state); }
  void persist_setting_plain(const char* key, json::Json v) {
    auto r = settings::persist_setting(app, key, std::move(v));
    ASSERT_TRUE(r) << r.error();
  }

  TempHome home;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  TestApp app{state};
};

}  // namespace quor::test
