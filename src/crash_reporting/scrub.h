#pragma once
// The privacy scrubber that every crash report and breadcrumb passes before it
// leaves the process: dictation content, the user and request records, the
// host name and the home-directory path never reach the crash-report service.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quor::crash_reporting {

// True at process start so that a crash before the settings load can still be
// reported once the stored choice allows it; the settings write it at load and
// on every change.
extern std::atomic<bool> CRASH_REPORTING_ENABLED;

inline constexpr const char* kRedacted = "[redacted]";
inline constexpr int kMaxDepth = 8;

using Event = json::OrderedJson;

std::string normalize_field_name(std::string_view text);
bool is_forbidden_key(std::string_view name);
std::string redact_home_paths(std::string_view text);

void redact_value(Event& value, int depth);
void redact_value_map(Event& map);
void scrub_stacktrace(Event& stacktrace);
void scrub_contexts(Event& contexts);
void scrub_breadcrumb_inner(Event& breadcrumb);

std::optional<Event> scrub_breadcrumb(Event breadcrumb);
std::optional<Event> scrub_event(Event event);

}  // namespace quor::crash_reporting
