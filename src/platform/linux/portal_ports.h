#pragma once
// The text-insertion ports of a Wayland desktop that offers its portals
// instead of the compositor protocols (GNOME, KDE): the paste chord through
// the remote-desktop keyboard, the clipboard through that session's own
// clipboard where the portal service has one, and elsewhere the text typed
// key by key, the user's clipboard left alone.
//
// The session is opened once per start, on a thread of its own, so that the
// desktop's consent dialog comes up once and never holds the main thread;
// a paste made while the dialog is still up waits a little for it, then
// fails as a paste without keyboard events does.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/desktop_portal.h"
#include "platform/ports/key_injection.h"
#include "platform/ports/pasteboard.h"

namespace quor::platform::portal {

// The remote-desktop session of this start.
class RemoteSession : public std::enable_shared_from_this<RemoteSession> {
 public:
  // Starts opening it (the consent dialog is the desktop's). `token_file`
  // keeps the desktop's restore token where the interface can persist;
  // `focused_is_terminal` tells when the focused window takes Ctrl+Shift+V.
  static std::shared_ptr<RemoteSession> start(std::shared_ptr<DesktopPortal> portal, std::filesystem::path token_file,
                                              bool want_clipboard, std::chrono::milliseconds dialog_timeout,
                                              std::function<bool()> focused_is_terminal);
  ~RemoteSession();

  // The session once the desktop answered, waiting at most `wait` for that;
  // nullptr while it has not, or when no session could be opened.
  std::shared_ptr<RemoteDesktop> get(std::chrono::milliseconds wait);
  // The session's clipboard once it was granted one; nullptr otherwise.
  std::shared_ptr<PortalClipboard> clipboard(std::chrono::milliseconds wait);
  // Pending while the desktop has not answered; Refused when no session
  // could be opened at all.
  Consent consent();
  // Asks the desktop again when its consent was refused or withdrawn (a new
  // session, with its dialog); nothing while it is granted or pending.
  void ask_again();

 private:
  RemoteSession() = default;
  void open_async();

  std::shared_ptr<DesktopPortal> portal_;
  std::filesystem::path token_file_;
  bool want_clipboard_ = false;
  std::chrono::milliseconds dialog_timeout_{};
  std::function<bool()> terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opening_ = false;
  std::shared_ptr<RemoteDesktop> session_;
  std::shared_ptr<PortalClipboard> clipboard_;
  std::string error_;
};

// The clipboard and the paste chord of the portal path in one: where the
// session has a clipboard, they are that clipboard and the chords; where it
// has none, the text a paste stages is what its chord types, nothing of the
// clipboard is read or written, and a copy to the clipboard fails.
class PortalTextInsertion final : public PasteboardPort, public KeyInjectionPort {
 public:
  explicit PortalTextInsertion(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}

  Result<ClipboardSnapshot> snapshot() override;
  Result<void> restore(ClipboardSnapshot snapshot) override;
  Result<std::int64_t> change_count() override;
  bool stage_text(const std::string& text) override;
  bool stage_for_paste(const std::string& text) override;
  Result<std::string> read_text() override;
  std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader) override;
  Result<void> post_shortcut(Shortcut shortcut) override;

  // How long a paste waits for a desktop that has not answered yet.
  static constexpr std::chrono::milliseconds kConsentWait{5000};

 private:
  std::shared_ptr<RemoteSession> session_;
  std::mutex mu_;
  std::string staged_;
  std::int64_t typed_generation_ = 0;
};

// The keyboard chords alone, for a compositor whose data control serves the
// clipboard but which gives ordinary clients no virtual keyboard.
class PortalChords final : public KeyInjectionPort {
 public:
  explicit PortalChords(std::shared_ptr<RemoteSession> session) : session_(std::move(session)) {}
  Result<void> post_shortcut(Shortcut shortcut) override;

 private:
  std::shared_ptr<RemoteSession> session_;
};

}  // namespace quor::platform::portal
