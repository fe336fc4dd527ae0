#pragma once
// Crash-report set-up. init() answers a guard that start-up holds for the life
// of the application, or nothing when crash reports cannot be sent.
#include <optional>

namespace quor::crash_reporting {

struct Guard {};

std::optional<Guard> init();

}  // namespace quor::crash_reporting
