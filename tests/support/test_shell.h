#pragma once
// A shell without a display: records what the core asks of it, runs async
// commands on a real thread pool and main-thread jobs on the thread that runs
// the loop, and replays a scripted sequence of run events.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "shell/shell.h"

namespace quor::test {

struct EmittedEvent {
  std::string target;  // "*" for all windows, else a label
  std::string event;
  json::Json payload;
};

// Collects one page call's answer.
class RecordingResponder : public ipc::Responder {
 public:
  void resolve(json::Json v) override;
  void reject(json::Json e) override;
  void resolve_text(const std::string& text) override;
  // The answer's JSON text as the page receives it (member order kept).
  std::string text();
  // Waits up to the time-out for the answer; false when none came.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool resolved() const { return resolved_; }
  const json::Json& value() const { return value_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool resolved_ = false;
  json::Json value_;
  std::string text_;
};

class TestApp : public shell::AppHandle {
 public:
  explicit TestApp(std::shared_ptr<AppState> state = nullptr, std::vector<std::string> windows = {
      "main", "overlay", "transform-preview", "agent-reply", "onboarding"});
  ~TestApp() override;

  std::shared_ptr<AppState> state() override;
  Result<void> emit(std::string_view event, const json::Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  bool has_window(std::string_view label) override;
  void spawn_async(std::function<void()> task) override;
  void run_on_main(std::function<void()> job) override;
  void exit(int code) override;
  Result<std::optional<shell::DialogSelection>> save_file_dialog(const shell::FileDialogRequest& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    dialog_requests.push_back(r);
    return dialog_answer;
  }
  Result<std::optional<shell::DialogSelection>> open_file_dialog(const shell::FileDialogRequest& r) override {
    std::lock_guard<std::mutex> lk(mu_);
    dialog_requests.push_back(r);
    return dialog_answer;
  }
  // What the next dialog answers (cancel by default), and what was asked.
  Result<std::optional<shell::DialogSelection>> dialog_answer = std::optional<shell::DialogSelection>{};
  std::vector<shell::FileDialogRequest> dialog_requests;

  void set_state(std::shared_ptr<AppState> s) { state_ = std::move(s); }
  // The tray the core sees; none unless a test gives it one.
  shell::TrayFacility* tray() override { return tray_; }
  void set_tray(shell::TrayFacility* t) { tray_ = t; }
  void remove_window(const std::string& label);
  std::vector<EmittedEvent> events();
  // Runs the main-thread jobs posted so far on the calling thread.
  void drain_main();
  // Waits until every async task started so far has finished.
  void wait_async();
  int exit_code() const { return exit_code_; }

  // Calls a command through the shell's own contract: the invoke handler,
  // then "Command {} not found" when nobody took it.
  std::shared_ptr<RecordingResponder> invoke(const std::function<bool(ipc::Invocation&&)>& handler,
                                             std::string command, json::Json args = json::Json::object(),
                                             std::string window = "main");

 private:
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::vector<std::string> windows_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_jobs_;
  std::vector<std::thread> async_;
  int exit_code_ = -1;
  shell::TrayFacility* tray_ = nullptr;
};

class TestShell : public shell::Shell {
 public:
  // The run events replayed after Ready (Ready itself always comes first).
  std::vector<shell::RunEventKind> script{shell::RunEventKind::ExitRequested, shell::RunEventKind::Exit};

  Result<void> build(shell::ShellConfig config, shell::ApplicationContext context) override;
  int run(std::function<void(shell::AppHandle&, const shell::RunEvent&)> on_run_event) override;

  // What the core gave the shell, for inspection after run().
  shell::ShellConfig config;
  shell::ApplicationContext context;
  std::vector<shell::RunEventKind> delivered;
  std::string setup_error;
  std::function<void(TestApp&)> during_run;  // called after setup, before the script
  std::function<void()> on_finish;           // called when the loop ends
  std::unique_ptr<TestApp> app;
  Result<void> build_result = ok();
};

}  // namespace quor::test
