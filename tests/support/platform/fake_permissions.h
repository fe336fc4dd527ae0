/*
 * Answers permission queries from values that a test may change while other threads read them. A
 * successful switch-on request sets the accessibility answer to granted, so the next query sees
 * it.
 */
#pragma once
// A permissions probe whose answers a test sets; counts the accessibility
// switch-on requests.
#include <atomic>
#include <string>

#include "platform/ports/permissions.h"

namespace quor::test {

class FakePermissions : public platform::PermissionsPort {
 public:
  using A = platform::ProbeAnswer;
  std::atomic<A> mic{A::Granted}, a11y{A::Granted}, input{A::Granted};
  std::atomic<int> enable_calls{0};
  // A plain bool, unlike the atomics: set it before another thread can ask.
  bool enable_works = true;

  A microphone() override { return mic; }
  A accessibility() override { return a11y; }
  A input_monitoring() override { return input; }
  bool enable_accessibility(std::string* error) override {
    ++enable_calls;
    if (!enable_works) {
      if (error) *error = "no accessibility bus";
      return false;
    }
    a11y = A::Granted;
    return true;
  }
  // Three separate stores, so a concurrent reader may see a mix.
  void all(A v) { mic = a11y = input = v; }
};

}  // namespace quor::test
