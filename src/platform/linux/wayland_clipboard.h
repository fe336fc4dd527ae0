#pragma once
// The clipboard of a Wayland session through the compositor's data-control
// protocol (zwlr_data_control_manager_v1), which lets a client without the
// keyboard focus read and set the selection. A thread of our own serves the
// compositor's requests on a connection of its own: our contents go out in
// pieces as fast as each reader takes them, so a large payload never blocks
// the other readers or the callers.
#include <chrono>
#include <memory>
#include <string>

#include "platform/ports/pasteboard.h"

namespace quor::platform::wayland {

class WaylandClipboard final : public PasteboardPort {
 public:
  struct Options {
    // How long a reader or a writer of clipboard contents may stay silent
    // before its transfer is given up.
    std::chrono::milliseconds transfer_timeout{2000};
  };

  // Connects to the compositor (nullptr: $WAYLAND_DISPLAY); an error when
  // it offers no data control.
  static Result<std::unique_ptr<WaylandClipboard>> open(const char* display_name, Options options);
  static Result<std::unique_ptr<WaylandClipboard>> open(const char* display_name = nullptr) {
    return open(display_name, Options{});
  }
  ~WaylandClipboard() override;

  Result<ClipboardSnapshot> snapshot() override;
  Result<void> restore(ClipboardSnapshot snapshot) override;
  Result<std::int64_t> change_count() override;
  bool stage_text(const std::string& text) override;
  Result<std::string> read_text() override;
  // Programs read the selection after they handled the paste chord, as on
  // X11: the count of reads of our contents answered in full.
  // Every reader counts: the compositor does not say who reads.
  std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader = std::nullopt) override;

  struct Impl;

 private:
  explicit WaylandClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::platform::wayland
