/*
 * Keeps the process-wide pasteboard behind a mutex and writes text to it, undoing a failed write
 * by the same generation rule a paste uses.
 */
#include "dictation/paste/clipboard.h"

#include <mutex>

#include "dictation/paste/internal.h"

namespace quor::paste {

namespace {
std::mutex g_mu;
std::shared_ptr<platform::PasteboardPort> g_pasteboard;
}  // namespace

Result<void> copy_text_with(platform::PasteboardPort& pb, const std::string& text) {
  // Read before the snapshot: a copy landing between the two then shows in the count, and an older
  // snapshot cannot pass for the current contents.
  auto before = pb.change_count();
  auto snap = pb.snapshot();
  if (!snap) return err(snap.error());
  if (pb.stage_text(text)) return ok();
  // Without a known generation nobody can tell whose contents are there now.
  if (before) (void)detail::undo_failed_write(pb, std::move(*snap), *before);
  return err("Failed to copy text to clipboard.");
}

std::shared_ptr<platform::PasteboardPort> pasteboard() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_pasteboard;
}

void set_pasteboard(std::shared_ptr<platform::PasteboardPort> port) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_pasteboard = std::move(port);
}

Result<void> copy_text(const std::string& text) {
  // This shared_ptr copy keeps the port alive through the write, even if set_pasteboard replaces
  // it meanwhile.
  auto pb = pasteboard();
  if (!pb) return err(platform::kPasteboardUnavailable);
  return copy_text_with(*pb, text);
}

}  // namespace quor::paste
