/*
 * These tests drive LoadedBackend, a wrapper that runs calls on a transcriber backend and decides
 * when the backend is quarantined or released, against a scripted fake. A test sets fields in the
 * shared Script, calls decode() with a small closure, and checks the returned code, the quarantine
 * flag and the last-use time. The fake reads the same Script, so its mutex and condition variable
 * let one thread hold a call open while another probes the wrapper. Time comes from a fake clock
 * that moves when a test advances it, which makes idle periods exact.
 */
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "speech/transcriber/loaded_backend.h"
#include "support/fake_clock.h"

namespace quor::transcriber {
namespace {

using namespace std::chrono_literals;

// Chooses how the fake's transcribe_scored ends: a transcript, an error result, or an exception
// that leaves the backend.
enum class Outcome { Value, Error, Throw };

// A backend whose next call does what the test scripted; it can also hold a
// call open until released.
struct Script {
  std::mutex mu;
  // One condition variable serves both directions: the fake announces that it is holding, and the
  // test announces that hold was cleared.
  std::condition_variable cv;
  Outcome outcome = Outcome::Value;
  bool broken = false;
  bool hold = false;
  bool holding = false;
  int calls = 0;
  int releases = 0;
  std::string prepare_thread;
  bool prepare_fails = false;
  // A promise can be fulfilled once, so prepare() may run at most once per Script; a second run
  // would throw from set_value.
  std::promise<void> prepared;
};

// Keeps only a reference to the Script, so the Script has to outlive the backend. The overrides
// are const because the interface is, and they record their effects in the Script instead.
class FakeBackend final : public TranscriberBackend {
 public:
  explicit FakeBackend(Script& s) : s_(s) {}
  std::string model_id() const override { return "small"; }
  Result<std::string> transcribe_request(const Samples&, const TranscribeRequest&) const override {
    return std::string("x");
  }
  Result<Transcript> transcribe_scored(const Samples& samples, const TranscribeRequest& req) const override {
    std::unique_lock<std::mutex> lk(s_.mu);
    ++s_.calls;
    // The wait gives up the mutex while it sleeps, so the test can lock it to see holding or to
    // clear hold. The predicate covers a wake-up without a change and a hold that was cleared
    // before the wait began.
    if (s_.hold) {
      s_.holding = true;
      s_.cv.notify_all();
      s_.cv.wait(lk, [&] { return !s_.hold; });
      s_.holding = false;
    }
    switch (s_.outcome) {
      // The text encodes the request and the sample count, so a caller can tell that both arrived:
      // language "en" with three samples gives "en:3".
      case Outcome::Value: return Transcript{req.language + ":" + std::to_string(samples.size()), -0.5f};
      case Outcome::Error: return err("native failure text");
      case Outcome::Throw: throw std::runtime_error("boom");
    }
    return err("unreachable");
  }
  Result<std::optional<std::vector<TimedWord>>> transcribe_timed(const Samples&,
                                                                 const TranscribeRequest&) const override {
    return std::optional<std::vector<TimedWord>>{};
  }
  Result<void> warm_up() const override { return ok(); }
  Result<void> prepare() const override {
    // Linux thread names take at most 15 characters and a terminating zero, and pthread_getname_np
    // needs room for all 16.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    Result<void> r = s_.prepare_fails ? Result<void>(err("no child")) : ok();
    {
      std::lock_guard<std::mutex> lk(s_.mu);
      s_.prepare_thread = name;
    }
    // Comes after the name is stored, so a test woken by the future finds prepare_thread already
    // filled.
    s_.prepared.set_value();
    return r;
  }
  bool release() const override {
    std::lock_guard<std::mutex> lk(s_.mu);
    ++s_.releases;
    return true;
  }
  bool is_resident() const override { return true; }
  bool is_broken() const override {
    std::lock_guard<std::mutex> lk(s_.mu);
    return s_.broken;
  }
  std::optional<std::chrono::nanoseconds> restore_cost() const override { return std::nullopt; }

 private:
  Script& s_;
};

// Builds the closure that decode() runs. The samples are captured by value, because the default
// argument is a temporary that is gone once this function returns.
auto scored(const Samples& samples = Samples(3, 0.0f)) {
  return [samples](const TranscriberBackend& b) { return b.transcribe_scored(samples, TranscribeRequest{"en", {}}); };
}

// The order of the members matters: they are destroyed in reverse, so lb lets go of the backend
// while the script and clock it refers to still exist.
class LoadedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { lb = LoadedBackend::create(std::make_unique<FakeBackend>(script), clock); }
  // The hook is set through a free function and outlives the fixture, while the tests' lambdas
  // capture locals by reference; leaving one installed would give later tests dangling references.
  void TearDown() override { set_backend_used_hook(nullptr); }
  Script script;
  test::FakeClock clock;
  std::shared_ptr<LoadedBackend> lb;
};

TEST_F(LoadedBackendTest, FailureCodesAndQuarantine) {
  EXPECT_EQ(lb->model_id(), "small");
  auto v = lb->decode(scored());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->text, "en:3");

  // An error from a healthy backend is not passed on and leaves it usable.
  script.outcome = Outcome::Error;
  EXPECT_EQ(lb->decode(scored()).error(), kTranscriptionFailed);
  EXPECT_FALSE(lb->is_quarantined());
  script.outcome = Outcome::Value;
  EXPECT_TRUE(lb->decode(scored()).ok());

  // An error after which the backend reports itself broken quarantines it.
  script.outcome = Outcome::Error;
  script.broken = true;
  EXPECT_EQ(lb->decode(scored()).error(), kDecoderPanicked);
  EXPECT_TRUE(lb->is_quarantined());
  // Four calls have reached the fake by now (value, error, value, error). The next decode has to
  // be refused by the wrapper itself, so the count must stay at four although the script would
  // succeed again.
  int calls = script.calls;
  script.outcome = Outcome::Value;
  EXPECT_EQ(lb->decode(scored()).error(), kDecoderQuarantined);
  EXPECT_EQ(script.calls, calls) << "a quarantined backend is not called again";
}

TEST_F(LoadedBackendTest, EscapingFailureIsCaughtAndQuarantines) {
  script.outcome = Outcome::Throw;
  // Starts as an error with a different text, so the check below can't pass on a value that
  // decode() did not assign.
  Result<Transcript> r = err("unset");
  EXPECT_NO_THROW(r = lb->decode(scored()));
  EXPECT_EQ(r.error(), kDecoderPanicked);
  EXPECT_TRUE(lb->is_quarantined());
  script.outcome = Outcome::Value;
  EXPECT_EQ(lb->decode(scored()).error(), kDecoderQuarantined);
  // Other result types go through the same path.
  EXPECT_EQ(lb->decode([](const TranscriberBackend& b) { return b.warm_up(); }).error(), kDecoderQuarantined);
}

TEST_F(LoadedBackendTest, LastUseIsStampedAfterEveryOutcomeAndReported) {
  int reports = 0;
  set_backend_used_hook([&] { ++reports; });
  // Throw has to come last, since it quarantines the backend and later calls would no longer reach
  // it.
  Outcome outcomes[] = {Outcome::Value, Outcome::Error, Outcome::Throw};
  for (Outcome o : outcomes) {
    // Moving the clock before each decode makes the expected stamp differ from the previous one,
    // so an outcome that skipped the stamp would show.
    clock.advance(5s);
    script.outcome = o;
    (void)lb->decode(scored());
    EXPECT_EQ(lb->last_use(), clock.now());
  }
  EXPECT_EQ(reports, 3);
}

TEST_F(LoadedBackendTest, ReleaseOnlyWhenIdleLongEnoughAndNoCallRuns) {
  // Nothing has been decoded yet, so idle time counts from creation: 9 s is below the 10 s limit,
  // and one more second reaches it exactly. From then on a refusal can only come from the running
  // call.
  clock.advance(9s);
  EXPECT_FALSE(lb->try_release_if_idle(10s));
  clock.advance(1s);
  {
    std::lock_guard<std::mutex> lk(script.mu);
    script.hold = true;
  }
  // launch::async forces a separate thread. A deferred call would not start before get(), and the
  // wait for holding below would not end.
  auto running = std::async(std::launch::async, [&] { return lb->decode(scored()).ok(); });
  {
    std::unique_lock<std::mutex> lk(script.mu);
    script.cv.wait(lk, [&] { return script.holding; });
  }
  EXPECT_FALSE(lb->try_release_if_idle(10s)) << "must not wait for a running decode";
  // The fake's is_resident() returns true, so an empty optional here means that the closure was
  // not run at all.
  EXPECT_FALSE(lb->try_with_backend([](const TranscriberBackend& b) { return b.is_resident(); }).has_value());
  {
    std::lock_guard<std::mutex> lk(script.mu);
    script.hold = false;
  }
  script.cv.notify_all();
  EXPECT_TRUE(running.get());
  EXPECT_EQ(script.releases, 0);

  // The finished decode renewed the last use at the current fake time, so a full 10 s has to pass
  // again before the release is due.
  clock.advance(10s);
  EXPECT_TRUE(lb->try_release_if_idle(10s));
  EXPECT_EQ(script.releases, 1);
  EXPECT_EQ(lb->try_with_backend([](const TranscriberBackend& b) { return b.is_resident(); }), true);
}

// The residency manager wakes on the use report and may look at the backend
// before decode() returns: by then the quarantine must be visible, and a
// release attempt made after the look must still refuse.
TEST_F(LoadedBackendTest, AQuarantineIsSeenByTheUseReportAndBlocksRelease) {
  // Empty until the hook runs, which separates a missing report from a report that saw no
  // quarantine.
  std::optional<bool> quarantined_at_report;
  set_backend_used_hook([&] { quarantined_at_report = lb->is_quarantined(); });
  script.outcome = Outcome::Throw;
  (void)lb->decode(scored());
  EXPECT_EQ(quarantined_at_report, true);
  // An hour against a limit of one second rules out idle time as the reason for the refusal.
  clock.advance(1h);
  EXPECT_FALSE(lb->try_release_if_idle(1s));
  EXPECT_EQ(script.releases, 0);
}

TEST_F(LoadedBackendTest, BackgroundRestoreRunsPrepareOnItsNamedThread) {
  script.prepare_fails = true;
  auto done = script.prepared.get_future();
  lb->prepare_in_background();
  // The future becomes ready inside prepare(), before the wrapper has handled its result, so this
  // alone is too early to check the quarantine.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The restore thread holds its own reference until it has finished.
  for (int i = 0; i < 5000 && lb.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  // A count of one means the restore thread has dropped its reference and finished; the loop above
  // gives it about five seconds.
  ASSERT_EQ(lb.use_count(), 1);
  std::lock_guard<std::mutex> lk(script.mu);
  EXPECT_EQ(script.prepare_thread, "quor-model-rest");  // the kernel keeps 15 bytes
  EXPECT_FALSE(lb->is_quarantined()) << "a failed restore of a healthy backend is only logged";
}

}  // namespace
}  // namespace quor::transcriber
