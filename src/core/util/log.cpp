/*
 * Filters log messages by target and passes the rest to an output sink. init_tracing picks the
 * filter and installs the logger from make_logger, whose ModuleFilterSink finds each message's
 * target, drops it or writes it, and then tells the record observer. Library loggers share the
 * filter and the sink but write to the sink directly, so the observer does not hear of them.
 * g_filter and g_sink are set inside init_tracing's one-time block, so it has to run before
 * library_logger for the filter to apply.
 */
#include "core/util/log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/sinks/stdout_sinks.h>

namespace quor::log {

namespace {
// Matching is exact and case-sensitive; "WARN" is no level, and standing alone it is read by
// parse_filter as a target name.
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

// Atomic because any logging thread may read it while another sets it.
std::atomic<RecordObserver> g_record_observer{nullptr};
std::once_flag g_once;
std::vector<Directive> g_filter;
std::shared_ptr<spdlog::sinks::stdout_sink_mt> g_sink;
}  // namespace

void set_record_observer(RecordObserver observer) { g_record_observer.store(observer); }

// For example, "warn,quor::settings=debug" gives {"", warn} and {"quor::settings", debug}. One
// malformed directive rejects the whole text.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Stray commas are harmless: "a=info,,b=warn," yields two directives.
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a bare "info" sets the level for every target and cannot name
      // one.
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
    // Only the first "=" splits, so "a=b=warn" fails on the level "b=warn".
    if (target.empty() || !lvl) return std::nullopt;
    out.push_back({std::string(target), *lvl});
  }
  // Blank text counts as no filter, which lets init_tracing fall back to the default.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {
// "quor" names "quor" and "quor::settings", not "quorx".
bool names(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

bool ours(std::string_view target) { return names("quor", target); }

spdlog::level::level_enum default_level() {
  // The default filter must name "quor" itself. Otherwise level_for would call back into
  // default_level while this static is still being initialised.
  static const auto level = [] {
    auto f = parse_filter(kDefaultFilter);
    return f ? level_for(*f, "quor") : spdlog::level::warn;
  }();
  return level;
}

// The Z is literal text, so each logger using this pattern must also ask for UTC time.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

// Drops each message below its module's level before it reaches the output.
class ModuleFilterSink : public spdlog::sinks::sink {
 public:
  ModuleFilterSink(std::vector<Directive> filter, spdlog::sink_ptr inner)
      : filter_(std::move(filter)), inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override {
    auto target = message_target(std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size()));
    if (msg.level < level_of(target)) return;
    inner_->log(msg);
    // Loaded once into a local, so a change between the test and the call cannot matter.
    if (auto observer = g_record_observer.load())
      observer(msg.level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  spdlog::level::level_enum level_of(const std::string& target) {
    // Guards the level cache, which any logging thread may fill. Entries never go stale because
    // filter_ does not change after construction.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = levels_.find(target);
    if (it == levels_.end()) it = levels_.emplace(target, level_for(filter_, target)).first;
    return it->second;
  }
  std::vector<Directive> filter_;
  spdlog::sink_ptr inner_;
  std::mutex mu_;
  std::unordered_map<std::string, spdlog::level::level_enum> levels_;
};
}  // namespace

spdlog::level::level_enum level_for(const std::vector<Directive>& filter, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    // On equal length the later directive wins, so "quor=info,quor=debug" gives debug.
    if (names(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  return ours(target) ? default_level() : spdlog::level::off;
}

std::string message_target(std::string_view logger_name, std::string_view payload) {
  std::string target(logger_name);
  if (logger_name != "quor" || payload.size() < 3 || payload.front() != '[') return target;
  auto close = payload.find(']');
  // Rejects a missing bracket, empty brackets and module names longer than 39 characters; such
  // messages keep the plain "quor" target.
  if (close == std::string_view::npos || close == 1 || close > 40) return target;
  auto area = payload.substr(1, close - 1);
  for (char c : area)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return target;
  target += "::";
  // "[my-mod] text" becomes "quor::my_mod", so a filter has to spell the module with an
  // underscore.
  for (char c : area) target += c == '-' ? '_' : c;
  return target;
}

std::shared_ptr<spdlog::logger> make_logger(std::vector<Directive> filter, spdlog::sink_ptr sink) {
  // The logger itself lets through the lowest level any module of ours may use.
  auto lowest = level_for(filter, "quor");
  // The logger checks its level before any sink sees the message. With
  // "quor=warn,quor::settings=debug" it must let debug through, and ModuleFilterSink then drops
  // debug from the other modules.
  for (const auto& d : filter)
    if ((d.target.empty() || ours(d.target)) && d.level < lowest) lowest = d.level;
  auto logger = std::make_shared<spdlog::logger>("quor", std::make_shared<ModuleFilterSink>(std::move(filter), sink));
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(lowest);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::optional<std::string> init_tracing() {
  std::optional<std::string> error;
  std::call_once(g_once, [&] {
    const char* env = std::getenv(kFilterVariable);
    std::optional<std::vector<Directive>> f;
    if (env) f = parse_filter(env);
    // An unset variable and a malformed one both lead to the default filter, which must parse
    // because the result is dereferenced next.
    if (!f) f = parse_filter(kDefaultFilter);
    g_filter = *f;
    // Checked first because set_default_logger would replace a logger registered under this name.
    // The error reaches only the call that ran this block; later calls return nullopt.
    if (spdlog::get("quor")) {
      error = "a logger named quor is already registered";
      return;
    }
    g_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    spdlog::set_default_logger(make_logger(g_filter, g_sink));
  });
  return error;
}

std::shared_ptr<spdlog::logger> library_logger(const std::string& target) {
  // An existing logger comes back unchanged, so its level is the one fixed when it was created.
  if (auto existing = spdlog::get(target)) return existing;
  auto sink = g_sink ? g_sink : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(target, sink);
  // This also sets the formatter of the shared sink, so the pattern has to stay the same as the
  // process logger's.
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(g_filter.empty() ? spdlog::level::off : level_for(g_filter, target));
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread may have registered the name since the lookup above; its logger is used so
    // that both callers share one.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return logger;
}

}  // namespace quor::log
