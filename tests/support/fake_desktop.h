#pragma once
// An application handle with a real main thread and a modelled desktop:
// windows by label (visibility, frame, input shape, sticky), monitors, the
// pointer and the primary button. Window operations run on the main thread
// (a call from elsewhere waits for it, as the real shell does); every
// operation is logged, and chosen operations can be made to fail.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json.h"
#include "shell/app_handle.h"

namespace quor::test {

struct FakeWindow {
  bool visible = false;
  double x = 0, y = 0, width = 150, height = 42;
  bool ignore_cursor = false;
  bool sticky = false;
};

struct FakeMonitor {
  std::string name;
  double x = 0, y = 0, width = 1280, height = 800;
  double work_x = 0, work_y = 0, work_width = 1280, work_height = 800;
  double scale = 1;
};

struct FakeEvent {
  std::string event;
  json::Json payload;
  // The payload as the pages get it, its members in the order they were sent.
  std::string text;
};

class FakeDesktop : public shell::AppHandle {
 public:
  explicit FakeDesktop(std::shared_ptr<AppState> state, std::vector<std::string> labels = {"main", "overlay"});
  ~FakeDesktop() override;

  // ---- AppHandle ----
  std::shared_ptr<AppState> state() override { return state_; }
  Result<void> emit(std::string_view event, const json::Json& payload) override;
  Result<void> emit_ordered(std::string_view event, const json::OrderedJson& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  bool has_window(std::string_view label) override;
  void spawn_async(std::function<void()> task) override;
  void run_on_main(std::function<void()> job) override;
  void exit(int code) override { exit_code_ = code; }
  int exit_code() const { return exit_code_.load(); }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }
  Result<json::Json> window_command(std::string_view label, std::string_view op, const json::Json& args) override;
  shell::TrayFacility* tray() override { return tray_; }
  void set_tray(shell::TrayFacility* t) { tray_ = t; }

  // ---- the model (guarded; read it after flush()) ----
  void set_monitors(std::vector<FakeMonitor> monitors);
  void set_cursor(double x, double y);
  void set_primary_down(bool down);
  void set_window(const std::string& label, FakeWindow w);
  FakeWindow window(const std::string& label);
  void remove_window(const std::string& label);
  // Operations that answer an error ("overlay:set_ignore_cursor_events", "*:monitors").
  void fail(const std::string& op, bool failing = true);

  // Everything asked of the windows so far ("overlay:show", ...), and cleared.
  std::vector<std::string> take_ops();
  std::vector<FakeEvent> take_events();
  // Window operations that arrived off the main thread (must stay 0).
  int off_main_calls() const { return off_main_.load(); }
  // Jobs posted to the main thread so far (flush() and on_main() post one each).
  int posted_jobs() const { return posted_.load(); }

  // Waits until every main-thread job posted before this call has run.
  void flush();
  // Runs fn on the main thread and waits for it.
  void on_main(const std::function<void()>& fn);

 private:
  Result<json::Json> op_here(const std::string& label, const std::string& op, const json::Json& args);
  void loop();

  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<FakeMonitor> monitors_{FakeMonitor{}};
  double cursor_x_ = 100, cursor_y_ = 100;
  bool primary_down_ = false;
  std::set<std::string> failing_;
  std::vector<std::string> ops_;
  std::vector<FakeEvent> events_;
  std::atomic<int> off_main_{0};
  std::atomic<int> posted_{0};
  std::vector<std::thread> async_;
  shell::TrayFacility* tray_ = nullptr;
  std::atomic<int> exit_code_{-1};
};

}  // namespace quor::test
