#pragma once
// Global keys where the compositor offers no way to watch the keyboard: the
// compositor's own key bindings run `vantor-vuzoz --hotkey press|release`
// (and `--transform-hotkey press|release`), which hands the edge over the
// session bus to the running instance. The instance feeds the key monitor
// the bound chord's keys, so hold-to-talk, the double tap and the Transform
// chord work as they do from the X11 listener.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/util/result.h"

namespace quor::platform::linux_desktop {

enum class HotkeyKind { Dictation, Transform };

struct HotkeyEdge {
  HotkeyKind key;
  bool pressed;
  // When the binding ran (CLOCK_MONOTONIC, which all processes share; 0 for
  // none): each edge comes from a process of its own, which reaches the
  // instance late on a busy machine, and a release whose process started
  // later can reach it before the press.
  std::uint64_t stamp_ns = 0;
};

// When the binding that started this process fired: the compositor forks
// the process for the edge, so its start, not the moment main runs once the
// executable and its libraries are loaded (long on a busy machine), is when
// the key moved. /proc gives the start in clock ticks of the boot-time clock;
// the process's age carries it over to CLOCK_MONOTONIC.
std::uint64_t binding_fired_ns();
// The arithmetic of it, all in nanoseconds but the start.
std::uint64_t started_at_monotonic_ns(unsigned long long start_ticks, long ticks_per_second, std::uint64_t boottime_now,
                                      std::uint64_t monotonic_now);

// argv of `--hotkey press` and the like; nullopt for any other command line.
// An error for one of our switches with a wrong edge.
std::optional<Result<HotkeyEdge>> parse_hotkey_command(int argc, const char* const* argv);

// Sends one edge to the running instance; the error names why it did not
// arrive (no session bus, no running instance).
Result<void> send_hotkey_edge(const HotkeyEdge& edge);

// The running instance's end: owns the bus name and calls on_edge on a
// thread of its own for every edge as it arrives, with its stamp (the key
// monitor's bound-edge queue puts them back in the order the bindings ran).
class HotkeyBus {
 public:
  static Result<std::unique_ptr<HotkeyBus>> start(std::function<void(const HotkeyEdge&)> on_edge);
  ~HotkeyBus();
  struct Impl;

 private:
  explicit HotkeyBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::platform::linux_desktop
