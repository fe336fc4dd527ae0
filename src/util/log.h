#pragma once
// Logging: one line per event on standard output. A level filter of
// "target=level" directives (comma separated; a bare level applies to every
// target) decides per logger name. Our own code logs as "quor"; native
// libraries log through their own named loggers so the default "quor=warn"
// drops them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace quor::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter; nullopt when any directive is malformed.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// Level for a logger name under the filter: the longest matching target
// prefix wins; no match means off.
spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target);

inline constexpr const char* kFilterVariable = "QUOR_LOG";
inline constexpr const char* kDefaultFilter = "quor=warn";

// Installs the process-wide logger once (the "quor" default logger on stdout).
// A second call does nothing. Returns an error text when a logger was already
// installed by someone else.
std::optional<std::string> init_tracing();

// A logger for a native library (e.g. "ggml"), filtered by the same rules.
std::shared_ptr<spdlog::logger> library_logger(const std::string& target);

}  // namespace quor::log
