/*
 * Tests how a filter string decides which log messages get through. The text is parsed into
 * directives, a message's target is worked out from the logger name and a leading "[area]" tag,
 * and the level for that target is looked up. The last test runs the whole path, from logger to a
 * sink that collects lines.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include "core/util/log.h"

using namespace quor;
using spdlog::level::level_enum;

TEST(LogFilter, ParsesDirectivesAndFallsBack) {
  auto def = log::parse_filter(log::kDefaultFilter);
  ASSERT_TRUE(def);
  struct Case {
    std::string target;
    level_enum level;
  };
  for (const auto& c : std::vector<Case>{{"quor", level_enum::warn},
                                         {"quor::settings", level_enum::warn},
                                         {"ggml", level_enum::off},
                                         {"webkit", level_enum::off}})
    EXPECT_EQ(log::level_for(*def, c.target), c.level) << c.target;

  // A bare level applies to targets that no directive names, hence "other" at info. Spaces after
  // the commas are accepted.
  auto f = log::parse_filter("info, quor=debug, ggml=error");
  ASSERT_TRUE(f);
  EXPECT_EQ(log::level_for(*f, "quor"), level_enum::debug);
  EXPECT_EQ(log::level_for(*f, "ggml"), level_enum::err);
  EXPECT_EQ(log::level_for(*f, "other"), level_enum::info);

  // Refused in turn: empty text, an unknown level, a directive without a target, and a space
  // inside a name. One bad directive rejects the whole filter, even after a good "quor=warn".
  for (const char* bad : {"", "quor=loud", "=warn", "quor=warn,what ever"})
    EXPECT_FALSE(log::parse_filter(bad)) << bad;
}

namespace {
// Stores the raw payload, without the time or level a formatter would add, so lines compare
// directly with the logged text. base_sink calls sink_it_ with its mutex held.
struct Lines : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}
};
}  // namespace

TEST(LogFilter, ModuleDirectivesReachTheirModuleOnly) {
  EXPECT_EQ(log::message_target("quor", "[settings] loaded"), "quor::settings");
  // The dash becomes an underscore, so the directive for this area is spelled
  // quor::model_download. A tag under another logger name, as with ggml below, is left alone.
  EXPECT_EQ(log::message_target("quor", "[model-download] x"), "quor::model_download");
  EXPECT_EQ(log::message_target("quor", "no area"), "quor");
  EXPECT_EQ(log::message_target("ggml", "[settings] x"), "ggml");

  struct Case {
    std::string filter;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      // One module turned up; the others keep the default, errors included.
      {"quor::settings=debug", {"[settings] d", "[settings] w", "[history] w", "[history] e", "plain w"}},
      // A module turned off silences that module only.
      {"quor::settings=off", {"[history] w", "[history] e", "plain w"}},
      // A directive names whole module paths: "quor::set" is not "quor::settings".
      {"quor::set=debug", {"[settings] w", "[history] w", "[history] e", "plain w"}},
      {"quor=debug,quor::history=error", {"[settings] d", "[settings] w", "[history] e", "plain d", "plain w"}},
  };
  // Every case logs the same seven messages in the same order, and shown lists the survivors in
  // that order. With "quor=debug,quor::history=error" the history warning is dropped although the
  // wider directive would let it pass.
  for (const auto& c : cases) {
    auto sink = std::make_shared<Lines>();
    auto filter = log::parse_filter(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    auto logger = log::make_logger(*filter, sink);
    logger->debug("[settings] d");
    logger->warn("[settings] w");
    logger->debug("[history] d");
    logger->warn("[history] w");
    logger->error("[history] e");
    logger->debug("plain d");
    logger->warn("plain w");
    EXPECT_EQ(sink->lines, c.shown) << c.filter;
  }
}
