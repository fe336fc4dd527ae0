#pragma once
// A shell without a display: records what the core asks of it, runs async
// commands on a real thread pool and main-thread jobs on the thread that runs
// the loop, and replays a scripted sequence of run events.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/ipc.h"
#include "shell/shell.h"
#include "support/fake_tray.h"

namespace quor::test {

struct EmittedEvent {
  std::string target;  // "*" for all windows, else a label
  std::string event;
  json::Json payload;
  // The payload as the pages get it, its members in the order they were sent.
  std::string text;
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
  // Long enough that only a hang reaches it on a crowded machine.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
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

// One window operation the core asked for.
struct WindowOp {
  std::string label;
  std::string op;
  json::Json args;
};

// The windows of a test app as the window operations leave them.
struct TestWindow {
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  std::string title;
};

// Launch URLs (none unless set) and the listeners of later ones.
class FakeDeepLinks : public shell::DeepLinkFacility {
 public:
  Result<std::optional<std::vector<std::string>>> get_current() override { return launch; }
  void on_new_url(std::function<void(const json::Json&)> l) override { listeners.push_back(std::move(l)); }
  std::optional<std::vector<std::string>> launch;
  std::vector<std::function<void(const json::Json&)>> listeners;
};

class TestApp : public shell::AppHandle {
 public:
  explicit TestApp(std::shared_ptr<AppState> state = nullptr, std::vector<std::string> windows = {
      "main", "overlay", "transform-preview", "agent-reply", "onboarding"});
  ~TestApp() override;

  std::shared_ptr<AppState> state() override;
  Result<void> emit(std::string_view event, const json::Json& payload) override;
  Result<void> emit_ordered(std::string_view event, const json::OrderedJson& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  bool has_window(std::string_view label) override;
  void spawn_async(std::function<void()> task) override;
  void run_on_main(std::function<void()> job) override;
  void exit(int code) override;
  // On the main thread the posted jobs run (drain_main) while it waits.
  bool serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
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

  // The main thread is the one that created the app (drain_main runs there).
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // Window operations act on the fake windows below: show, show_inactive,
  // hide, close, set_focus (focuses it, unfocuses the others), is_visible,
  // is_focused, set_always_on_top, is_always_on_top, set_title, title; any
  // other operation is recorded and answers null. `window_op_error` makes
  // every operation of that label fail.
  Result<json::Json> window_command(std::string_view label, std::string_view op, const json::Json& args) override;
  std::vector<WindowOp> window_ops();
  TestWindow window(const std::string& label);
  // Gives the focus to another application: none of ours holds it.
  void focus_elsewhere();
  std::string window_op_error;
  void restart() override { ++restarts; }
  int restarts = 0;
  // The level meter laid over each window (none: taken away).
  Result<void> set_level_meter(std::string_view label, std::optional<shell::LevelMeter> meter) override {
    std::lock_guard<std::mutex> lk(mu_);
    meters[std::string(label)] = std::move(meter);
    return {};
  }
  std::map<std::string, std::optional<shell::LevelMeter>> meters;
  // Only when enabled (the display-less shell otherwise has no facility).
  shell::DeepLinkFacility* deep_links() override { return with_deep_links ? &links : nullptr; }
  bool with_deep_links = false;
  FakeDeepLinks links;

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
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::vector<WindowOp> window_ops_;
  std::map<std::string, TestWindow, std::less<>> fake_windows_;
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
  // The application's tray, as every shell the product runs on has one.
  FakeTray tray;
};

}  // namespace quor::test
