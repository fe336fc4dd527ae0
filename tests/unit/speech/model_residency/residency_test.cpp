// The residency manager's time-out rules, and its thread against a fake
// backend in the model slot, an injected clock and an injected pressure source.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.h"
#include "platform/psi/psi_memory_pressure.h"
#include "speech/model_residency/residency.h"
#include "speech/transcriber/loaded_backend.h"
#include "support/fake_clock.h"
#include "support/model/fake_backend.h"

namespace quor::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using model_residency::base_timeout;
using model_residency::idle_timeout;
using Level = platform::MemoryPressureSource::Level;

// Polls on the real steady clock, since the injected one stands still unless a test moves it and
// the limit would never pass. The condition is tried before the deadline, so one that already
// holds succeeds at once.
template <typename P>
bool eventually(P pred, milliseconds limit = 5s) {
  auto until = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Goes through floating-point seconds so that fractions of a minute work, then truncates to clock
// ticks: 2 becomes 120 s.
std::deque<Clock::Duration> minutes(std::initializer_list<double> m) {
  std::deque<Clock::Duration> out;
  for (double v : m) out.push_back(duration_cast<Clock::Duration>(duration<double>(v * 60)));
  return out;
}

// The base is 120 times the restore cost, held between 60 s and 600 s. So 1.5 s gives 180 s and 4
// s gives 480 s, while 300 ms would give 36 s and is raised to 60 s, and 6 s would give 720 s and
// is cut to 600 s. An unknown cost gives 120 s, unlike a known cost of zero, which gets the
// minimum.
TEST(ResidencyTimeout, BaseFollowsTheRestoreCost) {
  const std::vector<std::pair<std::optional<nanoseconds>, seconds>> cases = {
      {std::nullopt, 120s}, {300ms, 60s}, {1500ms, 180s}, {4s, 480s}, {6s, 600s}, {0ns, 60s},
  };
  for (const auto& [cost, want] : cases) EXPECT_EQ(base_timeout(cost), Clock::Duration(want));
}

TEST(ResidencyTimeout, HistoryLengthensTheBaseWithinItsBounds) {
  struct Case {
    const char* name;
    bool pressure;
    seconds base;
    std::deque<Clock::Duration> gaps;
    seconds want;
  };
  // Sorted gaps are picked at index 2 of 4 and index 5 of 8, then stretched by a quarter: 6 min x
  // 1.25 is 450 s. A 31 min gap is over the 30-minute limit and is not counted, which leaves two
  // gaps and so the base. For 10, 20 and 25 min even the smallest gap would give 750 s, so the cap
  // decides.
  const std::vector<Case> cases = {
      {"p75 of 2,3,4,20 min is 4 min, x1.25", false, 60s, minutes({2, 3, 4, 20}), 300s},
      {"the base when it is longer", false, 480s, minutes({2, 3, 4, 20}), 480s},
      {"fewer than three usable gaps", false, 60s, minutes({2, 3, 31}), 60s},
      {"at most 600 s", false, 60s, minutes({10, 20, 25}), 600s},
      {"index 5 of 8", false, 60s, minutes({1, 2, 3, 4, 5, 6, 7, 8}), 450s},
      {"pressure replaces every rule", true, 600s, minutes({10, 20, 25}), 5s},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_timeout(c.pressure, c.base, c.gaps), Clock::Duration(c.want)) << c.name;
}

TEST(ResidencyHistory, RecordsPausesOfAMinuteOrMoreAndKeepsEight) {
  model_residency::UsageHistory h;
  Clock::TimePoint t{};
  // The first use has nothing before it to measure from, so it stores no gap.
  h.record(t);
  h.record(t += 59s);  // too short
  EXPECT_TRUE(h.gaps.empty());
  h.record(t += 2h);  // stored, ignored later by the 30-minute rule
  // Each call moves t on by i minutes. The gap of exactly one minute is kept, and the eighth of
  // these is the ninth stored in all, which pushes out the oldest.
  for (int i = 1; i <= 8; ++i) h.record(t += minutes({double(i)})[0]);
  ASSERT_EQ(h.gaps.size(), 8u);
  EXPECT_EQ(h.gaps.front(), minutes({1})[0]) << "the oldest (2 h) was dropped";
  // The last use still follows the clock back, so the next pause is measured from the earlier
  // time.
  h.record(t - 10s);  // the clock went backwards: a zero gap
  EXPECT_EQ(h.gaps.size(), 8u);
  EXPECT_EQ(*h.last_use, t - 10s);
}

// Hands the manager's handler to the test, which then plays the kernel by calling it with a level.
class FakePressure : public platform::MemoryPressureSource {
 public:
  explicit FakePressure(std::function<void(Level)>* out, bool available = true) : out_(out), available_(available) {}
  Result<void> start(std::function<void(Level)> handler) override {
    if (!available_) return err("no pressure here");
    *out_ = std::move(handler);
    return ok();
  }

 private:
  // Borrowed, so the target must outlive the source. In the fixture it is the member the tests
  // call.
  std::function<void(Level)>* out_;
  bool available_;
};

class Residency : public ::testing::Test {
 protected:
  // The fake clock goes in before the backend and the manager are created, so both run on it from
  // the start. The slot is filled before the manager starts, so its first pass already finds a
  // backend.
  void SetUp() override {
    set_default_clock(clock);
    state->machine.lock()->handle(dictation::event::ModelState::ready());
    control->restore_cost = 1500ms;  // base 180 s
    backend = transcriber::LoadedBackend::create(std::make_unique<FakeBackend>("small", control), *clock);
    *state->model.slot.lock() = backend;
    model_residency::Options o;
    o.pressure = std::make_unique<FakePressure>(&pressure);
    model_residency::start(state, std::move(o));
  }
  // The manager is stopped before the default clock is reset and before the members it works with
  // are destroyed.
  void TearDown() override {
    model_residency::stop();
    set_default_clock(nullptr);
  }
  // Moves time on and lets one whole pass of the manager see it.
  void advance(Clock::Duration d) {
    clock->advance(d);
    // The count is read before wake(), so a pass that finishes at once still counts as newer. Read
    // afterwards, it could include that pass, and the wait would be for another one that nothing
    // triggers.
    auto p = model_residency::passes();
    model_residency::wake();
    ASSERT_TRUE(eventually([&] { return model_residency::passes() > p; }));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<FakeBackendControl> control = std::make_shared<FakeBackendControl>();
  std::shared_ptr<transcriber::LoadedBackend> backend;
  std::function<void(Level)> pressure;
};

TEST_F(Residency, AnIdleBackendIsReleasedAfterItsTimeoutAndRestoredByTheNextDecode) {
  advance(179s);
  EXPECT_EQ(control->releases.load(), 0);
  EXPECT_EQ(model_residency::last_timeout(), Clock::Duration(180s));
  // 179 s plus 2 s is 181 s of idleness, just past the 180 s limit.
  advance(2s);
  ASSERT_TRUE(eventually([&] { return control->releases.load() == 1; }));
  EXPECT_TRUE(*state->model.slot.lock()) << "the slot keeps the released backend";
  // Released: left alone until a use makes it resident again.
  advance(600s);
  EXPECT_EQ(control->releases.load(), 1);
  auto r = backend->decode([](const transcriber::TranscriberBackend& b) {
    return b.transcribe_request({0.0f}, {"en", std::nullopt});
  });
  EXPECT_EQ(*r, "fake text");
  EXPECT_TRUE(control->resident.load());
  // One long pause is short of the three gaps the history rule needs, so the limit is still 180 s.
  advance(181s);
  ASSERT_TRUE(eventually([&] { return control->releases.load() == 2; }));
}

TEST_F(Residency, NothingIsReleasedWhileADictationRuns) {
  state->machine.lock()->handle(dictation::event::OverlayToggle{});  // a dictation is starting
  // 200 s is past the 180 s limit, so only the running dictation holds the release back.
  advance(200s);
  advance(5s);
  EXPECT_EQ(control->releases.load(), 0);
  // Read in its own statement, because nesting it in the next call would ask for the machine's
  // lock while that call already holds it.
  auto g = state->machine.lock()->generation();
  state->machine.lock()->handle(dictation::event::StartFailed{g});
  // Five more seconds are enough: the end of the dictation does not start a new 180 s wait.
  advance(5s);
  ASSERT_TRUE(eventually([&] { return control->releases.load() == 1; }));
}

TEST_F(Residency, MemoryPressureGivesTheFiveSecondRuleUntilItIsOver) {
  // Calling an empty handler would throw, so the test stops here if the manager never started its
  // source.
  ASSERT_TRUE(pressure);
  pressure(Level::Warning);
  ASSERT_TRUE(eventually([] { return model_residency::memory_pressure(); }));
  advance(6s);
  ASSERT_TRUE(eventually([&] { return control->releases.load() == 1; }));
  (void)backend->decode([](const transcriber::TranscriberBackend& b) { return b.prepare(); });
  pressure(Level::Normal);
  ASSERT_TRUE(eventually([] { return !model_residency::memory_pressure(); }));
  // The same 6 s that led to a release under pressure now fall far short of 180 s.
  advance(6s);
  EXPECT_EQ(control->releases.load(), 1);
  EXPECT_EQ(model_residency::last_timeout(), Clock::Duration(180s));
}

TEST_F(Residency, AQuarantinedBackendIsNeverReleased) {
  control->broken = true;
  (void)backend->decode([](const transcriber::TranscriberBackend&) -> Result<void> { return err("x"); });
  ASSERT_TRUE(backend->is_quarantined());
  // An hour is beyond the 600 s that any base or history can give, so it is the quarantine that
  // prevents the release.
  advance(1h);
  EXPECT_EQ(control->releases.load(), 0);
}

TEST(ResidencyPsi, ARealTriggerArmsWhereTheKernelOffersIt) {
  auto source = platform::psi::make_memory_pressure_source();
  // Pressure files are missing or closed to the user on some systems, so a failed start skips the
  // test, including the missing-file check at the end.
  auto started = source->start([](Level) {});
  if (!started.ok()) GTEST_SKIP() << "no pressure-stall information here: " << started.error();
  // Armed and polled without busy waiting: the thread sleeps in poll().
  std::this_thread::sleep_for(100ms);
  source.reset();  // ends its thread

  // A trigger file that does not exist must come back as an error from start().
  auto missing = platform::psi::make_memory_pressure_source({"/proc/pressure/no-such-file"});
  EXPECT_FALSE(missing->start([](Level) {}).ok());
}

}  // namespace
}  // namespace quor::test
