#pragma once
// Logging: one line per event on standard output. A level filter of
// "target=level" directives (comma separated; a bare level applies to every
// target) decides per target. Our own code logs through the "quor" logger and
// each message opens with its module in brackets ("[settings] ..."), which is
// its target "quor::settings"; native libraries log through their own named
// loggers so the default "quor=warn" drops them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace quor::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter; nullopt when any directive is malformed.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// Level for a target under the filter: the longest directive that names the
// target or one of its parents ("quor" for "quor::settings") wins. A target
// of ours that no directive names keeps the default level, so a directive for
// one module never silences the others; other targets are off.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

// The target of one message of the "quor" logger: "quor::<module>" from its
// bracketed opening, else "quor".
std::string message_target(std::string_view logger_name, std::string_view payload);

// The process logger for a filter, writing to the given sink; messages are
// filtered by their module's level. init_tracing installs one on stdout.
std::shared_ptr<spdlog::logger> make_logger(std::vector<Directive> filter, spdlog::sink_ptr sink);

inline constexpr const char* kFilterVariable = "QUOR_LOG";
inline constexpr const char* kDefaultFilter = "quor=warn";

// Installs the process-wide logger once (the "quor" default logger on stdout).
// A second call does nothing. Returns an error text when a logger was already
// installed by someone else.
std::optional<std::string> init_tracing();

// Told of every record the process logger writes (after the filter): its
// level, its target ("quor::settings") and its text. Crash reporting keeps
// them as breadcrumbs. The observer must not log.
using RecordObserver = void (*)(spdlog::level::level_enum level, std::string_view target, std::string_view message);
void set_record_observer(RecordObserver observer);

// A logger for a native library (e.g. "ggml"), filtered by the same rules.
std::shared_ptr<spdlog::logger> library_logger(const std::string& target);

}  // namespace quor::log
