#include "crash_reporting/crash_reporting.h"

namespace quor::crash_reporting {

// No crash-report client is configured in this build: start-up goes on
// without crash reports, as it does when the client yields no guard.
std::optional<Guard> init() { return std::nullopt; }

}  // namespace quor::crash_reporting
