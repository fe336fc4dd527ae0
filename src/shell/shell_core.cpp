/*
 * Routes calls from web pages to shell operations or application commands, and carries events back
 * to the pages that listen. dispatch checks the caller's origin, wraps the reply in a one-shot
 * responder and passes the call to plugin_call or to the configured invoke handler. Window and
 * dialog work goes through backend_ on the main thread, while slow work runs on pool_. mu_ guards
 * the window list and the listener counts, out_mu_ the outboxes in which events from other threads
 * wait. bind_main_thread must have run on the main thread before any of this can tell the threads
 * apart.
 */
#include "shell/shell_core.h"

#include <future>

#include <spdlog/spdlog.h>

#include "core/store/kv_store.h"
#include "core/util/atomic_file.h"
#include "core/util/base64.h"
#include "core/util/panic.h"
#include "shell/page_server.h"

namespace quor::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Answers one page call once; answers that come from another thread are
// handed to the main thread, which owns the webviews.
class PageResponder : public ipc::Responder {
 public:
  PageResponder(ShellCore& core, Backend& backend, std::string window, PageReply reply)
      : core_(core), backend_(backend), window_(std::move(window)), reply_(std::move(reply)) {}
  void resolve(json::Json value) override { finish(true, json::OrderedJson(std::move(value))); }
  void resolve_text(const std::string& text) override {
    // Parsed without exceptions: text that is not JSON is answered as null. The ordered type keeps
    // the keys in the order of the text.
    auto v = json::OrderedJson::parse(text, nullptr, false);
    if (v.is_discarded()) v = nullptr;
    finish(true, std::move(v));
  }
  void reject(json::Json error) override { finish(false, json::OrderedJson(std::move(error))); }

 private:
  void finish(bool ok, json::OrderedJson value) {
    // The exchange lets the first answer through and drops later ones, from whichever thread they
    // come, so reply_ is used or moved from at most once.
    if (answered_.exchange(true)) return;
    if (core_.on_main_thread()) {
      // Events sent before the answer may still wait in the outbox; flushing first lets the page
      // see them before its call settles.
      core_.flush_events(window_);
      reply_(ok, std::move(value));
    } else {
      // The job carries its own window name and reply instead of this, since the responder may be
      // gone by the time the main loop runs it. The core is held by reference and must still exist
      // then.
      backend_.post_to_main([&core = core_, window = window_, reply = std::move(reply_), ok,
                             value = std::move(value)]() mutable {
        core.flush_events(window);
        reply(ok, std::move(value));
      });
    }
  }
  ShellCore& core_;
  Backend& backend_;
  std::string window_;
  PageReply reply_;
  std::atomic<bool> answered_{false};
};

// A missing key and a value that is not a string both read as empty, so callers need to test for
// empty only.
std::string string_arg(const json::Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A page names a file, never a path: the shell decides the folder.
bool plain_file_name(const std::string& name) {
  // The dot names are refused only as whole names: "a..json" passes, while "../a.json" fails on
  // its slash. A NUL is refused because C file calls would end the name there.
  return !(name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
           name.find('\\') != std::string::npos || name.find('\0') != std::string::npos);
}

// Store files live in the data folder.
Result<std::string> store_file(const json::Json& args) {
  std::string name = string_arg(args, "path");
  if (!plain_file_name(name)) return err("invalid store file name");
  return name;
}

}  // namespace

ShellCore::ShellCore(ShellConfig config, ApplicationContext context, Backend& backend, std::size_t pool_threads)
    : config_(std::move(config)), context_(std::move(context)), backend_(backend), pool_(pool_threads) {
  // Reads the members, because both parameters have been moved from by now.
  if (config_.updater_factory) updater_ = config_.updater_factory(context_.updater, context_.package_version);
}

// Pool tasks capture this, so they are run out and joined before the members they use are
// destroyed.
ShellCore::~ShellCore() { pool_.shutdown(); }

void ShellCore::bind_main_thread() { main_thread_ = std::this_thread::get_id(); }
bool ShellCore::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

template <typename T>
T ShellCore::on_main(std::function<T()> fn) {
  // Posting from the main thread and then waiting would block that thread on itself, so there the
  // function runs directly.
  if (on_main_thread()) return fn();
  // std::function needs a copyable callable and a packaged_task can only be moved, hence the
  // shared pointer. get() blocks the caller until the main loop has run the task and rethrows
  // whatever it threw. The caller must not hold a lock that work on the main thread needs, such as
  // mu_.
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto fut = task->get_future();
  backend_.post_to_main([task] { (*task)(); });
  return fut.get();
}

void ShellCore::dispatch(const std::string& window, const std::string& page_uri, const json::Json& message,
                         PageReply reply) {
  bool local = is_app_origin(page_uri) ||
               (context_.development && page_uri.rfind(context_.dev_server.url, 0) == 0);
  if (!local) {
    // The address is outside input and may carry anything: it is not logged.
    spdlog::warn("[shell] dropped a call from a page outside the application origin (window {})", window);
    // The reply is dropped unused, so the page hears neither a result nor an error.
    return;
  }
  // Shared, because the answer may come after this function has returned, for instance from a pool
  // task.
  auto responder = std::make_shared<PageResponder>(*this, backend_, window, std::move(reply));
  const json::Json* cmd = message.is_object() && message.contains("cmd") ? &message["cmd"] : nullptr;
  if (!cmd || !cmd->is_string()) {
    responder->reject("invalid IPC message: expected {\"cmd\": string, \"args\": object}");
    return;
  }
  json::Json args = message.value("args", json::Json::object());
  // Missing args and an explicit null both count as an empty object; lists, strings and numbers
  // are refused below.
  if (args.is_null()) args = json::Json::object();
  if (!args.is_object()) {
    responder->reject("invalid IPC message: args must be an object");
    return;
  }
  std::string name = cmd->get<std::string>();
  // "plugin:event|listen" goes on to plugin_call as "event|listen"; a name without the prefix is
  // left to the invoke handler.
  if (name.rfind(kPluginPrefix, 0) == 0) {
    // The shell's own operations take their arguments whole (a stored value,
    // an event payload): the same door as the commands' arguments.
    if (auto why = json::refuse_argument(args)) {
      responder->reject(fmt::format("invalid args for command `{}`: {}", name, *why));
      return;
    }
    plugin_call(window, name.substr(kPluginPrefix.size()), args, responder);
    return;
  }
  ipc::Invocation inv;
  inv.command = name;
  inv.window = window;
  inv.args = std::move(args);
  inv.responder = responder;
  inv.app = this;
  // The invocation is moved away, but the local responder still points to the same object, so a
  // declined call can be rejected. If the handler had already answered, that rejection is ignored.
  bool taken = config_.invoke_handler && config_.invoke_handler(std::move(inv));
  if (!taken) responder->reject(fmt::format("Command {} not found", name));
}

void ShellCore::plugin_call(const std::string& window, const std::string& op, const json::Json& args,
                            const std::shared_ptr<ipc::Responder>& responder) {
  // Without grants every shell operation is refused. With them the check gets the whole name,
  // before it is split, and the calling window.
  if (!context_.grants) {
    responder->reject(fmt::format("Command {} not allowed by ACL", op));
    return;
  }
  if (auto allowed = context_.grants->check(op, window, true); !allowed) {
    responder->reject(allowed.error());
    return;
  }
  // "store|get" gives the area "store" and the operation "get"; a name without a bar is all area,
  // with an empty operation.
  auto bar = op.find('|');
  std::string area = op.substr(0, bar);
  std::string what = bar == std::string::npos ? std::string() : op.substr(bar + 1);
  // Captures by reference, so it serves only answers given before this function returns. Pool
  // tasks must hold the responder by value instead.
  auto answer = [&](Result<json::Json> r) {
    if (r.ok())
      responder->resolve(std::move(r.value()));
    else
      responder->reject(r.error());
  };

  if (area == "event") {
    std::string event = string_arg(args, "event");
    if (event.empty()) return answer(err("event name missing"));
    json::Json payload = args.value("payload", json::Json());
    if (what == "listen" || what == "unlisten") {
      std::lock_guard lk(mu_);
      // Counted, because a page may register several listeners for one event: two listens and one
      // unlisten leave 1, and events still go out. The floor at 0 keeps a surplus unlisten from
      // cancelling out a later listen.
      int& n = listeners_[window][event];
      n = what == "listen" ? n + 1 : std::max(0, n - 1);
      return answer(json::Json());
    }
    if (what == "emit") {
      auto r = emit(event, payload);
      return answer(r.ok() ? Result<json::Json>(json::Json()) : Result<json::Json>(std::move(r).take_error()));
    }
    if (what == "emit_to") {
      auto r = emit_to(string_arg(args, "target"), event, payload);
      return answer(r.ok() ? Result<json::Json>(json::Json()) : Result<json::Json>(std::move(r).take_error()));
    }
  } else if (area == "app") {
    return answer(app_op(what));
  } else if (area == "window") {
    // A call that names no window acts on the one it came from.
    std::string label = string_arg(args, "label");
    if (label.empty()) label = window;
    return answer(window_command(label, what, args));
  } else if (area == "store") {
    return answer(store_op(what, args));
  } else if (area == "dialog" && what == "message") {
    MessageDialogOptions o;
    o.title = string_arg(args, "title");
    o.message = string_arg(args, "message");
    // A kind or button set that is absent or empty leaves the default of the options in place.
    if (auto k = string_arg(args, "kind"); !k.empty()) o.kind = k;
    if (auto b = string_arg(args, "buttons"); !b.empty()) o.buttons = b;
    auto r = message_dialog(o);
    return answer(r.ok() ? Result<json::Json>(json::Json(r.value())) : Result<json::Json>(std::move(r).take_error()));
  } else if (area == "download" && what == "save") {
    return save_download(args, responder);
  } else if (area == "process" && what == "restart") {
    // Answered before the restart is requested, as the page may be gone once the main loop handles
    // the request. The exit below keeps the same order.
    responder->resolve(json::Json());
    restart();
    return;
  } else if (area == "process" && what == "exit") {
    responder->resolve(json::Json());
    exit(args.value("code", 0));
    return;
  } else if (area == "updater") {
    // Without an installed updater the page is told so, rather than being
    // answered "no update".
    if (!updater_) return answer(err("the updater cannot check for updates in this build"));
    // Unknown operations are refused before a pool task starts, so the last else inside the task
    // can only mean download_and_install.
    if (what != "check" && what != "download" && what != "install" && what != "download_and_install")
      return answer(errf("operation {} is not available in this shell", op));
    // Feed requests and downloads take their time: off the main thread.
    spawn_async([this, what, window, responder] {
      auto done = [](Result<void> r) -> Result<json::Json> {
        if (!r) return std::move(r).take_error();
        return json::Json();
      };
      // The download's course goes to the page that asked for it only.
      DownloadEvents events = [this, window](const DownloadEvent& e) {
        (void)emit_to(window, kDownloadEventName, e.to_json());
      };
      Result<json::Json> r = json::Json();
      if (what == "check") {
        auto c = updater_->check();
        // No update is answered as null and a failed check as an error, so the page can tell the
        // two apart.
        r = c ? Result<json::Json>(c.value() ? c.value()->to_json() : json::Json())
              : Result<json::Json>(std::move(c).take_error());
      } else if (what == "download") {
        r = done(updater_->download(events));
      } else if (what == "install") {
        r = done(updater_->install());
      } else {
        r = done(updater_->download_and_install(events));
      }
      if (r.ok())
        responder->resolve(std::move(r.value()));
      else
        responder->reject(r.error());
    });
    return;
  }
  // Unknown areas end here, and so do unmatched operations of event, dialog, download and process;
  // the other areas refuse theirs themselves.
  answer(errf("operation {} is not available in this shell", op));
}

// A file the page hands over as a browser download keeps it: into the user's
// downloads folder under the page's name, beside (never over) a file already
// there. The answer is the path written, so the page reports what happened.
void ShellCore::save_download(const json::Json& args, const std::shared_ptr<ipc::Responder>& responder) {
  // The name, the folder and the presence of the data are checked before a pool task starts;
  // whether the data is Base64 shows only inside the task.
  std::string name = string_arg(args, "fileName");
  if (!plain_file_name(name)) return responder->reject("invalid download file name");
  auto dir = backend_.downloads_dir();
  if (!dir) return responder->reject(dir.error());
  auto data = args.find("data");
  if (data == args.end() || !data->is_string()) return responder->reject("download data missing");
  // Decoding and the durable write take their time: off the main thread.
  spawn_async([dir = *dir, name, text = data->get<std::string>(), responder] {
    auto bytes = base64::decode(text);
    if (!bytes) return responder->reject("download data is not Base64");
    auto written = fs::write_atomic_new(dir, name, *bytes);
    if (!written) {
      spdlog::warn("[shell] could not save the download {}: {}", name, written.error());
      return responder->reject(written.error());
    }
    responder->resolve(json::Json(written->string()));
  });
}

json::Json DownloadEvent::to_json() const {
  // An unknown length is sent as null, so contentLength is present in every Started event.
  // Finished leaves the switch and carries nothing but its name.
  switch (kind) {
    case Kind::Started:
      return json::Json{{"event", "Started"},
                        {"contentLength", content_length ? json::Json(*content_length) : json::Json()}};
    case Kind::Progress:
      return json::Json{{"event", "Progress"}, {"chunkLength", chunk_length}};
    case Kind::Finished:
      break;
  }
  return json::Json{{"event", "Finished"}};
}

Result<json::Json> ShellCore::app_op(std::string_view op) {
  if (op == "version") return json::Json(context_.version);
  if (op == "name") return json::Json(context_.product_name);
  if (op == "identifier") return json::Json(context_.identifier);
  if (op == "shell_version") return json::Json("quor-gtk-1");
  if (op == "bundle_type") return json::Json("deb");
  if (op == "supports_multiple_windows") return json::Json(true);
  return errf("operation app|{} is not available in this shell", op);
}

Result<json::Json> ShellCore::store_op(std::string_view op, const json::Json& args) {
  auto file = store_file(args);
  if (!file) return std::move(file).take_error();
  // Opened before the operation is looked at, so when opening fails the page gets that error, even
  // for an operation that does not exist.
  auto opened = store::JsonStore::open(*file);
  if (!opened) return std::move(opened).take_error();
  auto& s = *opened.value();
  std::string key = string_arg(args, "key");
  if (op == "load") return json::Json(*file);
  if (op == "get") {
    auto v = s.get(key);
    // "exists" tells a stored null from a missing key, since both send a null value.
    return json::Json{{"value", v ? *v : json::Json()}, {"exists", v.has_value()}};
  }
  if (op == "set") {
    // Only an absent value is refused; an explicit null is stored like any other.
    if (!args.contains("value")) return err("store set needs a value");
    s.set(key, args["value"]);
    return json::Json();
  }
  if (op == "save") {
    auto r = s.save();
    if (!r) return std::move(r).take_error();
    return json::Json();
  }
  if (op == "has") return json::Json(s.has(key));
  if (op == "delete") return json::Json(s.remove(key));
  if (op == "clear") {
    s.clear();
    return json::Json();
  }
  if (op == "keys") return json::Json(s.keys());
  if (op == "length") return json::Json(s.size());
  if (op == "entries") return json::Json::parse(s.entries().dump());
  if (op == "reload") {
    auto r = s.reload();
    if (!r) return std::move(r).take_error();
    return json::Json();
  }
  return errf("operation store|{} is not available in this shell", op);
}

void ShellCore::page_reset(const std::string& window) {
  // Counts left over from the previous page would keep events flowing to a page that has not asked
  // for them.
  std::lock_guard lk(mu_);
  listeners_.erase(window);
}

void ShellCore::add_window(const std::string& label) {
  // Each label should be added once: deliver walks this list, and a duplicate would receive every
  // event twice.
  std::lock_guard lk(mu_);
  windows_.push_back(label);
}

void ShellCore::remove_window(const std::string& label) {
  std::lock_guard lk(mu_);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), label), windows_.end());
  listeners_.erase(label);
  // out_mu_ is taken while mu_ is held; code that needs both must keep this order, or two threads
  // could block each other. Events still queued for the window are dropped with its outbox.
  std::lock_guard out(out_mu_);
  outbox_.erase(label);
}

std::vector<std::string> ShellCore::windows() const {
  std::lock_guard lk(mu_);
  return windows_;
}

namespace {
template <typename J>
std::string message_of(std::string_view event, const J& payload) {
  J msg{{"event", event}, {"payload", payload}};
  // Invalid UTF-8 in a string is written as U+FFFD, where the default handler would throw. Event
  // "level" with payload 0.5 becomes {"event":"level","payload":0.5}.
  return msg.dump(-1, ' ', false, J::error_handler_t::replace);
}
}  // namespace

std::string ShellCore::event_message(std::string_view event, const json::Json& payload) {
  return message_of(event, payload);
}

void ShellCore::deliver(std::string_view target, std::string_view event, const std::function<std::string()>& make) {
  // Receivers are collected under mu_ and served after its release, because delivery takes out_mu_
  // and calls into the backend. A window qualifies when the target is "*" or its own label and its
  // count for the event is above 0.
  std::vector<std::string> to;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : windows_) {
      if (target != "*" && w != target) continue;
      auto it = listeners_.find(w);
      if (it == listeners_.end()) continue;
      auto e = it->second.find(std::string(event));
      if (e != it->second.end() && e->second > 0) to.push_back(w);
    }
  }
  // Without a receiver the message is not built at all, which is why it comes as a function;
  // otherwise it is built once for all of them.
  if (to.empty()) return;
  std::string message = make();
  if (on_main_thread()) {
    for (const auto& w : to) {
      // Earlier events from other threads may still be queued; they go first so that this one does
      // not overtake them.
      flush_events(w);
      backend_.deliver_events(w, {message});
    }
  } else {
    // A sender on another thread may emit hundreds of events a second (the
    // microphone level after every captured chunk); one hand-over per event
    // would cost the page more than all it draws. The first event after a
    // quiet spell still goes at once.
    for (const auto& w : to) queue_event(w, message);
  }
}

void ShellCore::queue_event(const std::string& window, const std::string& message) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lk(out_mu_);
    Outbox& box = outbox_[window];
    box.messages.push_back(message);
    // A flush is already on its way and will take this message along.
    if (box.scheduled) return;
    box.scheduled = true;
    // A flush is due one kEventBatchInterval after the last delivery. If that was 10 ms ago, the
    // wait is the interval less 10 ms, rounded up to whole milliseconds so that the job does not
    // come early. Once the interval has passed, the delay stays 0.
    auto due = box.last_flush + kEventBatchInterval;
    auto now = std::chrono::steady_clock::now();
    if (due > now) delay = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  }
  auto job = [this, window] { flush_events(window); };
  if (delay.count() > 0)
    backend_.post_to_main_after(delay, job);
  else
    backend_.post_to_main(job);
}

void ShellCore::flush_events(const std::string& window) {
  std::vector<std::string> messages;
  {
    std::lock_guard lk(out_mu_);
    // The window may have been removed since the job was posted; find, unlike operator[], makes no
    // new outbox for it.
    auto it = outbox_.find(window);
    if (it == outbox_.end()) return;
    Outbox& box = it->second;
    // Cleared even when there is nothing to send, as after an early flush by a reply, so that the
    // next event posts a job again. last_flush moves only when messages go out.
    box.scheduled = false;
    if (box.messages.empty()) return;
    box.last_flush = std::chrono::steady_clock::now();
    // Swapped out under the lock and delivered after it, so other threads can go on queueing while
    // the backend works.
    messages.swap(box.messages);
  }
  backend_.deliver_events(window, messages);
}

std::shared_ptr<AppState> ShellCore::state() {
  if (!config_.managed_state) throw Panic("state not managed for field AppState");
  return config_.managed_state;
}

Result<void> ShellCore::emit(std::string_view event, const json::Json& payload) {
  // Succeeds even when no window listens for the event.
  deliver("*", event, [&] { return message_of(event, payload); });
  return ok();
}

Result<void> ShellCore::emit_ordered(std::string_view event, const json::OrderedJson& payload) {
  deliver("*", event, [&] { return message_of(event, payload); });
  return ok();
}

Result<void> ShellCore::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
  // An unknown label is an error, while a known window that does not listen for the event counts
  // as success.
  if (!has_window(label)) return errf("window {} not found", label);
  deliver(label, event, [&] { return message_of(event, payload); });
  return ok();
}

bool ShellCore::has_window(std::string_view label) {
  std::lock_guard lk(mu_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

void ShellCore::spawn_async(std::function<void()> task) { pool_.spawn(std::move(task)); }

void ShellCore::run_on_main(std::function<void()> job) {
  // Posted even when the caller is on the main thread, and not waited for, unlike on_main.
  backend_.post_to_main([job = std::move(job)] { run_loop_job("main", job); });
}

void ShellCore::exit(int code) {
  // The request goes through the main loop, so the call returns without waiting for the exit and
  // the caller has to expect to run on for a while.
  backend_.post_to_main([this, code] { backend_.request_exit(code); });
}

bool ShellCore::serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (on_main_thread()) return backend_.serve_main_until(done, limit);
  return AppHandle::serve_main_until(done, limit);
}

void ShellCore::restart() {
  backend_.post_to_main([this] { backend_.request_restart(); });
}

Result<json::Json> ShellCore::window_command(std::string_view label, std::string_view op, const json::Json& args) {
  std::string l(label), o(op);
  // Called from a pool thread, this blocks until the main loop has run the operation; on the main
  // thread it runs directly.
  return on_main<Result<json::Json>>([this, l, o, args] { return backend_.window_op(l, o, args); });
}

Result<std::optional<DialogSelection>> ShellCore::save_file_dialog(const FileDialogRequest& opts) {
  // A pool task that asks for a file stays blocked until the backend returns the selection, which
  // leaves one thread fewer for other tasks meanwhile.
  return on_main<Result<std::optional<DialogSelection>>>([this, opts] { return backend_.save_file_dialog(opts); });
}

Result<std::optional<DialogSelection>> ShellCore::open_file_dialog(const FileDialogRequest& opts) {
  return on_main<Result<std::optional<DialogSelection>>>([this, opts] { return backend_.open_file_dialog(opts); });
}

Result<bool> ShellCore::message_dialog(const MessageDialogOptions& opts) {
  return on_main<Result<bool>>([this, opts] { return backend_.message_dialog(opts); });
}

Result<void> ShellCore::set_level_meter(std::string_view label, std::optional<LevelMeter> meter) {
  std::string l(label);
  // Copies of the meter share its level through a shared pointer, so values written after this
  // call still reach the backend's copy.
  return on_main<Result<void>>([this, l, meter = std::move(meter)] { return backend_.set_level_meter(l, meter); });
}

}  // namespace quor::shell
