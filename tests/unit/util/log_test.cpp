/*
 * Checks how a comma-separated filter string becomes a level for each log target, both for the
 * built-in default and for strings given here.
 */
#include <gtest/gtest.h>

#include "util/log.h"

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

  // A bare level applies to targets without a directive of their own, so other gets info; spaces
  // after commas are allowed.
  auto f = log::parse_filter("info, quor=debug, ggml=error");
  ASSERT_TRUE(f);
  EXPECT_EQ(log::level_for(*f, "quor"), level_enum::debug);
  EXPECT_EQ(log::level_for(*f, "ggml"), level_enum::err);
  EXPECT_EQ(log::level_for(*f, "other"), level_enum::info);

  // One malformed directive refuses the whole string, even after a valid quor=warn.
  for (const char* bad : {"", "quor=loud", "=warn", "quor=warn,what ever"})
    EXPECT_FALSE(log::parse_filter(bad)) << bad;
}
