/*
 * The backend keeps no state of its own beyond its model name: its const methods read and write a
 * control block held by shared_ptr. A test keeps a second pointer to that block, sets the answers
 * there and reads the counters back, even after the backend is gone. Preparing or transcribing
 * makes the model resident, and release undoes that.
 */
#pragma once
// A recogniser whose answers a test chooses, shared with the test through a
// control block so it can be steered after the loaded backend owns it.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "speech/transcriber/backend.h"

namespace quor::test {

struct FakeBackendControl {
  enum class WarmUp { Ok, Fail, Crash };
  std::atomic<WarmUp> warm_up{WarmUp::Ok};
  std::atomic<bool> resident{true};
  std::atomic<bool> broken{false};
  std::atomic<int> releases{0};
  std::atomic<int> prepares{0};
  std::atomic<int> destroyed{0};
  // This and text are plain fields without a lock, unlike the atomics above, so set them while no
  // other thread is using the backend.
  std::optional<std::chrono::nanoseconds> restore_cost;
  std::string text = "fake text";
};

class FakeBackend final : public transcriber::TranscriberBackend {
 public:
  FakeBackend(std::string model, std::shared_ptr<FakeBackendControl> c) : model_(std::move(model)), c_(std::move(c)) {}
  ~FakeBackend() override { c_->destroyed++; }
  std::string model_id() const override { return model_; }
  Result<std::string> transcribe_request(const transcriber::Samples&, const transcriber::TranscribeRequest&) const override {
    // Transcribing brings a released model back by itself, without counting as a prepare.
    c_->resident = true;
    return c_->text;
  }
  Result<transcriber::Transcript> transcribe_scored(const transcriber::Samples&,
                                                    const transcriber::TranscribeRequest&) const override {
    c_->resident = true;
    return transcriber::Transcript{c_->text, -0.1f};
  }
  Result<std::optional<std::vector<transcriber::TimedWord>>> transcribe_timed(
      const transcriber::Samples&, const transcriber::TranscribeRequest&) const override {
    // Success with an empty optional, which differs from an error: the call worked but there are
    // no word times.
    return std::optional<std::vector<transcriber::TimedWord>>{};
  }
  Result<void> warm_up() const override {
    switch (c_->warm_up.load()) {
      case FakeBackendControl::WarmUp::Ok: return ok();
      case FakeBackendControl::WarmUp::Fail: return err("warm-up failed");
      // Thrown rather than returned, so a caller that only checks the Result does not catch this
      // case.
      case FakeBackendControl::WarmUp::Crash: throw std::runtime_error("native crash");
    }
    return ok();
  }
  Result<void> prepare() const override {
    c_->prepares++;
    c_->resident = true;
    return ok();
  }
  bool release() const override {
    // Only a change from resident to released counts: two calls in a row return true, then false,
    // and add one to releases.
    if (!c_->resident) return false;
    c_->resident = false;
    c_->releases++;
    return true;
  }
  bool is_resident() const override { return c_->resident; }
  bool is_broken() const override { return c_->broken; }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return c_->restore_cost; }

 private:
  std::string model_;
  std::shared_ptr<FakeBackendControl> c_;
};

}  // namespace quor::test
