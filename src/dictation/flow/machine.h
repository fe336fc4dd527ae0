#pragma once
// The dictation state machine: the one authority on whether a dictation may
// start, is running, is being finished or must end.
//
// Every party that can influence a dictation turns what it saw into an Event
// and applies it here; the answer is a Step with the effects to carry out.
// The machine is pure: it does no I/O, starts no thread, takes no lock and
// reads no clock (time arrives inside the events), so effects always run
// after the machine's lock is released and every rule can be tested by
// feeding event sequences. It carries the capture handle C from CaptureReady
// to its teardown or discard without ever looking inside it.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/clock.h"
#include "core/util/poison_mutex.h"
#include "dictation/flow/capture.h"
#include "dictation/hotkey/binding.h"

namespace quor {
struct AppState;
}

namespace quor::dictation {

using Instant = Clock::TimePoint;

// A single modifier key must be held this long alone before it starts a
// dictation, so that using it inside ordinary shortcuts starts nothing.
inline constexpr std::chrono::milliseconds SINGLE_MODIFIER_HOLD{280};
// Longest gap between the two press edges of a double tap (inclusive).
inline constexpr std::chrono::milliseconds DOUBLE_TAP_WINDOW{350};

// Why a capture ends; the value travels into the finishers.
enum class TeardownMode : std::uint8_t {
  Stop = 0,
  Cancel = 1,
  CaptureFault = 2,
  WorkerFailed = 3,
  FellBehind = 4,
  DurationCap = 5,
  Shutdown = 6,
};
std::string_view to_string(TeardownMode m);

// Reasons carried by EndBackground.
enum class BackgroundEndReason : std::uint8_t {
  CaptureFault = 0,
  WorkerFailed = 1,
  FellBehind = 2,
  DurationCap = 3,
};
// The reason plus 2; anything past the known reasons counts as DurationCap.
constexpr TeardownMode teardown_mode_for(std::uint8_t reason) {
  return reason >= 3 ? TeardownMode::DurationCap : static_cast<TeardownMode>(reason + 2);
}

namespace phase {
// No usable local model; starts are refused.
struct Unavailable {
  std::optional<std::string> message;
};
struct Idle {};
// The capture start is setting up the capture.
struct Starting {
  std::uint64_t generation = 0;
  std::optional<TeardownMode> pending_stop;
  bool locked = false;
};
template <typename C>
struct Recording {
  C capture;
  Instant started_at;
  std::uint64_t generation = 0;
  bool locked = false;
};
// A finisher is producing (or discarding) the result.
struct Finishing {
  std::uint64_t generation = 0;
};
// Terminal: the application is exiting.
struct ShutDown {};
}  // namespace phase

// The machine's view of the dictation hotkey.
namespace press {
struct Idle {};
// A single modifier went down and has not been held long enough yet.
struct Pending {
  Instant at;
};
// The press has been dealt with; `started` when it started the current
// dictation, so that its release stops an unlocked dictation. `since`: the
// sample that found it held (for a single modifier, once held long enough).
struct Held {
  bool started = false;
  Instant since{};
};
}  // namespace press
using PressState = std::variant<press::Idle, press::Pending, press::Held>;

namespace synthetic {
struct Inactive {};
// The system is injecting its own key events.
struct Active {
  bool await_release = false;
};
// Presses are ignored until the hotkey has been fully released.
struct AwaitRelease {};
}  // namespace synthetic
using SyntheticState = std::variant<synthetic::Inactive, synthetic::Active, synthetic::AwaitRelease>;

namespace event {
// `physical` of a binding: 0 none of its keys down, 1 some, 2 all of them
// plus other keys, 3 exactly the binding's keys.
struct Hotkey {
  Instant at;
  bool single_modifier = false;
  std::uint8_t physical = 0;
  // When the keys moved, where that is before `at`: a change that reached
  // the poller after it had sampled past it (a compositor binding's edge
  // later than its hold-back). Samples never go back; this says how far.
  std::optional<Instant> made_at;
};
struct Trigger {
  Instant at;
  std::optional<hotkey::RecordingModeGesture> gesture;  // none: no trigger configured
  bool has_c_or_v = false;
  std::uint8_t physical = 0;
};
struct OverlayToggle {};
struct Stop {};
struct Cancel {};
template <typename C>
struct CaptureReady {
  C capture;
  Instant started_at;
  std::uint64_t generation = 0;
};
struct StartFailed {
  std::uint64_t generation = 0;
};
struct Rebase {
  std::uint64_t generation = 0;
};
struct EndBackground {
  std::uint64_t generation = 0;
  std::uint8_t reason = 0;
};
struct Finished {
  std::uint64_t generation = 0;
};
struct SyntheticBegin {};
// wait_for_release: the holder wants presses ignored until the hotkey has
// been fully released (its chord may have left keys the user still holds).
struct SyntheticEnd {
  bool wait_for_release = false;
};
// What the model loader knows about the local model.
struct ModelState {
  enum class Kind { None, Ready, Unavailable, NotRequired };
  Kind kind = Kind::None;
  std::string message;  // Unavailable only

  static ModelState none() { return {Kind::None, {}}; }
  static ModelState ready() { return {Kind::Ready, {}}; }
  static ModelState unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  // Cloud transcription needs no local model.
  static ModelState not_required() { return {Kind::NotRequired, {}}; }
};
struct Shutdown {};
}  // namespace event

namespace effect {
struct BeginCapture {
  std::uint64_t generation = 0;
  bool locked = false;
  bool from_overlay = false;
  bool operator==(const BeginCapture&) const = default;
};
struct Rebased {
  std::uint64_t generation = 0;
  bool operator==(const Rebased&) const = default;
};
struct Admitted {
  std::uint64_t generation = 0;
  bool operator==(const Admitted&) const = default;
};
template <typename C>
struct Teardown {
  C capture;
  std::uint64_t generation = 0;
  TeardownMode mode = TeardownMode::Stop;
};
template <typename C>
struct Discard {
  C capture;
};
struct ShowLocked {
  bool operator==(const ShowLocked&) const = default;
};
struct Released {
  std::uint64_t generation = 0;
  bool operator==(const Released&) const = default;
};
struct StartAborted {
  std::uint64_t generation = 0;
  bool operator==(const StartAborted&) const = default;
};
struct StartRefused {
  bool operator==(const StartRefused&) const = default;
};
}  // namespace effect

// Names of the effects, by variant index.
inline constexpr std::string_view kEffectNames[] = {
    "begin_capture", "rebased", "admitted", "teardown", "discard",
    "show_locked",   "released", "start_aborted", "start_refused",
};

template <typename C>
class BasicMachine {
 public:
  using Recording = phase::Recording<C>;
  using Phase = std::variant<phase::Unavailable, phase::Idle, phase::Starting, Recording, phase::Finishing,
                             phase::ShutDown>;
  using Event = std::variant<event::Hotkey, event::Trigger, event::OverlayToggle, event::Stop, event::Cancel,
                             event::CaptureReady<C>, event::StartFailed, event::Rebase, event::EndBackground,
                             event::Finished, event::SyntheticBegin, event::SyntheticEnd, event::ModelState,
                             event::Shutdown>;
  using Effect = std::variant<effect::BeginCapture, effect::Rebased, effect::Admitted, effect::Teardown<C>,
                              effect::Discard<C>, effect::ShowLocked, effect::Released, effect::StartAborted,
                              effect::StartRefused>;
  struct Step {
    std::vector<Effect> effects;  // at most one per event
    bool handled = false;         // false when the event was ignored
  };

  // Applies one event. Never blocks, never fails.
  Step handle(Event ev) {
    Step s;
    std::visit([&](auto&& e) { s.handled = on(std::move(e), s.effects); }, std::move(ev));
    return s;
  }

  const Phase& phase() const { return phase_; }
  // The running capture, for the watchdog's checks under the machine's lock.
  Recording* recording() { return std::get_if<Recording>(&phase_); }
  const std::optional<Instant>& last_tap() const { return last_tap_; }
  bool trigger_down() const { return trigger_down_; }
  const PressState& press() const { return press_; }
  bool refused_this_press() const { return refused_this_press_; }
  // The last generation handed out (0 before the first dictation).
  std::uint64_t generation() const { return generation_; }
  std::uint8_t last_physical() const { return last_physical_; }
  const SyntheticState& synthetic() const { return synthetic_; }

  bool is_shut_down() const { return is<phase::ShutDown>(); }
  // Unavailable or Idle: no dictation holds the model.
  bool is_quiescent() const { return is<phase::Unavailable>() || is<phase::Idle>(); }

 private:
  using Effects = std::vector<Effect>;

  template <typename P>
  bool is() const {
    return std::holds_alternative<P>(phase_);
  }
  bool synthetic_inactive() const { return std::holds_alternative<synthetic::Inactive>(synthetic_); }

  std::uint64_t next_generation() { return ++generation_; }

  // Starts a push-to-talk dictation from Idle.
  bool try_start(Effects& out) {
    if (is<phase::Unavailable>()) {
      out.push_back(effect::StartRefused{});
      return false;
    }
    if (!is<phase::Idle>()) return false;
    std::uint64_t g = next_generation();
    phase_ = phase::Starting{g, std::nullopt, false};
    out.push_back(effect::BeginCapture{g, false, false});
    return true;
  }

  // A hands-free start (trigger or overlay).
  void start_locked(bool from_overlay, Effects& out) {
    std::uint64_t g = next_generation();
    phase_ = phase::Starting{g, std::nullopt, true};
    out.push_back(effect::BeginCapture{g, true, from_overlay});
  }

  // Ends the current dictation. While Starting, the first stop wins, except
  // that Shutdown overrides any earlier one.
  bool end_current(TeardownMode mode, Effects& out) {
    if (auto* st = std::get_if<phase::Starting>(&phase_)) {
      if (mode == TeardownMode::Shutdown || !st->pending_stop) st->pending_stop = mode;
      return st->pending_stop == mode;
    }
    if (auto* rec = std::get_if<Recording>(&phase_)) {
      C capture = std::move(rec->capture);
      std::uint64_t g = rec->generation;
      if (mode == TeardownMode::Shutdown) {
        phase_ = phase::ShutDown{};
      } else {
        phase_ = phase::Finishing{g};
      }
      out.push_back(effect::Teardown<C>{std::move(capture), g, mode});
      return true;
    }
    return false;
  }

  bool unlocked_dictation_running() const {
    if (auto* st = std::get_if<phase::Starting>(&phase_)) return !st->locked;
    if (auto* rec = std::get_if<Recording>(&phase_)) return !rec->locked;
    return false;
  }

  std::optional<std::uint64_t> active_generation() const {
    if (auto* st = std::get_if<phase::Starting>(&phase_)) return st->generation;
    if (auto* rec = std::get_if<Recording>(&phase_)) return rec->generation;
    return std::nullopt;
  }

  void unstart_press() {
    if (auto* h = std::get_if<press::Held>(&press_); h && h->started) h->started = false;
  }

  bool on(event::Hotkey e, Effects& out) {
    last_physical_ = e.physical;
    const bool pressed = e.physical == 2 || e.physical == 3;
    if (!(pressed && !synthetic_inactive())) {
      if (std::holds_alternative<press::Idle>(press_)) {
        if (e.physical == 3) {
          if (e.single_modifier) {
            press_ = press::Pending{e.at};
            refused_this_press_ = false;
          } else {
            press_ = press::Held{try_start(out), e.at};
          }
        }
      } else if (auto* p = std::get_if<press::Pending>(&press_)) {
        if (e.physical == 3) {
          if (e.at - p->at >= SINGLE_MODIFIER_HOLD) {
            if (is<phase::Idle>()) {
              press_ = press::Held{try_start(out), e.at};
            } else if (is<phase::Unavailable>() && !refused_this_press_) {
              out.push_back(effect::StartRefused{});
              refused_this_press_ = true;
            }
          }
        } else {
          // Another key joined, or the key went up before the hold elapsed.
          press_ = press::Idle{};
        }
      } else if (auto* h = std::get_if<press::Held>(&press_)) {
        if (!h->started) {
          if (e.physical != 3) press_ = press::Idle{};
        } else if (!pressed) {
          // A release made before the sample that found the key held came
          // too late to be read in its place: the press was a tap, and a tap
          // starts nothing, so what the misread hold started goes unheard
          // instead of ending as a long silence.
          const bool was_tap = e.made_at && *e.made_at < h->since;
          press_ = press::Idle{};
          if (unlocked_dictation_running()) end_current(was_tap ? TeardownMode::Cancel : TeardownMode::Stop, out);
        }
      }
    }
    if (std::holds_alternative<synthetic::AwaitRelease>(synthetic_) && e.physical == 0) {
      synthetic_ = synthetic::Inactive{};
    }
    return true;
  }

  bool on(event::Trigger e, Effects& out) {
    if (!e.gesture) {
      last_tap_.reset();
      trigger_down_ = false;
      return true;
    }
    if (trigger_down_) {
      trigger_down_ = e.physical == 2 || e.physical == 3;
      return true;
    }
    // While the system types its own Cmd+C / Cmd+V, a trigger made of those
    // keys must not fire.
    const bool edge = e.physical == 3 && (synthetic_inactive() || !e.has_c_or_v);
    if (!edge) return true;
    trigger_down_ = true;
    if (*e.gesture == hotkey::RecordingModeGesture::DoubleTap) {
      if (last_tap_ && e.at - *last_tap_ <= DOUBLE_TAP_WINDOW) {
        last_tap_.reset();
      } else {
        last_tap_ = e.at;
        return true;
      }
    }
    bool handled = fire_trigger(out);
    if (handled) unstart_press();
    return handled;
  }

  bool fire_trigger(Effects& out) {
    if (is<phase::Idle>()) {
      if (!synthetic_inactive()) return false;
      start_locked(false, out);
      return true;
    }
    if (auto* st = std::get_if<phase::Starting>(&phase_)) {
      if (!st->locked) {
        st->locked = true;
        return true;
      }
      return end_current(TeardownMode::Stop, out);
    }
    if (auto* rec = std::get_if<Recording>(&phase_)) {
      if (!rec->locked) {
        rec->locked = true;
        out.push_back(effect::ShowLocked{});
        return true;
      }
      return end_current(TeardownMode::Stop, out);
    }
    return false;
  }

  bool on(event::OverlayToggle, Effects& out) {
    if (is<phase::Idle>()) {
      start_locked(true, out);
      return true;
    }
    if (is<Recording>()) return end_current(TeardownMode::Stop, out);
    return false;
  }

  bool on(event::Stop, Effects& out) { return end_current(TeardownMode::Stop, out); }
  bool on(event::Cancel, Effects& out) { return end_current(TeardownMode::Cancel, out); }

  bool on(event::Shutdown, Effects& out) {
    if (is<phase::Unavailable>() || is<phase::Idle>() || is<phase::Finishing>()) {
      phase_ = phase::ShutDown{};
      return true;
    }
    return end_current(TeardownMode::Shutdown, out);
  }

  bool on(event::CaptureReady<C> e, Effects& out) {
    auto* st = std::get_if<phase::Starting>(&phase_);
    if (!st || st->generation != e.generation) {
      // Nobody waits for this capture any more: hand it back to be dropped.
      out.push_back(effect::Discard<C>{std::move(e.capture)});
      return false;
    }
    const std::uint64_t g = st->generation;
    const std::optional<TeardownMode> pending = st->pending_stop;
    if (!pending) {
      const bool locked = st->locked;
      phase_ = Recording{std::move(e.capture), e.started_at, g, locked};
      out.push_back(effect::Admitted{g});
    } else {
      if (*pending == TeardownMode::Shutdown) {
        phase_ = phase::ShutDown{};
      } else {
        phase_ = phase::Finishing{g};
      }
      out.push_back(effect::Teardown<C>{std::move(e.capture), g, *pending});
    }
    return true;
  }

  bool on(event::StartFailed e, Effects& out) {
    auto* st = std::get_if<phase::Starting>(&phase_);
    if (!st || st->generation != e.generation) return false;
    if (st->pending_stop == TeardownMode::Shutdown) {
      phase_ = phase::ShutDown{};
      return true;
    }
    phase_ = phase::Idle{};
    out.push_back(effect::StartAborted{e.generation});
    unstart_press();
    return true;
  }

  bool on(event::Rebase e, Effects& out) {
    auto* st = std::get_if<phase::Starting>(&phase_);
    if (!st || st->generation != e.generation) return false;
    st->generation = next_generation();
    out.push_back(effect::Rebased{st->generation});
    return true;
  }

  bool on(event::EndBackground e, Effects& out) {
    if (active_generation() != e.generation) return false;
    const TeardownMode mode = teardown_mode_for(e.reason);
    const bool ended = end_current(mode, out);
    if (ended && (mode == TeardownMode::FellBehind || mode == TeardownMode::DurationCap) && last_physical_ != 0) {
      // The user still holds the hotkey: it must not start a new dictation
      // right away, only after a full release.
      if (std::holds_alternative<synthetic::Active>(synthetic_)) {
        synthetic_ = synthetic::Active{true};
      } else {
        synthetic_ = synthetic::AwaitRelease{};
      }
    }
    return ended;
  }

  bool on(event::Finished e, Effects& out) {
    auto* f = std::get_if<phase::Finishing>(&phase_);
    if (!f || f->generation != e.generation) return false;
    phase_ = phase::Idle{};
    out.push_back(effect::Released{e.generation});
    return true;
  }

  bool on(event::SyntheticBegin, Effects&) {
    if (std::holds_alternative<synthetic::Inactive>(synthetic_)) {
      synthetic_ = synthetic::Active{false};
      return true;
    }
    if (std::holds_alternative<synthetic::AwaitRelease>(synthetic_)) {
      synthetic_ = synthetic::Active{true};
      return true;
    }
    return false;
  }

  bool on(event::SyntheticEnd e, Effects&) {
    if (auto* a = std::get_if<synthetic::Active>(&synthetic_)) {
      if (a->await_release || e.wait_for_release) {
        synthetic_ = synthetic::AwaitRelease{};
      } else {
        synthetic_ = synthetic::Inactive{};
      }
      return true;
    }
    return false;
  }

  bool on(event::ModelState e, Effects&) {
    if (!is_quiescent()) return false;
    switch (e.kind) {
      case event::ModelState::Kind::None:
        phase_ = phase::Unavailable{std::nullopt};
        break;
      case event::ModelState::Kind::Ready:
      case event::ModelState::Kind::NotRequired:
        phase_ = phase::Idle{};
        break;
      case event::ModelState::Kind::Unavailable:
        phase_ = phase::Unavailable{std::move(e.message)};
        break;
    }
    return true;
  }

  Phase phase_{phase::Unavailable{}};
  std::optional<Instant> last_tap_;
  bool trigger_down_ = false;
  PressState press_{press::Idle{}};
  bool refused_this_press_ = false;
  std::uint64_t generation_ = 0;
  std::uint8_t last_physical_ = 0;
  SyntheticState synthetic_{synthetic::Inactive{}};
};

// The machine the dictation flow runs on.
using Machine = BasicMachine<Capture>;
using Phase = Machine::Phase;
using Event = Machine::Event;
using Effect = Machine::Effect;
using Step = Machine::Step;

static_assert(std::size(kEffectNames) == std::variant_size_v<Effect>);
// The effect's fixed snake_case name ("begin_capture", "teardown", ...).
inline std::string_view effect_name(const Effect& e) { return kEffectNames[e.index()]; }

// Applies one event under the machine's lock and returns the step for the
// caller to carry out after the lock is gone. A holder that failed midway
// leaves the machine between two whole transitions, so its lock is simply
// taken over.
Step step(PoisonMutex<Machine>& machine, Event event);
Step step(AppState& state, Event event);

}  // namespace quor::dictation
