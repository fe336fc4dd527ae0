#pragma once
// An in-memory clipboard with the change-count rules of the real one, and
// switches to make each operation fail.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ports/pasteboard.h"

namespace quor::platform::testing {

class FakePasteboard final : public PasteboardPort {
 public:
  static constexpr const char* kTextType = "UTF8_STRING";

  // Failure switches: set the error text an operation answers with.
  std::optional<std::string> fail_snapshot, fail_restore, fail_change_count, fail_read;
  bool fail_stage = false;
  // A failed stage_text still moves the change count by this much (a write
  // that cleared the clipboard, then failed).
  int failed_stage_count_step = 0;

  Result<ClipboardSnapshot> snapshot() override {
    std::lock_guard lock(mutex_);
    ++calls.snapshot;
    if (fail_snapshot) return err(*fail_snapshot);
    return contents_;
  }

  Result<void> restore(ClipboardSnapshot snapshot) override {
    std::lock_guard lock(mutex_);
    ++calls.restore;
    // The clipboard is cleared whatever happens next.
    contents_ = {};
    ++count_;
    if (fail_restore) return err(*fail_restore);
    ClipboardSnapshot kept;
    for (auto& item : snapshot.items) {
      ClipboardItemSnapshot out;
      for (auto& rep : item.representations)
        if (!rep.pasteboard_type.empty()) out.representations.push_back(std::move(rep));
      if (!out.representations.empty()) kept.items.push_back(std::move(out));
    }
    if (!snapshot.items.empty() && kept.items.empty()) return err(kNothingRestored);
    contents_ = std::move(kept);
    return ok();
  }

  Result<std::int64_t> change_count() override {
    std::lock_guard lock(mutex_);
    ++calls.change_count;
    if (fail_change_count) return err(*fail_change_count);
    return count_;
  }

  bool stage_text(const std::string& text) override {
    std::function<void()> hook;
    bool staged = true;
    {
      std::lock_guard lock(mutex_);
      ++calls.stage;
      hook = after_stage;
      if (fail_stage) {
        if (failed_stage_count_step) contents_ = {};
        count_ += failed_stage_count_step;
        staged = false;
      } else {
        set_text_locked(text);
      }
    }
    if (hook) hook();
    return staged;
  }

  // Runs after every stage_text, outside the fake's lock (a test's way to
  // break the clipboard right after a write).
  std::function<void()> after_stage;
  // What served_requests() answers for a reader (nullopt: the platform
  // cannot tell).
  std::function<std::optional<std::uint64_t>(std::optional<std::uint64_t> reader)> served;
  std::optional<std::uint64_t> served_requests(std::optional<std::uint64_t> reader) override {
    return served ? served(reader) : std::nullopt;
  }

  // The primary selection's lending: whether it can be lent, and the calls
  // in their order ("lend", "return").
  bool primary_lendable = true;
  std::function<void(const std::string& call)> on_primary;
  bool lend_primary() override {
    if (on_primary) on_primary("lend");
    return primary_lendable;
  }
  void return_primary() override {
    if (on_primary) on_primary("return");
  }

  Result<std::string> read_text() override {
    auto r = read_text_locked();
    if (auto hook = after_read) hook();
    return r;
  }
  // Runs after every read_text, outside the fake's lock.
  std::function<void()> after_read;

  // What another application does: replace the contents.
  void external_copy(ClipboardSnapshot contents) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(contents);
    ++count_;
  }
  void external_copy_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    set_text_locked(text);
  }
  ClipboardSnapshot contents() {
    std::lock_guard lock(mutex_);
    return contents_;
  }
  std::int64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  struct Calls {
    int snapshot = 0, restore = 0, change_count = 0, stage = 0, read = 0;
  } calls;

  static ClipboardSnapshot text_snapshot(const std::string& text) {
    ClipboardSnapshot s;
    s.items.push_back({{{kTextType, std::vector<std::uint8_t>(text.begin(), text.end())}}});
    return s;
  }

 private:
  Result<std::string> read_text_locked() {
    std::lock_guard lock(mutex_);
    ++calls.read;
    if (fail_read) return err(*fail_read);
    for (const auto& item : contents_.items)
      for (const auto& rep : item.representations)
        if (rep.pasteboard_type == kTextType) return std::string(rep.data.begin(), rep.data.end());
    return err(kNoPlainText);
  }
  void set_text_locked(const std::string& text) {
    contents_ = text_snapshot(text);
    ++count_;
  }
  std::mutex mutex_;
  ClipboardSnapshot contents_;
  std::int64_t count_ = 0;
};

}  // namespace quor::platform::testing
