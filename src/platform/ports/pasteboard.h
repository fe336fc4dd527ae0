#pragma once
// The system clipboard as the text-insertion code sees it: complete
// snapshots that can be put back later, plain text in and out, and a change
// count that tells callers whether anybody wrote to it in the meantime.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace quor::platform {

struct ClipboardRepresentation {
  std::string pasteboard_type;  // the type's name as UTF-8 (an X11 target name here)
  std::vector<std::uint8_t> data;
};

struct ClipboardItemSnapshot {
  std::vector<ClipboardRepresentation> representations;  // never empty
};

// Owns copies of every byte: it can outlive later clipboard changes and move
// between threads.
struct ClipboardSnapshot {
  std::vector<ClipboardItemSnapshot> items;
};

// Error texts answered by every pasteboard implementation.
inline constexpr const char* kPasteboardUnavailable = "Failed to access the clipboard";
inline constexpr const char* kNoPlainText = "Clipboard does not contain plain text";
inline constexpr const char* kTextNotUtf8 = "Clipboard text is not UTF-8";
inline constexpr const char* kNothingRestored = "No clipboard item representations could be restored";
inline constexpr const char* kWriteRefused = "The clipboard refused the written items";

class PasteboardPort {
 public:
  virtual ~PasteboardPort() = default;
  virtual Result<ClipboardSnapshot> snapshot() = 0;
  // Clears the clipboard, then offers the snapshot's contents again; an
  // empty snapshot leaves the clipboard empty.
  virtual Result<void> restore(ClipboardSnapshot snapshot) = 0;
  // Rises on every change of the clipboard's contents, our own included.
  virtual Result<std::int64_t> change_count() = 0;
  // True when the text now is the clipboard's plain text.
  virtual bool stage_text(const std::string& text) = 0;
  // The text a paste's chord is about to insert: the clipboard's, except
  // where the platform types the text instead of pasting it (a desktop
  // without clipboard access), which keeps it for the chord and leaves the
  // clipboard alone. True when the chord will insert it.
  virtual bool stage_for_paste(const std::string& text) { return stage_text(text); }
  virtual Result<std::string> read_text() = 0;
  // How many requests of other programs for contents we offer have been
  // answered in full so far. Where programs read the clipboard only after
  // they handled a paste chord (X11), this tells when the old contents may be
  // put back; nullopt where the platform hands the contents over at once.
  // With a reader (a window of the focus port's frontmost_window) only the
  // requests of the program that owns that window count, where the platform
  // tells who asked: a clipboard manager copying every new owner at once is
  // not the paste's target.
  virtual std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader = std::nullopt) {
    return std::nullopt;
  }
  // X11's primary selection, lent for a paste into a program that pastes
  // only from there (a stock xterm): it then offers what the clipboard
  // offers now, ours, and keeps what it held before for return_primary.
  // False where there is no primary selection or it could not be taken.
  virtual bool lend_primary() { return false; }
  // Gives the primary selection back what it held before lend_primary,
  // unless somebody selected something since.
  virtual void return_primary() {}
  // Called at exit: contents that only we hold would vanish with us, so they
  // are handed to the system's clipboard keeper where there is one. True
  // when it took them.
  virtual bool keep_after_exit() { return false; }
};

}  // namespace quor::platform
