#pragma once
// LoadedBackend: the application's handle on the loaded model. It serialises
// all use of the backend, stamps the last use for the residency manager,
// catches failures that escape a backend call and quarantines a backend that
// crashed or broke, so no further dictation uses it until the model is loaded
// again.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "core/util/clock.h"
#include "core/util/poison_mutex.h"
#include "core/util/result.h"
#include "speech/transcriber/backend.h"

namespace quor::transcriber {

// Failure codes of decode(); the dictation flow sees only these.
inline constexpr const char* kDecoderQuarantined = "decoder_quarantined";
inline constexpr const char* kDecoderPanicked = "decoder_panicked";
inline constexpr const char* kTranscriptionFailed = "transcription_failed";

// Called after every backend call made through decode() (the residency
// manager installs its wake-up here; nothing is called while none is set).
void set_backend_used_hook(std::function<void()> hook);

class LoadedBackend : public std::enable_shared_from_this<LoadedBackend> {
 public:
  static std::shared_ptr<LoadedBackend> create(std::unique_ptr<TranscriberBackend> backend,
                                               Clock& clock = default_clock());
  LoadedBackend(const LoadedBackend&) = delete;
  LoadedBackend& operator=(const LoadedBackend&) = delete;

  const std::string& model_id() const { return model_id_; }
  bool is_quarantined() const { return quarantined_.load(std::memory_order_acquire); }

  // Runs op(const TranscriberBackend&) -> Result<T> under the backend lock and
  // returns its value, or one of the failure codes above.
  template <typename Op>
  auto decode(Op&& op) -> std::invoke_result_t<Op&, const TranscriberBackend&>;

  // Restores a released backend on the thread "quor-model-restore".
  void prepare_in_background();

  // Releases the backend when no call is running, it is not quarantined and it
  // has been idle for at least idle_limit.
  bool try_release_if_idle(std::chrono::nanoseconds idle_limit);

  // Runs fn(const TranscriberBackend&) only when the backend lock is free and
  // sound; nullopt when a call is running or the lock is damaged.
  template <typename Fn>
  auto try_with_backend(Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, const TranscriberBackend&>>;

  Clock::TimePoint last_use();

 private:
  LoadedBackend(std::unique_ptr<TranscriberBackend> backend, Clock& clock);

  // Holds the backend lock; marks it damaged when released while unwinding.
  class Hold {
   public:
    explicit Hold(LoadedBackend& lb, std::unique_lock<std::mutex> lk)
        : lb_(lb), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    ~Hold() {
      if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) lb_.damaged_ = true;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LoadedBackend& lb_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  void quarantine();
  void stamp_use();
  bool backend_reports_broken() const;

  std::string model_id_;
  Clock& clock_;
  std::mutex backend_mu_;
  bool damaged_ = false;  // guarded by backend_mu_
  std::unique_ptr<TranscriberBackend> backend_;
  PoisonMutex<Clock::TimePoint> last_use_;
  std::atomic<bool> quarantined_{false};
};

template <typename Op>
auto LoadedBackend::decode(Op&& op) -> std::invoke_result_t<Op&, const TranscriberBackend&> {
  using R = std::invoke_result_t<Op&, const TranscriberBackend&>;
  if (is_quarantined()) return R(err(kDecoderQuarantined));
  std::unique_lock<std::mutex> lk(backend_mu_);
  if (damaged_) {
    quarantine();
    return R(err(kDecoderQuarantined));
  }
  Hold hold(*this, std::move(lk));
  if (is_quarantined()) return R(err(kDecoderQuarantined));

  std::optional<R> outcome;
  try {
    outcome.emplace(op(static_cast<const TranscriberBackend&>(*backend_)));
  } catch (...) {
    // The payload is dropped on purpose: the dictation flow sees only the code.
  }
  // The quarantine comes before the use is reported: the residency manager
  // woken by the report must already see it.
  const bool broken = !outcome || (!outcome->ok() && backend_reports_broken());
  if (broken) quarantine();
  stamp_use();
  if (broken) return R(err(kDecoderPanicked));
  if (outcome->ok()) return std::move(*outcome);
  return R(err(kTranscriptionFailed));
}

template <typename Fn>
auto LoadedBackend::try_with_backend(Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, const TranscriberBackend&>> {
  std::unique_lock<std::mutex> lk(backend_mu_, std::try_to_lock);
  if (!lk.owns_lock() || damaged_) return std::nullopt;
  Hold hold(*this, std::move(lk));
  return fn(static_cast<const TranscriberBackend&>(*backend_));
}

}  // namespace quor::transcriber
