#pragma once
// Copying text to the clipboard for the user (history copy, live host), and
// the process-wide pasteboard the core uses.
#include <memory>
#include <string>

#include "core/util/result.h"
#include "platform/ports/pasteboard.h"

namespace quor::paste {

// Writes text as the clipboard's plain text. When the write fails, the
// previous contents are put back unless another program wrote meanwhile.
Result<void> copy_text_with(platform::PasteboardPort& pasteboard, const std::string& text);

// The pasteboard installed at start-up (nullptr until then).
std::shared_ptr<platform::PasteboardPort> pasteboard();
void set_pasteboard(std::shared_ptr<platform::PasteboardPort> port);

// copy_text_with on the installed pasteboard.
Result<void> copy_text(const std::string& text);

}  // namespace quor::paste
