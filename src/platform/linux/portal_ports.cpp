/*
 * Opens the desktop's remote keyboard session on a detached thread and lets the paste ports wait a
 * bounded time for the outcome. The opening flag, session, clipboard and error change together
 * under one mutex, and a condition variable wakes the waiters once an attempt ends. The text port
 * works through the session's clipboard where there is one. Otherwise it keeps the staged text
 * itself, and a later shortcut types it, so staging has to come before the chord.
 */
#include "platform/linux/portal_ports.h"

#include <spdlog/spdlog.h>

#include "core/util/panic.h"

namespace quor::platform::portal {

std::shared_ptr<RemoteSession> RemoteSession::start(std::shared_ptr<DesktopPortal> portal,
                                                    std::filesystem::path token_file, bool want_clipboard,
                                                    std::chrono::milliseconds dialog_timeout,
                                                    std::function<bool()> focused_is_terminal) {
  // The constructor is private, which rules out make_shared. The shared_ptr has to exist before
  // open_async() runs, since weak_from_this() would otherwise give an empty pointer and the thread
  // would return at once.
  std::shared_ptr<RemoteSession> self(new RemoteSession());
  self->portal_ = std::move(portal);
  self->token_file_ = std::move(token_file);
  self->want_clipboard_ = want_clipboard;
  self->dialog_timeout_ = dialog_timeout;
  self->terminal_ = std::move(focused_is_terminal);
  self->open_async();
  return self;
}

RemoteSession::~RemoteSession() = default;

void RemoteSession::open_async() {
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so two callers of ask_again() that both saw a refusal
    // still start only one attempt.
    if (opening_) return;
    opening_ = true;
    session_.reset();
    clipboard_.reset();
    error_.clear();
  }
  // A weak pointer lets the object go away before the thread gets to run. Once locked, it stays
  // alive until the attempt ends.
  std::weak_ptr<RemoteSession> weak = weak_from_this();
  auto body = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Runs without mu_, since it may last as long as the dialog: consent() can answer Pending
    // meanwhile and get() can time out. The fields passed here are set before the first attempt
    // and not written afterwards, so they need no lock.
    auto opened = RemoteDesktop::open(self->portal_, self->token_file_, self->want_clipboard_, self->dialog_timeout_);
    std::shared_ptr<PortalClipboard> clipboard;
    if (opened.ok()) {
      opened.value()->set_terminal_predicate(self->terminal_);
      clipboard = PortalClipboard::open(opened.value());
      const Consent c = opened.value()->consent();
      spdlog::info("[portal] remote keyboard {}{}", c == Consent::Granted ? "allowed" : "refused",
                   c != Consent::Granted ? ""
                   : clipboard           ? ", with the session's clipboard"
                                         : ", no clipboard: dictated text is typed");
    } else {
      spdlog::warn("[portal] no remote keyboard session: {}", opened.error());
    }
    {
      // The flag and the results change under the same lock, so a waiter that sees opening_ false
      // also sees the session and clipboard of that attempt.
      std::lock_guard lock(self->mu_);
      self->opening_ = false;
      if (opened.ok()) self->session_ = std::move(opened.value());
      else self->error_ = opened.error();
      self->clipboard_ = std::move(clipboard);
    }
    self->cv_.notify_all();
  };
  try {
    spawn_named("quor-portal-remote", std::move(body)).detach();
  } catch (const std::system_error&) {
    // Without clearing the flag, consent() would stay Pending and ask_again() would do nothing
    // from then on. Cleared, with no session, it reads as Refused and can be tried again.
    std::lock_guard lock(mu_);
    opening_ = false;
    error_ = "failed to spawn thread";
  }
}

std::shared_ptr<RemoteDesktop> RemoteSession::get(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A wait of zero only looks at the present state.
  cv_.wait_for(lock, wait, [this] { return !opening_; });
  return opening_ ? nullptr : session_;
}

std::shared_ptr<PortalClipboard> RemoteSession::clipboard(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return !opening_; });
  // Consent is read on each call, as a session granted earlier may since have been closed; its
  // clipboard is then withheld though still stored.
  if (opening_ || !session_ || session_->consent() != Consent::Granted) return nullptr;
  return clipboard_;
}

Consent RemoteSession::consent() {
  std::lock_guard lock(mu_);
  if (opening_) return Consent::Pending;
  return session_ ? session_->consent() : Consent::Refused;
}

void RemoteSession::ask_again() {
  const Consent c = consent();
  if (c == Consent::Granted || c == Consent::Pending) return;
  spdlog::info("[portal] asking the desktop again for keyboard control");
  open_async();
}

namespace {

// The error of a chord that found no session to send it through.
Result<void> no_session(RemoteSession& session) {
  return session.consent() == Consent::Pending ? err("the desktop has not yet allowed keyboard control")
                                               : err("keyboard control is unavailable on this desktop");
}

}  // namespace

// ---- PortalTextInsertion ----

Result<ClipboardSnapshot> PortalTextInsertion::snapshot() {
  if (auto c = session_->clipboard(kConsentWait)) return c->snapshot();
  // Typed text leaves the clipboard as it is: there is nothing to put back.
  return ClipboardSnapshot{};
}

Result<void> PortalTextInsertion::restore(ClipboardSnapshot snapshot) {
  if (auto c = session_->clipboard(kConsentWait)) return c->restore(std::move(snapshot));
  // Without a clipboard, restoring means forgetting the staged text, so a paste chord sent after
  // this would type an empty string.
  std::lock_guard lock(mu_);
  staged_.clear();
  return {};
}

Result<std::int64_t> PortalTextInsertion::change_count() {
  if (auto c = session_->clipboard(kConsentWait)) return c->change_count();
  // Counts stagings for paste, so a caller comparing counts sees a change as with a real
  // clipboard: 0 before the first staging, 1 after it.
  std::lock_guard lock(mu_);
  return typed_generation_;
}

bool PortalTextInsertion::stage_text(const std::string& text) {
  // Without the session's clipboard nothing can be written to it.
  if (auto c = session_->clipboard(kConsentWait)) return c->stage_text(text);
  return false;
}

bool PortalTextInsertion::stage_for_paste(const std::string& text) {
  if (auto c = session_->clipboard(kConsentWait)) return c->stage_text(text);
  std::lock_guard lock(mu_);
  staged_ = text;
  ++typed_generation_;
  return true;
}

Result<std::string> PortalTextInsertion::read_text() {
  if (auto c = session_->clipboard(kConsentWait)) return c->read_text();
  return err(kPasteboardUnavailable);
}

std::optional<std::uint64_t> PortalTextInsertion::served_requests(std::optional<std::uint64_t> reader) {
  if (auto c = session_->clipboard(std::chrono::milliseconds(0))) return c->served_requests(reader);
  // Typed keys are there once sent: nothing reads late.
  return std::nullopt;
}

Result<void> PortalTextInsertion::post_shortcut(Shortcut shortcut) {
  auto session = session_->get(kConsentWait);
  if (!session) return no_session(*session_);
  // No further wait is needed, since get() returned a session and so the attempt has ended.
  if (session_->clipboard(std::chrono::milliseconds(0))) return session->post_shortcut(shortcut);
  if (shortcut == Shortcut::Copy)
    return err("the desktop gives no clipboard to read a selection from");
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Copied out so that mu_ is not held while the keys are being sent.
    text = staged_;
  }
  return session->type_text(text);
}

// ---- PortalChords ----

Result<void> PortalChords::post_shortcut(Shortcut shortcut) {
  auto session = session_->get(PortalTextInsertion::kConsentWait);
  if (!session) return no_session(*session_);
  return session->post_shortcut(shortcut);
}

}  // namespace quor::platform::portal
