#pragma once
// What the core sees of the application shell: the managed state, event
// emission, the async runtime, the main thread, and the few shell facilities
// that features call directly (window operations, dialogs, deep links).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timing/poll_until.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "shell/dialog.h"
#include "shell/level_meter.h"
#include "shell/tray.h"

namespace quor {
struct AppState;
}

namespace quor::shell {

// Anything that can emit an event to every window (the application handle or
// a window handle).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Json& payload) = 0;
  // The same for a payload whose member order is part of its form: the pages
  // get the members in the order they were written (Json sorts them).
  virtual Result<void> emit_ordered(std::string_view event, const json::OrderedJson& payload) = 0;
};

struct MessageDialogOptions {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info", "warning", "error"
  std::string buttons = "ok";  // "ok", "ok-cancel", "yes-no"
};

// The deep-link facility: the URLs the process was launched with and the
// URLs that arrive later (a second launch hands its URLs to this process).
class DeepLinkFacility {
 public:
  virtual ~DeepLinkFacility() = default;
  virtual Result<std::optional<std::vector<std::string>>> get_current() = 0;
  // The listener of "deep-link://new-url": its payload is a JSON array of URL
  // texts. Runs on the main thread.
  virtual void on_new_url(std::function<void(const json::Json& payload)> listener) = 0;
};

// How a shell without a loop waits for `done`: polling, at most `limit`;
// true when it held.
inline bool poll_until_done(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return timing::poll_until(limit, std::chrono::milliseconds(2), [&] { return done() ? std::optional(true) : std::nullopt; })
      .has_value();
}

class AppHandle : public Emitter {
 public:
  // The managed AppState; a Panic when none is managed (cannot happen after start-up).
  virtual std::shared_ptr<AppState> state() = 0;
  // Emits to one window by label; an error when no such window exists.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const json::Json& payload) = 0;
  // Whether a window with this label exists (created, shown or hidden).
  virtual bool has_window(std::string_view label) = 0;
  // Runs a task on the shell's async runtime (a small fixed pool).
  virtual void spawn_async(std::function<void()> task) = 0;
  // Posts a job to the main thread and returns at once.
  virtual void run_on_main(std::function<void()> job) = 0;
  // Whether the calling thread is the main thread (the one running the loop).
  virtual bool on_main_thread() const { return false; }
  // Asks the event loop to exit with the given code.
  virtual void exit(int code) = 0;
  // Waits until `done` holds, at most `limit`; true when it held. On the main
  // thread of a shell with a loop, the jobs posted to it keep running
  // meanwhile, so that what is awaited may still wait for them.
  virtual bool serve_main_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return poll_until_done(done, limit);
  }

  // Shows a save / open dialog and waits for the answer; nullopt when the
  // user cancelled. Must not be called on the main thread.
  virtual Result<std::optional<DialogSelection>> save_file_dialog(const FileDialogRequest& request) {
    return err("file dialogs are not available");
  }
  virtual Result<std::optional<DialogSelection>> open_file_dialog(const FileDialogRequest& request) {
    return err("file dialogs are not available");
  }

  // ---- shell facilities (the display-less test shell has none) ----
  // A window operation by label ("show", "hide", "set_focus", "set_size"
  // {width,height}, "set_position" {x,y}, "set_title" {title}, "is_visible",
  // "inner_size", "outer_position", "close", ...). Waits for the main thread
  // when called elsewhere.
  virtual Result<json::Json> window_command(std::string_view label, std::string_view op, const json::Json& args) {
    return errf("no window {}: this shell has no windows", label);
  }
  // Whether the window is on screen; one that does not exist, or whose
  // visibility cannot be read, counts as not shown.
  bool window_visible(std::string_view label) {
    auto r = window_command(label, "is_visible", json::Json::object());
    return r && r->is_boolean() && r->get<bool>();
  }
  // Lays a natively drawn level meter over a window's page, or (none) takes
  // it away; a later meter replaces the earlier. Waits for the main thread
  // when called elsewhere.
  virtual Result<void> set_level_meter(std::string_view label, std::optional<LevelMeter> meter) {
    return errf("no window {}: this shell draws no meter", label);
  }
  // True when the user confirmed (OK / Yes).
  virtual Result<bool> message_dialog(const MessageDialogOptions&) {
    return err("dialogs are not available in this shell");
  }
  // Ends the process after the exit steps and starts it again.
  virtual void restart() { exit(0); }
  virtual DeepLinkFacility* deep_links() { return nullptr; }
  // The status icons; none on a shell without a tray (tests, no display).
  virtual TrayFacility* tray() { return nullptr; }
};

}  // namespace quor::shell
