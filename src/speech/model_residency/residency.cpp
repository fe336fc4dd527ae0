/*
 * A single background thread decides when the loaded model's backend may give its memory back.
 * Uses of the backend arrive through a hook and are kept as a short history of pauses; each use,
 * and each pressure report, also wakes the thread. A pass then reads the model slot, derives an
 * idle time-out and either parks for the time left, asks the backend to release, or retries
 * shortly. Starting publishes the manager before connecting its inputs, and stopping disconnects
 * them before joining the thread and freeing the manager.
 */
#include "speech/model_residency/residency.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/app_state.h"
#include "core/util/panic.h"
#include "core/util/poison_mutex.h"
#include "platform/psi/psi_memory_pressure.h"
#include "speech/transcriber/loaded_backend.h"

namespace quor::model_residency {

using namespace std::chrono;
using transcriber::LoadedBackend;

// Pauses under 60 s count as one burst of work: they are not stored, yet they still move last_use.
// Uses at 0, 30 and 100 s therefore store one gap, 70 s. A time earlier than the last use counts
// as a zero gap.
void UsageHistory::record(Clock::TimePoint now) {
  if (last_use) {
    Clock::Duration gap = now > *last_use ? now - *last_use : Clock::Duration::zero();
    if (duration_cast<seconds>(gap) >= kShortestGap) {
      if (gaps.size() >= kHistorySize) gaps.pop_front();
      gaps.push_back(gap);
    }
  }
  last_use = now;
}

// A restore cost of 2 s gives 240 s; 0.1 s gives 12 s, raised to 60 s; 10 s gives 1200 s, cut to
// 600 s.
Clock::Duration base_timeout(std::optional<nanoseconds> cost) {
  if (!cost) return kDefaultTimeout;
  Clock::Duration base = duration_cast<Clock::Duration>(*cost * kRestoreCostFactor);
  return std::clamp<Clock::Duration>(base, kMinTimeout, kMaxTimeout);
}

Clock::Duration idle_timeout(bool pressure, Clock::Duration base, const std::deque<Clock::Duration>& all_gaps) {
  if (pressure) return kPressureTimeout;
  std::vector<Clock::Duration> kept;
  // Breaks over 30 minutes are left out, so a lunch break does not stretch the time-out.
  for (auto g : all_gaps)
    if (g <= kLongestGap) kept.push_back(g);
  if (kept.size() < kFewestGaps) return base;
  std::sort(kept.begin(), kept.end());
  const std::size_t n = kept.size();
  // Integer form of the nearest-rank percentile. Gaps of 100, 200, 300 and 400 s give index 2, so
  // p is 300 s and the candidate 375 s. The kFewestGaps check above keeps n at 3 or more, so the
  // subtraction cannot wrap.
  const std::size_t index = (3 * n + 3) / 4 - 1;  // ceil(3n/4) - 1
  const Clock::Duration p = kept[index];
  const Clock::Duration candidate = p + p / 4;
  // The history can lengthen the base but not shorten it.
  if (candidate < base) return base;
  return std::min<Clock::Duration>(candidate, kMaxTimeout);
}

namespace {

class Manager {
 public:
  explicit Manager(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  void record_use() {
    {
      auto h = history_.lock_take_over();
      h->record(default_clock().now());
    }
    unpark();
  }

  void unpark() {
    {
      // The token is set under the mutex that park() waits with, so a wake-up cannot fall between
      // its check and its sleep.
      std::lock_guard<std::mutex> lk(park_mu_);
      token_ = true;
    }
    park_cv_.notify_all();
  }

  void set_pressure(bool on) {
    // Stored before the wake-up, so the pass that follows sees the new level.
    pressure_.store(on, std::memory_order_release);
    unpark();
  }

  void run();
  std::optional<Clock::Duration> pass();
  void request_stop() {
    {
      std::lock_guard<std::mutex> lk(park_mu_);
      stop_ = true;
      token_ = true;
    }
    park_cv_.notify_all();
  }

  std::thread thread;
  std::unique_ptr<platform::MemoryPressureSource> pressure_source;
  std::atomic<std::uint64_t> passes{0};
  // Keeps its old value through passes that return before computing a time-out, such as those that
  // find no backend.
  PoisonMutex<std::optional<Clock::Duration>> last_timeout;
  std::atomic<bool> pressure_{false};
  PoisonMutex<UsageHistory> history_;

 private:
  // Waits for an unpark or the time-out; an unpark that came first is kept.
  // False once the manager is asked to stop (tests only).
  bool park(std::optional<Clock::Duration> timeout) {
    std::unique_lock<std::mutex> lk(park_mu_);
    if (timeout) {
      // A zero time-out skips the wait, which makes the next pass run at once.
      if (*timeout > Clock::Duration::zero()) park_cv_.wait_for(lk, *timeout, [&] { return token_; });
    } else {
      park_cv_.wait(lk, [&] { return token_; });
    }
    // Several wake-ups before this point merge into one pass.
    token_ = false;
    return !stop_;
  }

  std::shared_ptr<AppState> state_;
  std::mutex park_mu_;
  std::condition_variable park_cv_;
  bool token_ = false;
  bool stop_ = false;
};

void Manager::run() {
  // Empty at first, so the first pass waits for an unpark; start() supplies it by recording a use.
  std::optional<Clock::Duration> wait;
  while (park(wait)) {
    wait = pass();
    passes.fetch_add(1, std::memory_order_acq_rel);
  }
}

// One look at the slot; answers how long to park (none: until woken).
std::optional<Clock::Duration> Manager::pass() {
  // This shared pointer keeps the backend alive after the slot lock is dropped, even if the slot
  // is given another one meanwhile.
  std::shared_ptr<LoadedBackend> backend;
  {
    // A damaged slot lock ends this thread: the model then stays resident.
    auto slot = state_->model.slot.lock("model slot lock poisoned");
    if (*slot && !(*slot)->is_quarantined()) backend = *slot;
  }
  if (!backend) return std::nullopt;
  // A decode holding the backend lock means the backend is in use.
  bool resident = backend->try_with_backend([](const transcriber::TranscriberBackend& b) { return b.is_resident(); })
                      .value_or(true);
  if (!resident) return std::nullopt;
  Clock::Duration timeout;
  if (pressure_.load(std::memory_order_acquire)) {
    timeout = kPressureTimeout;
  } else {
    std::deque<Clock::Duration> gaps = history_.lock_take_over()->gaps;
    // Two levels of optional: the outer one is empty when the backend is busy, the inner one when
    // it has no cost to report. Both end in the default time-out.
    auto cost = backend->try_with_backend([](const transcriber::TranscriberBackend& b) { return b.restore_cost(); });
    Clock::Duration base = cost ? base_timeout(*cost) : Clock::Duration(kDefaultTimeout);
    timeout = idle_timeout(false, base, gaps);
  }
  *last_timeout.lock_take_over() = timeout;
  Clock::Duration idle = default_clock().now() - backend->last_use();
  // With a time-out of 240 s and 100 s idle, the thread parks for 140 s.
  if (idle < timeout) return timeout - idle;
  bool quiescent;
  {
    // Scoped so that the machine's lock is no longer held while the backend releases.
    auto machine = state_->machine.lock_take_over();
    quiescent = machine->is_quiescent();
  }
  if (quiescent && backend->try_release_if_idle(duration_cast<nanoseconds>(timeout))) {
    spdlog::info("[residency] released the idle model after {} s", duration_cast<seconds>(timeout).count());
    // Look again at once: the next pass finds the backend released and parks.
    return Clock::Duration::zero();
  }
  // The time-out has already passed here, so the time left would be zero or negative and the loop
  // would spin; a fixed pause avoids that.
  return Clock::Duration(kRetryInterval);
}

std::mutex g_mu;
Manager* g_manager = nullptr;  // never freed in the product: the thread runs until exit

Manager* manager() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_manager;
}

}  // namespace

void start(std::shared_ptr<AppState> state, Options options) {
  std::unique_lock<std::mutex> lk(g_mu);
  if (g_manager) return;
  auto* m = new Manager(std::move(state));
  try {
    m->thread = spawn_named("quor-model-residency", [m] { m->run(); });
  } catch (const std::system_error& e) {
    spdlog::warn("[residency] manager not started; the model stays resident (error={})", e.what());
    delete m;
    return;
  }
  g_manager = m;
  // The backend_used() call below takes g_mu through manager(), so keeping the lock would
  // deadlock.
  lk.unlock();

  m->pressure_source = options.pressure ? std::move(options.pressure) : platform::psi::make_memory_pressure_source();
  auto started = m->pressure_source->start([m](platform::MemoryPressureSource::Level level) {
    m->set_pressure(level != platform::MemoryPressureSource::Level::Normal);
  });
  if (!started.ok()) spdlog::warn("[residency] memory pressure source unavailable (error={})", started.error());
  transcriber::set_backend_used_hook([] { backend_used(); });
  // Counts the start as a use, so the idle history has a beginning, and gives the thread its first
  // wake-up.
  backend_used();
}

void backend_used() {
  if (auto* m = manager()) m->record_use();
}

void wake() {
  if (auto* m = manager()) m->unpark();
}

void stop() {
  Manager* m;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    m = g_manager;
    g_manager = nullptr;
  }
  if (!m) return;
  transcriber::set_backend_used_hook(nullptr);
  // The source's callback holds the raw manager pointer, so the source has to go before the delete
  // below.
  m->pressure_source.reset();
  m->request_stop();
  if (m->thread.joinable()) m->thread.join();
  delete m;
}

std::uint64_t passes() {
  auto* m = manager();
  return m ? m->passes.load() : 0;
}

std::optional<Clock::Duration> last_timeout() {
  auto* m = manager();
  return m ? *m->last_timeout.lock_take_over() : std::nullopt;
}

bool memory_pressure() {
  auto* m = manager();
  return m && m->pressure_.load();
}

std::deque<Clock::Duration> gaps() {
  auto* m = manager();
  return m ? m->history_.lock_take_over()->gaps : std::deque<Clock::Duration>{};
}

}  // namespace quor::model_residency
