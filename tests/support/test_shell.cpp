/*
 * Stands in for the windowed shell: calls from the core end up in recorded lists, fake window
 * states, a queue of main-thread jobs and a set of threads. One mutex in the app guards these, and
 * it is released before a job runs or a thread is joined, so that work may call back into the app.
 * The shell's run creates the app, delivers Ready, runs setup and the queued jobs, then hands over
 * to the test's hook and the scripted events.
 */
#include "support/test_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/util/panic.h"

namespace quor::test {

void RecordingResponder::resolve(json::Json v) {
  std::lock_guard<std::mutex> lk(mu_);
  value_ = std::move(v);
  resolved_ = true;
  done_ = true;
  cv_.notify_all();
}

void RecordingResponder::reject(json::Json e) {
  std::lock_guard<std::mutex> lk(mu_);
  value_ = std::move(e);
  resolved_ = false;
  done_ = true;
  cv_.notify_all();
}

// The lock is dropped before resolve, which takes the same non-recursive mutex. The text is stored
// first, so a waiter woken by resolve finds it.
void RecordingResponder::resolve_text(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    text_ = text;
  }
  resolve(json::Json::parse(text));
}

std::string RecordingResponder::text() {
  std::lock_guard<std::mutex> lk(mu_);
  return text_;
}

bool RecordingResponder::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate makes an answer that came before the call return at once.
  return cv_.wait_for(lk, timeout, [&] { return done_; });
}

TestApp::TestApp(std::shared_ptr<AppState> state, std::vector<std::string> windows)
    : state_(std::move(state)), windows_(std::move(windows)) {}

// Destroying a std::thread that is still joinable ends the process, so the tasks are joined while
// the members they may use still exist.
TestApp::~TestApp() { wait_async(); }

std::shared_ptr<AppState> TestApp::state() {
  if (!state_) panic("state not managed");
  return state_;
}

Result<void> TestApp::emit(std::string_view event, const json::Json& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back({"*", std::string(event), payload, payload.dump()});
  return ok();
}

Result<void> TestApp::emit_ordered(std::string_view event, const json::OrderedJson& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  // The text is dumped from the ordered payload, as the Json copy need not keep the member order.
  events_.push_back({"*", std::string(event), json::Json(payload), payload.dump()});
  return ok();
}

Result<void> TestApp::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& w : windows_) {
    if (w == label) {
      events_.push_back({std::string(label), std::string(event), payload, payload.dump()});
      return ok();
    }
  }
  return errf("window not found: {}", label);
}

bool TestApp::has_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& w : windows_)
    if (w == label) return true;
  return false;
}

void TestApp::remove_window(const std::string& label) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase(windows_, label);
}

void TestApp::spawn_async(std::function<void()> task) {
  std::lock_guard<std::mutex> lk(mu_);
  async_.emplace_back(std::move(task));
}

void TestApp::run_on_main(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  main_jobs_.push_back(std::move(job));
}

void TestApp::exit(int code) { exit_code_ = code; }

bool TestApp::serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return shell::AppHandle::serve_main_until(
      [&] {
        // Off the main thread only the condition is checked; the queued jobs stay for the main
        // thread.
        if (on_main_thread()) drain_main();
        return done();
      },
      limit);
}

Result<json::Json> TestApp::window_command(std::string_view label, std::string_view op, const json::Json& args) {
  std::lock_guard<std::mutex> lk(mu_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return errf("window {} not found", label);
  // Recorded before the forced error, so failed operations show up too; those for an unknown
  // window do not.
  window_ops_.push_back({std::string(label), std::string(op), args});
  if (!window_op_error.empty()) return err(window_op_error);
  // The first operation on a window creates its entry, hidden and unfocused.
  TestWindow& w = fake_windows_[std::string(label)];
  if (op == "show" || op == "show_inactive") {
    w.visible = true;
  } else if (op == "hide" || op == "close") {
    w.visible = false;
    w.focused = false;
  } else if (op == "set_focus") {
    for (auto& [l, other] : fake_windows_) other.focused = false;
    // A hidden window gets no focus, yet the others have already lost theirs.
    w.focused = w.visible;
  } else if (op == "is_visible") {
    return json::Json(w.visible);
  } else if (op == "is_focused") {
    return json::Json(w.focused);
  } else if (op == "set_always_on_top") {
    w.always_on_top = args.value("value", false);
  } else if (op == "is_always_on_top") {
    return json::Json(w.always_on_top);
  } else if (op == "set_title") {
    w.title = args.value("title", std::string());
  } else if (op == "title") {
    return json::Json(w.title);
  }
  return json::Json();
}

std::vector<WindowOp> TestApp::window_ops() {
  std::lock_guard<std::mutex> lk(mu_);
  return window_ops_;
}

TestWindow TestApp::window(const std::string& label) {
  std::lock_guard<std::mutex> lk(mu_);
  return fake_windows_[label];
}

void TestApp::focus_elsewhere() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [l, w] : fake_windows_) w.focused = false;
}

std::vector<EmittedEvent> TestApp::events() {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

void TestApp::drain_main() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (main_jobs_.empty()) return;
      job = std::move(main_jobs_.front());
      main_jobs_.pop_front();
    }
    // Runs unlocked, so a job may post another; the loop picks that one up in the same drain.
    job();
  }
}

void TestApp::wait_async() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The batch is taken under the lock but joined outside it, since a running task may need the
      // lock to spawn another. The loop ends only when a pass finds no threads. A task must not
      // call this, as it could join itself.
      threads.swap(async_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

std::shared_ptr<RecordingResponder> TestApp::invoke(const std::function<bool(ipc::Invocation&&)>& handler,
                                                    std::string command, json::Json args, std::string window) {
  auto responder = std::make_shared<RecordingResponder>();
  ipc::Invocation inv;
  // Copied, not moved, because the rejection below still needs the name.
  inv.command = command;
  inv.window = std::move(window);
  inv.args = std::move(args);
  inv.responder = responder;
  inv.app = this;
  if (!handler(std::move(inv))) responder->reject(json::Json(fmt::format("Command {} not found", command)));
  return responder;
}

Result<void> TestShell::build(shell::ShellConfig cfg, shell::ApplicationContext ctx) {
  config = std::move(cfg);
  context = std::move(ctx);
  return build_result;
}

int TestShell::run(std::function<void(shell::AppHandle&, const shell::RunEvent&)> on_run_event) {
  app = std::make_unique<TestApp>(config.managed_state);
  app->with_deep_links = true;
  app->set_tray(&tray);
  // The exchange empties the hook before calling it, so it cannot run twice.
  if (config.primary_instance) std::exchange(config.primary_instance, nullptr)();
  delivered.push_back(shell::RunEventKind::Ready);
  on_run_event(*app, {shell::RunEventKind::Ready});
  if (config.setup) {
    auto r = config.setup(*app);
    // Dropping the hook after its one call also releases what it captured.
    config.setup = nullptr;
    if (!r) {
      setup_error = r.error();
      // A failed setup skips the queued jobs, the script and on_finish.
      return 1;
    }
  }
  app->drain_main();
  if (during_run) during_run(*app);
  for (auto k : script) {
    delivered.push_back(k);
    on_run_event(*app, {k});
  }
  // Tasks are joined before on_finish, so it sees their effects.
  app->wait_async();
  if (on_finish) on_finish();
  return 0;
}

}  // namespace quor::test
