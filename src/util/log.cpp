/*
 * Sends log lines to standard output at levels chosen per target by a filter text. parse_filter()
 * turns the text into directives and level_for() picks the one for a target; init_tracing() keeps
 * filter and sink in globals that library_logger() reads. Run init_tracing() first, as a logger
 * created before it gets level off.
 */
#include "util/log.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace quor::log {

namespace {
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  if (s == "trace") return spdlog::level::trace;
  if (s == "debug") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::once_flag g_once;
std::vector<Directive> g_filter;
std::shared_ptr<spdlog::sinks::stdout_sink_mt> g_sink;
}  // namespace

// Parts are separated by commas, and empty ones are skipped. "info, quor=debug" gives {"", info}
// and {"quor", debug}. One malformed part rejects the whole text, as does a text without any
// directive.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" sets the level for every target and cannot
      // name a target.
      if (auto lvl = parse_level(part)) {
        out.push_back({"", *lvl});
        continue;
      }
      // A bare target name enables everything of it.
      bool ident = true;
      for (char c : part) ident = ident && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-');
      if (!ident) return std::nullopt;
      out.push_back({std::string(part), spdlog::level::trace});
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (target.empty() || !lvl) return std::nullopt;
    out.push_back({std::string(target), *lvl});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    bool match = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    // The longest matching prefix wins, and >= lets the later of two equal ones win. With
    // "info,quor=debug", "quorum" gets debug too, since the match is a plain prefix, and "net"
    // gets info.
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

std::optional<std::string> init_tracing() {
  std::optional<std::string> error;
  // Only the first call does the work; later ones return no error even if the first did.
  std::call_once(g_once, [&] {
    const char* env = std::getenv(kFilterVariable);
    std::optional<std::vector<Directive>> f;
    if (env) f = parse_filter(env);
    // Covers an unset, empty or malformed variable. The default itself must parse, because the
    // result is dereferenced without a check.
    if (!f) f = parse_filter(kDefaultFilter);
    g_filter = *f;
    if (spdlog::get("quor")) {
      error = "a logger named quor is already registered";
      return;
    }
    g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("quor", g_sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    logger->set_level(level_for(g_filter, "quor"));
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
  });
  return error;
}

std::shared_ptr<spdlog::logger> library_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  // Without init_tracing()'s sink a separate one is made, so a logger is returned in either case.
  auto sink = g_sink ? g_sink : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(target, sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(g_filter.empty() ? spdlog::level::off : level_for(g_filter, target));
  // Registration throws if another thread took the name since the lookup above; its logger is then
  // returned, so callers share one.
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

}  // namespace quor::log
