#pragma once
// The hotkey polling thread "quor-hotkey": samples the physical state of the
// dictation hotkey and the recording-mode trigger whenever the key monitor
// reports a key event, and on a timer only where a rule of time needs it (a
// single modifier's hold, the watchdog of a recording, no key listener),
// turns the samples into the dictation machine's events,
// fires the Transform shortcuts and the preview chords on their press edges,
// tells the key monitor which chords to keep from the focused application,
// and ends a recording that fell behind or reached its duration cap.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/flow/machine.h"
#include "dictation/hotkey/bound_edges.h"
#include "shell/app_handle.h"

namespace quor {
struct AppState;
}

namespace quor::hotkey {

// Without a key listener, or while the system types or a Transform runs.
inline constexpr std::chrono::milliseconds kBusyPoll{20};
// A recording's watchdog (backlog and duration cap) looks this often.
inline constexpr std::chrono::milliseconds kRecordingPoll{250};
inline constexpr std::chrono::seconds kLocalDurationCap{1800};
inline constexpr std::chrono::seconds kCloudDurationCap{300};
// A realtime session closes on the service's side before the upload limit.
inline constexpr std::chrono::seconds kRealtimeDurationCap{270};

// The preview chords (key-table codes): Left or Right Option (Alt) with
// Return accepts a pending Transform preview, with Escape discards it.
inline constexpr std::uint16_t kReturnCode = 36;
inline constexpr std::uint16_t kEscapeCode = 53;
inline const std::vector<std::vector<std::uint16_t>> kAcceptChords{{58, kReturnCode}, {61, kReturnCode}};
inline const std::vector<std::vector<std::uint16_t>> kDiscardChords{{58, kEscapeCode}, {61, kEscapeCode}};

// What the loop asks of the dictation flow; until it is installed the
// machine's answers are dropped.
struct PollingHooks {
  // Carries out the effects of one step (the dictation flow's effect runner).
  std::function<void(shell::AppHandle&, AppState&, dictation::Step)> run_effects;
  // Ends the recording of that generation from the background.
  std::function<void(shell::AppHandle&, std::uint64_t generation, dictation::BackgroundEndReason)> end_background;
  // The Transforms' entry points; their answers are not looked at. Until the
  // Transforms install them a press edge only swallows the keys.
  // The Transform hotkey: the sticky Role, run on the selection.
  std::function<void(shell::AppHandle&, AppState&)> transform_with_sticky_role;
  // A custom Transform's own shortcut, by the Transform's id.
  std::function<void(shell::AppHandle&, const std::string& id)> transform_custom;
  std::function<void(shell::AppHandle&)> accept_preview;
  std::function<void(shell::AppHandle&)> discard_preview;
};
PollingHooks& polling_hooks();

// Which shortcuts were exactly pressed at the previous poll: an action fires
// on the poll where its shortcut becomes exactly pressed, once per press.
struct ShortcutEdges {
  std::map<std::string, bool> pressed_by_owner;  // custom Transform id
  bool transform_down = false;
  bool accept_down = false;
  bool discard_down = false;

  // One pass over the Transform shortcuts. `no_synthetic_input` false: the
  // system is typing its own keys, so edges are taken in but not acted on.
  // `keys` answers the physical state of a binding in the sample at hand;
  // without it, the key monitor's state now.
  using KeyState = std::function<std::uint8_t(const std::vector<std::uint16_t>&)>;
  void poll(shell::AppHandle& app, AppState& state, bool no_synthetic_input, const KeyState& keys = nullptr);
};

// The loop's own state between polls.
struct PollState {
  // The time of the last sample given to the machine: samples never go back.
  Clock::TimePoint last_sample{};
  ShortcutEdges edges;
};

// A press or release of a bound shortcut as a whole, from a source that
// sees only its edges (the compositor's key bindings on Wayland): the
// binding's keys go down together, or up together, so the loop reads them
// as it reads a chord pressed on a watched keyboard. `stamp`: when the
// binding fired; the edge reaches the keys in stamp order, at its stamp,
// through the key monitor's bound-edge queue (see dictation/hotkey/bound_edges.h).
void feed_bound_edge(AppState& state, BoundKey key, bool pressed, std::optional<Clock::TimePoint> stamp,
                     Clock::TimePoint arrival);

// One poll at `now`: first a sample for each key change the monitor kept
// since the last poll, at the change's time, then one of the keys now.
// Answers how long the loop may park before it polls again; none: until the
// key monitor wakes it (a key event, a shortcut change, the exit).
std::optional<std::chrono::milliseconds> poll_once(shell::AppHandle& app, AppState& state, PollState& ps,
                                                   Clock::TimePoint now);

// The loop of "quor-hotkey" on the calling thread, until `stop` is set; a
// park in between ends at once on the key monitor's unpark().
void run_polling_loop(shell::AppHandle& app, AppState& state, const std::atomic<bool>& stop,
                      Clock& clock = default_clock());

// run_polling_loop on a thread of its own.
class PollingThread {
 public:
  // Starts "quor-hotkey"; the state's key monitor must be set.
  PollingThread(shell::AppHandle& app, std::shared_ptr<AppState> state, Clock& clock = default_clock());
  // Stops the loop (at exit) and waits for it.
  ~PollingThread();

 private:
  std::shared_ptr<AppState> state_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quor::hotkey
