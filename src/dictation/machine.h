#pragma once
// The dictation state machine (filled in by the dictation work).
namespace quor::dictation {

class Machine {
 public:
  Machine() = default;
};

}  // namespace quor::dictation
