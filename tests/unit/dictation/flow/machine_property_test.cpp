// Random event streams against the invariants that the rest of the dictation
// flow relies on: one dictation at a time, every capture handed to the machine
// comes back exactly once, and nothing happens after shutdown.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>

#include "dictation/flow/machine.h"
#include "machine_test_support.h"

using namespace quor::dictation;
using namespace quor::dictation::test_support;
using quor::hotkey::RecordingModeGesture;

namespace {

// A move-only handle, so that a copy inside the machine cannot go unnoticed.
using Cap = std::unique_ptr<int>;
using M = BasicMachine<Cap>;

// The key layout and the gesture are drawn once per stream and then stay fixed, while events and
// times vary. The seed reproduces a stream with the same standard library; another library may map
// the same seed to other numbers.
class Stream {
 public:
  explicit Stream(unsigned seed) : rng_(seed) {
    single_modifier_ = pick(2) == 0;
    has_c_or_v_ = pick(4) == 0;
    gesture_ = pick(2) == 0 ? RecordingModeGesture::DoubleTap : RecordingModeGesture::Combo;
  }

  M::Event next() {
    // Time does not run backwards. Most steps are below 120 ms, one in five is up to 599 ms, so
    // both the 280 ms hold and the 350 ms tap window are sometimes met and sometimes missed.
    now_ += std::chrono::milliseconds(pick(5) == 0 ? pick(600) : pick(120));
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return event::Hotkey{now_, single_modifier_, physical()};
      case 4:
      case 5:
      case 6: {
        std::optional<RecordingModeGesture> g;
        // One trigger sample in ten comes without a configured gesture, which makes the machine
        // forget a tap in progress.
        if (pick(10) != 0) g = gesture_;
        return event::Trigger{now_, g, has_c_or_v_, physical()};
      }
      case 7:
        return event::OverlayToggle{};
      case 8:
        return event::Stop{};
      case 9:
        return event::Cancel{};
      case 10:
      case 11:
        // Sent whether or not a dictation is starting. Each id is used once, so the checker can
        // tell a capture that got lost from one that came back twice.
        return event::CaptureReady<Cap>{std::make_unique<int>(next_id_++), now_, generation()};
      case 12:
        return event::StartFailed{generation()};
      case 13:
        return event::Rebase{generation()};
      case 14:
        // Draws 0 to 4, one more than the reasons with a name of their own, so the fallback for
        // unknown reasons is exercised too.
        return event::EndBackground{generation(), static_cast<std::uint8_t>(pick(5))};
      case 15:
        return event::Finished{generation()};
      case 16:
        return event::SyntheticBegin{};
      case 17:
        return event::SyntheticEnd{};
      case 18:
        switch (pick(4)) {
          case 0:
            return event::ModelState::none();
          case 1:
            return event::ModelState::unavailable("No model");
          case 2:
            return event::ModelState::not_required();
          default:
            return event::ModelState::ready();
        }
      default:
        // One event in 300 on average, so nearly every stream of 1500 events shuts down part way
        // and spends the rest testing that nothing happens any more.
        if (pick(15) == 0) return event::Shutdown{};
        return event::Hotkey{now_, single_modifier_, physical()};
    }
  }

  // Reports mostly concern the latest dictation, sometimes an older or
  // future one.
  void saw_generation(std::uint64_t g) { latest_ = g; }
  int issued_captures() const { return next_id_; }

 private:
  // Yields 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest unsigned
  // value.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  std::uint8_t physical() {
    unsigned r = pick(10);
    // Exactly the keys down (3) in four of ten draws, all released (0) in three, partly released
    // (1) in one, another key joined (2) in two.
    return static_cast<std::uint8_t>(r < 4 ? 3 : r < 7 ? 0 : r < 8 ? 1 : 2);
  }
  std::uint64_t generation() {
    if (pick(4) != 0) return latest_;
    // With latest_ at 4 this draws 0 to 5, so 5 is a dictation that has not begun yet.
    return pick(static_cast<unsigned>(latest_) + 2);
  }

  std::mt19937 rng_;
  Instant now_{};
  bool single_modifier_ = true;
  bool has_c_or_v_ = false;
  RecordingModeGesture gesture_ = RecordingModeGesture::DoubleTap;
  std::uint64_t latest_ = 0;
  int next_id_ = 0;
};

// Follows the effects of one stream and checks them against the machine.
struct Checker {
  std::set<int> handed_in;
  std::set<int> returned;
  // True from BeginCapture until Released or StartAborted, the two effects that end a dictation.
  bool in_flight = false;
  std::uint64_t current = 0;
  std::uint64_t highest = 0;
  bool admitted = false;
  bool torn_down = false;
  bool shut_down = false;

  // The ASSERT leaves the function on an empty handle, which keeps the lines below from
  // dereferencing null.
  void take_back(const Cap& c) {
    ASSERT_TRUE(c) << "a capture came back empty";
    EXPECT_TRUE(handed_in.count(*c)) << "unknown capture #" << *c;
    EXPECT_TRUE(returned.insert(*c).second) << "capture #" << *c << " came back twice";
  }

  // Keeps its own account from the effects alone. Effects without a branch below, such as the one
  // that shows the lock, carry no rule and pass.
  void effect(const M::Effect& e) {
    if (shut_down) {
      // phase() sets shut_down after the effects of a step were checked, so the teardown caused by
      // the shutdown itself is still allowed.
      EXPECT_TRUE(std::holds_alternative<effect::Discard<Cap>>(e))
          << "effect after shutdown: " << describe<Cap>(e);
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, effect::BeginCapture>) {
            EXPECT_FALSE(in_flight) << "a second dictation began";
            EXPECT_GT(x.generation, highest) << "generation reused";
            in_flight = true;
            current = highest = x.generation;
            admitted = torn_down = false;
          } else if constexpr (std::is_same_v<T, effect::Rebased>) {
            EXPECT_TRUE(in_flight);
            EXPECT_FALSE(admitted);
            // A rebase renews the generation of the dictation under way before it is admitted;
            // in_flight therefore stays as it is.
            EXPECT_GT(x.generation, highest);
            current = highest = x.generation;
          } else if constexpr (std::is_same_v<T, effect::Admitted>) {
            EXPECT_TRUE(in_flight);
            EXPECT_EQ(x.generation, current);
            EXPECT_FALSE(admitted);
            admitted = true;
          } else if constexpr (std::is_same_v<T, effect::Teardown<Cap>>) {
            EXPECT_TRUE(in_flight);
            EXPECT_EQ(x.generation, current);
            EXPECT_FALSE(torn_down) << "dictation torn down twice";
            torn_down = true;
            take_back(x.capture);
          } else if constexpr (std::is_same_v<T, effect::Discard<Cap>>) {
            take_back(x.capture);
          } else if constexpr (std::is_same_v<T, effect::Released>) {
            EXPECT_TRUE(in_flight);
            EXPECT_TRUE(torn_down) << "released before its teardown";
            EXPECT_EQ(x.generation, current);
            in_flight = false;
          } else if constexpr (std::is_same_v<T, effect::StartAborted>) {
            EXPECT_TRUE(in_flight);
            // A failed start has no capture, so it ends without a teardown, whereas Released
            // requires one.
            EXPECT_FALSE(torn_down);
            EXPECT_EQ(x.generation, current);
            in_flight = false;
          }
        },
        e);
  }

  // Call it after effect() has seen all effects of the step; called earlier, it would compare the
  // new phase with the old account.
  void phase(const M& m) {
    // Holds only if the machine announces each new generation through BeginCapture or Rebased.
    EXPECT_EQ(m.generation(), highest);
    const auto& p = m.phase();
    if (shut_down) EXPECT_TRUE(m.is_shut_down()) << "left ShutDown";
    if (m.is_shut_down()) shut_down = true;
    if (auto* st = std::get_if<phase::Starting>(&p)) {
      EXPECT_TRUE(in_flight);
      EXPECT_EQ(st->generation, current);
    } else if (auto* rec = std::get_if<phase::Recording<Cap>>(&p)) {
      EXPECT_TRUE(in_flight && admitted && !torn_down);
      EXPECT_EQ(rec->generation, current);
      EXPECT_TRUE(rec->capture);
    } else if (auto* f = std::get_if<phase::Finishing>(&p)) {
      EXPECT_TRUE(in_flight && torn_down);
      EXPECT_EQ(f->generation, current);
    } else if (!m.is_shut_down()) {
      EXPECT_FALSE(in_flight) << describe_phase(m) << " with a dictation in flight";
    }
  }
};

TEST(DictationMachineProperty, RandomStreamsKeepTheInvariants) {
  int dictations = 0;
  int recordings = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Stream stream(seed);
    Checker check;
    M m;
    // Stops at the first failure, so the output shows one broken step and its seed rather than
    // everything that follows from it.
    for (int i = 0; i < 1500 && !::testing::Test::HasFailure(); ++i) {
      M::Event ev = stream.next();
      // The id has to be noted before handle() takes the event, because the capture is moved out
      // of it.
      if (auto* r = std::get_if<event::CaptureReady<Cap>>(&ev)) check.handed_in.insert(*r->capture);
      M::Step s = m.handle(std::move(ev));
      EXPECT_LE(s.effects.size(), 1u);
      for (const auto& e : s.effects) {
        if (std::holds_alternative<effect::BeginCapture>(e)) ++dictations;
        if (std::holds_alternative<effect::Admitted>(e)) ++recordings;
        check.effect(e);
      }
      check.phase(m);
      // Fed back so that the reports the stream draws next mostly concern the current dictation.
      stream.saw_generation(m.generation());
    }
    // Exit hands back whatever is still recording, and later captures too.
    M::Step s = m.handle(event::Shutdown{});
    for (const auto& e : s.effects) check.effect(e);
    check.phase(m);
    check.shut_down = true;
    // A negative id cannot clash with those of the stream, which count up from 0.
    check.handed_in.insert(-7);
    s = m.handle(event::CaptureReady<Cap>{std::make_unique<int>(-7), Instant{}, m.generation()});
    for (const auto& e : s.effects) check.effect(e);
    EXPECT_TRUE(m.is_shut_down());
    EXPECT_EQ(check.returned, check.handed_in) << "captures kept by the machine";
    if (::testing::Test::HasFailure()) break;
  }
  // The streams must actually reach the interesting phases.
  EXPECT_GT(dictations, 1000);
  EXPECT_GT(recordings, 300);
}

}  // namespace
