#pragma once
// The CLIPBOARD selection of an X11 display, served by a thread of our own on
// a connection of our own, so no toolkit main loop is needed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/util/clock.h"
#include "platform/ports/pasteboard.h"

namespace quor::platform::x11 {

class X11Clipboard final : public PasteboardPort {
 public:
  struct Options {
    // How long a clipboard owner may take to answer one request (or to send
    // the next piece of a large transfer).
    std::chrono::milliseconds answer_timeout{1000};
    // Contents larger than this travel in pieces of this size (INCR).
    std::size_t chunk_bytes = 1 << 20;
  };

  // Connects to the display (nullptr: $DISPLAY) and starts the owner thread.
  static Result<std::unique_ptr<X11Clipboard>> open(const char* display_name, Options options,
                                                    Clock& clock = default_clock());
  static Result<std::unique_ptr<X11Clipboard>> open(const char* display_name = nullptr) {
    return open(display_name, Options{});
  }
  ~X11Clipboard() override;

  Result<ClipboardSnapshot> snapshot() override;
  Result<void> restore(ClipboardSnapshot snapshot) override;
  Result<std::int64_t> change_count() override;
  bool stage_text(const std::string& text) override;
  Result<std::string> read_text() override;
  // A reader's requests: those of the client that created its window.
  std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader = std::nullopt) override;
  bool lend_primary() override;
  void return_primary() override;
  // While we own the clipboard and a clipboard manager runs, hands our
  // contents to it and waits until it has taken them; true when it did.
  bool keep_after_exit() override;

  // Called on the owner thread whenever another client asks us for data (not
  // for TARGETS or TIMESTAMP), with the target's name.
  void set_fetch_observer(std::function<void(const std::string& target)> observer);

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ISO 8859-1 text (the X11 STRING target) to UTF-8 and back; characters
// outside Latin-1 become '?'.
std::string latin1_to_utf8(std::string_view bytes);
std::string utf8_to_latin1(std::string_view text);

}  // namespace quor::platform::x11
