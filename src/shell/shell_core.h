#pragma once
// The platform-neutral half of the shell: the application handle the
// features see, the bridge that routes page calls (the shell's own "plugin:"
// operations through the grant table, everything else to the registry),
// event delivery to windows by label, the async pool and the pages' store.
// A backend (GTK here, a fake in tests) supplies the windows and the loop.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ipc/ipc.h"
#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/pool.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace quor::shell {

// What the core needs of a platform. Every call but post_to_main comes on
// the main thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void post_to_main(std::function<void()> job) = 0;
  // The same, run no sooner than `delay` from now.
  virtual void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> job) {
    (void)delay;
    post_to_main(std::move(job));
  }
  // Hands events, in order, to the page of one window: each message a JSON
  // object {"event", "payload"} for the page's client module.
  virtual void deliver_events(const std::string& label, const std::vector<std::string>& messages) = 0;
  virtual Result<json::Json> window_op(std::string_view label, std::string_view op, const json::Json& args) = 0;
  virtual Result<std::optional<DialogSelection>> save_file_dialog(const FileDialogRequest& o) = 0;
  virtual Result<std::optional<DialogSelection>> open_file_dialog(const FileDialogRequest& o) = 0;
  virtual Result<bool> message_dialog(const MessageDialogOptions& o) = 0;
  virtual Result<void> set_level_meter(std::string_view label, std::optional<LevelMeter> meter) {
    return errf("no window {}: this shell draws no meter", label);
  }
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
  // On the main thread: runs the loop's pending work until `done` holds or
  // the limit has passed; true when it held. A backend without a loop waits.
  virtual bool serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return poll_until_done(done, limit);
  }
  virtual DeepLinkFacility* deep_links() = 0;
  virtual TrayFacility* tray() { return nullptr; }
  // The folder where the user's downloads go.
  virtual Result<std::filesystem::path> downloads_dir() { return err("this shell keeps no downloads"); }
};

// The page side's answer channel; called once, on the main thread.
// The answer keeps the member order the command produced.
using PageReply = std::function<void(bool ok, json::OrderedJson value)>;

class ShellCore : public AppHandle {
 public:
  ShellCore(ShellConfig config, ApplicationContext context, Backend& backend, std::size_t pool_threads = 4);
  ~ShellCore() override;

  // Marks the calling thread as the main thread (the one running the loop).
  void bind_main_thread();
  bool on_main_thread() const override;

  // One message from a page: {"cmd": name, "args": {...}}. `page_uri` is the
  // page's current address: only pages of the application origin are served;
  // anything else is dropped without an answer.
  void dispatch(const std::string& window, const std::string& page_uri, const json::Json& message, PageReply reply);

  // A page (re)loaded in a window: its event subscriptions are gone.
  void page_reset(const std::string& window);
  // Windows the backend created, in creation order.
  void add_window(const std::string& label);
  void remove_window(const std::string& label);
  std::vector<std::string> windows() const;

  const ApplicationContext& context() const { return context_; }
  ShellConfig& config() { return config_; }
  // The updater the page's updater calls reach; none until one is installed.
  void set_updater(std::unique_ptr<Updater> updater) { updater_ = std::move(updater); }
  // Lets queued async tasks end; called once the loop has stopped.
  void shutdown_pool() { pool_.shutdown(); }

  // ---- AppHandle ----
  std::shared_ptr<AppState> state() override;
  Result<void> emit(std::string_view event, const json::Json& payload) override;
  Result<void> emit_ordered(std::string_view event, const json::OrderedJson& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  bool has_window(std::string_view label) override;
  void spawn_async(std::function<void()> task) override;
  void run_on_main(std::function<void()> job) override;
  void exit(int code) override;
  bool serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
  Result<json::Json> window_command(std::string_view label, std::string_view op, const json::Json& args) override;
  Result<std::optional<DialogSelection>> save_file_dialog(const FileDialogRequest& o) override;
  Result<std::optional<DialogSelection>> open_file_dialog(const FileDialogRequest& o) override;
  Result<bool> message_dialog(const MessageDialogOptions& o) override;
  Result<void> set_level_meter(std::string_view label, std::optional<LevelMeter> meter) override;
  void restart() override;
  DeepLinkFacility* deep_links() override { return backend_.deep_links(); }
  TrayFacility* tray() override { return backend_.tray(); }

  // The message that hands an event to a page's client module: valid JSON
  // (and UTF-8) whatever the payload's strings hold.
  static std::string event_message(std::string_view event, const json::Json& payload);
  // Events sent from other threads reach a window at most once a frame,
  // together; nothing is dropped.
  static constexpr std::chrono::milliseconds kEventBatchInterval{16};
  // Hands a window's queued events to its page now (main thread). Answers to
  // the page's calls go after it, so that no answer overtakes an event sent
  // before it.
  void flush_events(const std::string& window);

 private:
  void plugin_call(const std::string& window, const std::string& op, const json::Json& args,
                   const std::shared_ptr<ipc::Responder>& responder);
  Result<json::Json> store_op(std::string_view op, const json::Json& args);
  void save_download(const json::Json& args, const std::shared_ptr<ipc::Responder>& responder);
  Result<json::Json> app_op(std::string_view op);
  // `message` makes the event's message text, only when a window listens.
  void deliver(std::string_view target, std::string_view event, const std::function<std::string()>& message);
  void queue_event(const std::string& window, const std::string& message);
  // Runs fn on the main thread and waits for its result.
  template <typename T>
  T on_main(std::function<T()> fn);

  ShellConfig config_;
  ApplicationContext context_;
  Backend& backend_;
  std::unique_ptr<Updater> updater_;
  TaskPool pool_;
  std::atomic<std::thread::id> main_thread_{};
  mutable std::mutex mu_;
  std::vector<std::string> windows_;
  // window → event name → number of page listeners
  std::map<std::string, std::map<std::string, int>, std::less<>> listeners_;
  // Events from other threads waiting for their window's next batch.
  struct Outbox {
    std::vector<std::string> messages;
    bool scheduled = false;
    std::chrono::steady_clock::time_point last_flush{};
  };
  std::mutex out_mu_;
  std::map<std::string, Outbox, std::less<>> outbox_;
};

}  // namespace quor::shell
