#pragma once
// Records the chords posted; can fail, and can run a hook in place of the
// target application's reaction (for example a copy into a FakePasteboard).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports/key_injection.h"

namespace quor::platform::testing {

class FakeKeyInjector final : public KeyInjectionPort {
 public:
  std::optional<std::string> fail;  // the error text to answer with
  std::function<void(Shortcut)> on_post;
  PasteSource source = PasteSource::Clipboard;  // what paste_source answers
  PasteSource paste_source() override { return source; }

  Result<void> post_shortcut(Shortcut s) override {
    std::function<void(Shortcut)> hook;
    {
      std::lock_guard lock(mutex_);
      if (fail) return err(*fail);
      posted_.push_back(s);
      hook = on_post;
    }
    if (hook) hook(s);
    return ok();
  }
  std::vector<Shortcut> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shortcut> posted_;
};

}  // namespace quor::platform::testing
