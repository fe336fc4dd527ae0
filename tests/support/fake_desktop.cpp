/*
 * Gives the application a real main thread that takes jobs from a queue in order, with the
 * modelled desktop kept as plain data behind one mutex. window_command() carries an operation out
 * directly on that thread; from elsewhere it posts the operation and blocks for the answer.
 * Operations and events go into logs that the tests take and clear. flush() and on_main() wait for
 * a job they post, so calling them on the main thread would block forever.
 */
#include "support/fake_desktop.h"

#include <fmt/format.h>

namespace quor::test {

using json::Json;

FakeDesktop::FakeDesktop(std::shared_ptr<AppState> state, std::vector<std::string> labels)
    : state_(std::move(state)) {
  // Needs no lock, as the main thread does not exist yet.
  for (auto& l : labels) windows_[l] = FakeWindow{};
  // The constructor waits for this promise because main_id_ is written on the new thread and read
  // without a lock by on_main_thread().
  std::promise<void> started;
  main_ = std::thread([this, &started] {
    main_id_ = std::this_thread::get_id();
    started.set_value();
    loop();
  });
  started.get_future().wait();
}

// Jobs already queued still run, and the spawned tasks are waited for: destroying a joinable
// std::thread would end the process.
FakeDesktop::~FakeDesktop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  main_.join();
  for (auto& t : async_) t.join();
}

void FakeDesktop::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping, so the jobs left at shutdown are drained
      // first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, because jobs post further jobs and call op_here(), which take the
    // same non-recursive mutex.
    job();
  }
}

void FakeDesktop::run_on_main(std::function<void()> job) {
  posted_.fetch_add(1);
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void FakeDesktop::flush() {
  std::promise<void> done;
  run_on_main([&] { done.set_value(); });
  done.get_future().wait();
}

void FakeDesktop::on_main(const std::function<void()>& fn) {
  std::promise<void> done;
  run_on_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// The task starts at once on a thread of its own, which is kept for the destructor to join.
void FakeDesktop::spawn_async(std::function<void()> task) {
  std::lock_guard lk(mu_);
  async_.emplace_back(std::move(task));
}

Result<void> FakeDesktop::emit(std::string_view event, const Json& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(event), payload, payload.dump()});
  return ok();
}

// The text is dumped from the ordered payload, since converting it to Json need not keep the order
// of its members.
Result<void> FakeDesktop::emit_ordered(std::string_view event, const json::OrderedJson& payload) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(event), Json(payload), payload.dump()});
  return ok();
}

// has_window() releases the mutex before emit() takes it again. The label is checked but not
// recorded in the event.
Result<void> FakeDesktop::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  if (!has_window(label)) return errf("window {} not found", label);
  return emit(event, payload);
}

bool FakeDesktop::has_window(std::string_view label) {
  std::lock_guard lk(mu_);
  return windows_.count(std::string(label)) > 0;
}

Result<Json> FakeDesktop::window_command(std::string_view label, std::string_view op, const Json& args) {
  std::string l(label), o(op);
  // On the main thread, posting and waiting would deadlock: the thread that has to run the job
  // would be the one waiting.
  if (on_main_thread()) return op_here(l, o, args);
  ++off_main_;
  std::promise<Result<Json>> answer;
  // Capturing by reference works because the caller stays blocked until the answer is set.
  run_on_main([&] { answer.set_value(op_here(l, o, args)); });
  return answer.get_future().get();
}

// Logs the operation before anything can refuse it, so take_ops() also shows failed and unknown
// operations. Changes to a window answer a null Json.
Result<Json> FakeDesktop::op_here(const std::string& label, const std::string& op, const Json& args) {
  std::lock_guard lk(mu_);
  ops_.push_back(label + ":" + op);
  // After fail("*:show"), both "main:show" and "overlay:show" answer an error.
  if (failing_.count(label + ":" + op) || failing_.count("*:" + op)) return errf("{} failed", op);
  // Monitors, pointer and button are answered before the window lookup, so their label need not
  // name an existing window.
  if (op == "monitors") {
    Json out = Json::array();
    for (const auto& m : monitors_)
      out.push_back({{"name", m.name},
                     {"x", m.x},
                     {"y", m.y},
                     {"width", m.width},
                     {"height", m.height},
                     {"work_x", m.work_x},
                     {"work_y", m.work_y},
                     {"work_width", m.work_width},
                     {"work_height", m.work_height},
                     {"scale_factor", m.scale}});
    if (out.empty()) return err("no monitors");
    return out;
  }
  if (op == "cursor_position") return Json{{"x", cursor_x_}, {"y", cursor_y_}};
  if (op == "primary_button_down") return Json(primary_down_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return errf("window {} not found", label);
  FakeWindow& w = it->second;
  // The arguments must be present and numeric: at() and get() throw otherwise, and loop() catches
  // nothing.
  auto num = [&](const char* k) { return args.at(k).get<double>(); };
  if (op == "show") w.visible = true;
  else if (op == "hide") w.visible = false;
  else if (op == "is_visible") return Json(w.visible);
  else if (op == "frame") return Json{{"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}};
  else if (op == "set_position") {
    w.x = num("x");
    w.y = num("y");
  } else if (op == "set_frame") {
    w.x = num("x");
    w.y = num("y");
    w.width = num("width");
    w.height = num("height");
  } else if (op == "set_ignore_cursor_events") w.ignore_cursor = args.at("value").get<bool>();
  else if (op == "set_visible_on_all_workspaces") w.sticky = args.at("value").get<bool>();
  else if (op == "set_clear_background") return Json{{"composited", true}};
  else return errf("operation {} is not modelled", op);
  return Json();
}

void FakeDesktop::set_monitors(std::vector<FakeMonitor> monitors) {
  std::lock_guard lk(mu_);
  monitors_ = std::move(monitors);
}
void FakeDesktop::set_cursor(double x, double y) {
  std::lock_guard lk(mu_);
  cursor_x_ = x;
  cursor_y_ = y;
}
void FakeDesktop::set_primary_down(bool down) {
  std::lock_guard lk(mu_);
  primary_down_ = down;
}
void FakeDesktop::set_window(const std::string& label, FakeWindow w) {
  std::lock_guard lk(mu_);
  windows_[label] = w;
}
// Returns a copy, so later changes do not show in it; an unknown label throws std::out_of_range.
FakeWindow FakeDesktop::window(const std::string& label) {
  std::lock_guard lk(mu_);
  return windows_.at(label);
}
void FakeDesktop::remove_window(const std::string& label) {
  std::lock_guard lk(mu_);
  windows_.erase(label);
}
// The key is compared whole, so it needs its label or "*" in front: "show" alone matches nothing.
void FakeDesktop::fail(const std::string& op, bool failing) {
  std::lock_guard lk(mu_);
  if (failing)
    failing_.insert(op);
  else
    failing_.erase(op);
}
// Taken and cleared under one lock, so an operation logged meanwhile lands in this result or the
// next, not in both.
std::vector<std::string> FakeDesktop::take_ops() {
  std::lock_guard lk(mu_);
  return std::exchange(ops_, {});
}
std::vector<FakeEvent> FakeDesktop::take_events() {
  std::lock_guard lk(mu_);
  return std::exchange(events_, {});
}

}  // namespace quor::test
