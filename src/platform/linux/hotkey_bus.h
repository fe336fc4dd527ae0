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

#include "util/result.h"

namespace quor::platform::linux_desktop {

enum class HotkeyKind { Dictation, Transform };

struct HotkeyEdge {
  HotkeyKind key;
  bool pressed;
  // When the binding ran (CLOCK_MONOTONIC, which all processes share): each
  // edge comes from a process of its own, and a release whose process
  // started later can reach the instance before the press.
  std::uint64_t stamp_ns = 0;
};

// argv of `--hotkey press` and the like; nullopt for any other command line.
// An error for one of our switches with a wrong edge.
std::optional<Result<HotkeyEdge>> parse_hotkey_command(int argc, const char* const* argv);

// Sends one edge to the running instance; the error names why it did not
// arrive (no session bus, no running instance).
Result<void> send_hotkey_edge(const HotkeyEdge& edge);

// The running instance's end: owns the bus name and calls on_edge on a
// thread of its own for every edge in the order the bindings ran; an edge
// that arrives after a later one of the same key is dropped.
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
