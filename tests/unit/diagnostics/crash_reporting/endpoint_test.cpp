#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "diagnostics/crash_reporting/crash_reporting.h"
#include "support/temp_dir.h"

namespace quor::crash_reporting {
namespace {

TEST(CrashEndpoint, ParsesTheProtocolsFormAndRefusesOthers) {
  auto ep = parse_endpoint("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->store_url(), "https://o1.ingest.example.com/api/42/store/");
  EXPECT_EQ(ep->origin(), "https://o1.ingest.example.com");
  EXPECT_NE(ep->auth_header().find("sentry_key=abc123"), std::string::npos);
  auto sub = parse_endpoint(" http://key:secret@127.0.0.1:9000/base/7 ");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->public_key, "key");
  EXPECT_EQ(sub->store_url(), "http://127.0.0.1:9000/base/api/7/store/");
  for (const char* bad : {"", "   ", "abc", "https://o1.example.com/42", "ftp://k@h/1", "https://k@/1",
                          "https://k@h:99999/1", "https://k@h/", "https://k@h/4?x=1", "https://@h/1"})
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
}

TEST(CrashEndpoint, EnvironmentMayOnlyPointAtLoopback) {
  setenv("QUOR_CRASH_REPORT_ENDPOINT", "http://k@127.0.0.1:5/1", 1);
  EXPECT_EQ(configured_endpoint(), "http://k@127.0.0.1:5/1");
  setenv("QUOR_CRASH_REPORT_ENDPOINT", "https://k@elsewhere.example.com/1", 1);
  EXPECT_NE(configured_endpoint(), "https://k@elsewhere.example.com/1");
  unsetenv("QUOR_CRASH_REPORT_ENDPOINT");
}

TEST(CrashEndpoint, StoredSwitchIsOffOnlyWhenTheFileSaysSo) {
  test::TempDir dir;
  auto file = dir.path() / "settings.json";
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {nullptr, true},
      {R"({"crash_reports.enabled": false})", false},
      {R"({"a":{"crash_reports.enabled":false},"crash_reports.enabled": true})", true},
      {R"({"x":[1,{"y":2}],"crash_reports.enabled": false,"z":3})", false},
      {R"({"crash_reports.enabled": "no"})", true},
      {R"({"crash_reports.enabled": false)", true},  // torn: unreadable
      {"not json", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << c.text;
    EXPECT_EQ(stored_switch(file), c.on) << (c.text ? c.text : "(absent)");
  }
  // Far deeper than any settings file: unreadable, and no stack runs out.
  std::string deep = R"({"crash_reports.enabled": false, "d":)" + std::string(200000, '[');
  std::ofstream(file, std::ios::trunc) << deep;
  EXPECT_TRUE(stored_switch(file));
}

}  // namespace
}  // namespace quor::crash_reporting
