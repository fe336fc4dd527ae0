#pragma once
// The freedesktop desktop portals that stand in for compositor protocols on
// desktops which offer none to ordinary clients (GNOME, KDE): global
// shortcuts, a remote-desktop keyboard for the paste chord and for typing,
// and, where the portal service is new enough, the remote-desktop session's
// clipboard.
//
// Everything here talks to the portal frontend on the session bus through one
// private connection whose signals are handled on a thread of its own, so
// nothing waits for the GTK main loop. Every call is bounded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"
#include "platform/ports/key_injection.h"
#include "platform/ports/pasteboard.h"

namespace quor::platform::portal {

class Connection;

// The portal frontend as this process reaches it.
class DesktopPortal {
 public:
  // nullptr when there is no session bus or no portal service on it.
  static std::shared_ptr<DesktopPortal> connect(std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  ~DesktopPortal();

  // The interface's "version" property; nullopt when the frontend does not
  // offer the interface (no backend of this desktop implements it).
  std::optional<std::uint32_t> version(const std::string& interface);

  std::shared_ptr<Connection> connection() const { return conn_; }

 private:
  explicit DesktopPortal(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

// ---- global shortcuts ----

struct ShortcutRequest {
  std::string id;                 // stable across starts: "dictation", "transform", "custom:<id>"
  std::string description;        // what the desktop shows beside it
  std::string preferred_trigger;  // in the desktop's trigger form ("ALT+R"), empty for none
};

struct BoundShortcut {
  std::string id;
  std::string trigger_description;  // as the desktop describes the trigger it assigned
};

class GlobalShortcuts {
 public:
  // Called on the portal thread: a shortcut went down (true) or up (false).
  using EdgeHandler = std::function<void(const std::string& id, bool pressed)>;
  // Called on the portal thread when the desktop changed the triggers.
  using ChangeHandler = std::function<void(const std::vector<BoundShortcut>&)>;

  // Creates the session; an error when the portal refuses or does not answer.
  static Result<std::unique_ptr<GlobalShortcuts>> open(std::shared_ptr<DesktopPortal> portal, EdgeHandler on_edge,
                                                       ChangeHandler on_change,
                                                       std::chrono::milliseconds dialog_timeout);
  ~GlobalShortcuts();

  // Binds the list. A session binds once, so a second call closes the
  // session and binds on a new one. Answers what the desktop assigned (the
  // desktop may ask the user to confirm first: that is what the timeout bounds).
  Result<std::vector<BoundShortcut>> bind(const std::vector<ShortcutRequest>& shortcuts);
  // The triggers as the desktop last reported them.
  std::vector<BoundShortcut> bound() const;
  // Asks the desktop for the session's shortcuts and their triggers now.
  Result<std::vector<BoundShortcut>> list();

 private:
  struct State;
  explicit GlobalShortcuts(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// ---- remote desktop ----

// Consent states of the remote-desktop session.
enum class Consent { Pending, Granted, Refused, Closed };

class RemoteDesktop : public KeyInjectionPort {
 public:
  // Opens the session and asks for a keyboard: the desktop shows its consent
  // dialog here (once per start, or once ever where the portal can persist
  // the grant: its restore token is kept in `token_file`, 0600). With
  // `want_clipboard`, the session's clipboard is asked for too where offered.
  static Result<std::shared_ptr<RemoteDesktop>> open(std::shared_ptr<DesktopPortal> portal,
                                                     std::filesystem::path token_file, bool want_clipboard,
                                                     std::chrono::milliseconds dialog_timeout);
  ~RemoteDesktop() override;

  Consent consent() const;
  bool clipboard_enabled() const;

  // The paste or copy chord: Ctrl+V / Ctrl+C, with Shift where the focused
  // window is a terminal (as the predicate given below says).
  Result<void> post_shortcut(Shortcut shortcut) override;
  void set_terminal_predicate(std::function<bool()> focused_is_terminal);

  // Types the text key by key (keysyms), for desktops without any clipboard
  // access: the clipboard is left as it is.
  Result<void> type_text(std::string_view utf8);

  // For the clipboard below.
  std::shared_ptr<Connection> connection() const;
  std::string session_handle() const;

 private:
  struct State;
  explicit RemoteDesktop(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The keysym a code point is typed with.
std::uint32_t keysym_for(char32_t cp);

// ---- the remote-desktop session's clipboard ----

class PortalClipboard : public PasteboardPort {
 public:
  // nullptr when the session has no clipboard.
  static std::shared_ptr<PortalClipboard> open(std::shared_ptr<RemoteDesktop> session);
  ~PortalClipboard() override;

  Result<ClipboardSnapshot> snapshot() override;
  Result<void> restore(ClipboardSnapshot snapshot) override;
  Result<std::int64_t> change_count() override;
  bool stage_text(const std::string& text) override;
  Result<std::string> read_text() override;
  // Every reader counts: the portal does not say who reads.
  std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader = std::nullopt) override;

 private:
  struct State;
  explicit PortalClipboard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quor::platform::portal
