/*
 * Turns the machine's effects and phases into short fixed strings, so a test can compare a whole
 * step with one text literal. Both visitors pick the wording by the alternative's type and print
 * captures as "#id" and generations as "g" plus a number. The capture type is a template
 * parameter, and capture_id bridges the plain ints and pointer-like handles that tests may use for
 * it.
 */
#pragma once
// Small helpers for driving the machine in tests: instants in milliseconds,
// event shorthands and one-line descriptions of effects and phases.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "dictation/flow/machine.h"

namespace quor::dictation::test_support {

inline Instant at_ms(long ms) { return Instant{} + std::chrono::milliseconds(ms); }

// The id of a capture, whatever handle a test uses.
inline int capture_id(int c) { return c; }
// Takes any handle that tests as a boolean and dereferences to an int. A plain int prefers the
// non-template overload, so it is never dereferenced. An empty handle gives -1 and prints as
// "#-1".
template <typename P>
int capture_id(const P& p) {
  return p ? *p : -1;
}

// C appears only inside a nested type name and cannot be deduced, so callers must write
// describe<C>(e).
template <typename C>
std::string describe(const typename BasicMachine<C>::Effect& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Flags are appended only when set: generation 3 with both gives "begin g3 locked
        // overlay", with neither "begin g3".
        if constexpr (std::is_same_v<T, effect::BeginCapture>) {
          return fmt::format("begin g{}{}{}", x.generation, x.locked ? " locked" : "",
                             x.from_overlay ? " overlay" : "");
        } else if constexpr (std::is_same_v<T, effect::Rebased>) {
          return fmt::format("rebased g{}", x.generation);
        } else if constexpr (std::is_same_v<T, effect::Admitted>) {
          return fmt::format("admitted g{}", x.generation);
        } else if constexpr (std::is_same_v<T, effect::Teardown<C>>) {
          return fmt::format("teardown #{} g{} {}", capture_id(x.capture), x.generation, to_string(x.mode));
        } else if constexpr (std::is_same_v<T, effect::Discard<C>>) {
          return fmt::format("discard #{}", capture_id(x.capture));
        } else if constexpr (std::is_same_v<T, effect::ShowLocked>) {
          return "show_locked";
        } else if constexpr (std::is_same_v<T, effect::Released>) {
          return fmt::format("released g{}", x.generation);
        } else if constexpr (std::is_same_v<T, effect::StartAborted>) {
          return fmt::format("start_aborted g{}", x.generation);
        } else {
          // Catches every alternative not tested above, so a new effect type prints as this text
          // until it gets its own branch.
          return "start_refused";
        }
      },
      e);
}

template <typename C>
std::string describe(const std::vector<typename BasicMachine<C>::Effect>& effects) {
  std::string out;
  for (const auto& e : effects) {
    // The separator goes in only once there is text, so no effects give an empty string and two
    // give "a; b".
    if (!out.empty()) out += "; ";
    out += describe<C>(e);
  }
  return out;
}

// Here C is deduced from the machine argument, unlike in describe.
template <typename C>
std::string describe_phase(const BasicMachine<C>& m) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, phase::Unavailable>) {
          return p.message ? fmt::format("Unavailable({})", *p.message) : "Unavailable";
        } else if constexpr (std::is_same_v<T, phase::Idle>) {
          return "Idle";
        } else if constexpr (std::is_same_v<T, phase::Starting>) {
          // A stop requested while still starting shows up as a "pending=" suffix holding its
          // mode.
          return fmt::format("Starting g{}{}{}", p.generation, p.locked ? " locked" : "",
                             p.pending_stop ? fmt::format(" pending={}", to_string(*p.pending_stop)) : "");
        } else if constexpr (std::is_same_v<T, phase::Recording<C>>) {
          return fmt::format("Recording #{} g{}{}", capture_id(p.capture), p.generation, p.locked ? " locked" : "");
        } else if constexpr (std::is_same_v<T, phase::Finishing>) {
          return fmt::format("Finishing g{}", p.generation);
        } else {
          return "ShutDown";
        }
      },
      m.phase());
}

}  // namespace quor::dictation::test_support
