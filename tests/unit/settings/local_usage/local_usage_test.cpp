/*
 * Checks the counter of dictated words, which keeps one bucket per day in the app state, writes
 * the buckets to settings.json and sums them over a seven-day window. The tests set the fake clock
 * to a day number counted from the Unix epoch, record words, and compare the sum in memory with
 * the stored file. A recording counts in memory even when its write fails.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>

#include "core/app_state.h"
#include "core/ipc/ipc.h"
#include "core/store/kv_store.h"
#include "settings/local_usage/local_usage.h"
#include "settings/preferences/loader.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_shell.h"

using namespace quor;
using json::Json;

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LocalUsage : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<test::FakeClock>();
    set_default_clock(clock_);
    state_ = std::make_shared<AppState>();
    app_ = std::make_unique<test::TestApp>(state_);
  }
  void TearDown() override { set_default_clock(nullptr); }
  test::TempHome home_;
  std::shared_ptr<test::FakeClock> clock_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestApp> app_;
};
}  // namespace

TEST_F(LocalUsage, WindowPruningAndPersistence) {
  constexpr std::int64_t kDay = 20434;
  clock_->set_unix_nanos(kDay * 86400LL * 1'000'000'000LL + 5'000'000'000LL);
  {
    // The lock is confined to this block, so it is released before the calls below need the same
    // buckets.
    auto d = state_->local_usage.daily_words.lock();
    *d = settings::parse_day_buckets(Json::parse(
        R"({"20428": 10, "20427": 7, "20440": 2, "abc": 5, "20430": "9", "20431": -1,)"
        R"( "99999999999999999999999": 4})"));
    // Of seven keys three survive: a key that is no number or is too large, a count given as text
    // and a negative count are dropped. Age plays no part yet.
    EXPECT_EQ(d->size(), 3u);
  }
  EXPECT_EQ(local_usage::words_in_window(*state_), 12u);  // 20428 (age 6) + future day
  // Recording zero words must not even create the file.
  local_usage::record_words(*app_, state_, 0);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "settings.json"));
  local_usage::record_words(*app_, state_, 120);
  local_usage::record_words(*app_, state_, 30);
  auto stored = Json::parse(slurp(home_.data_dir() / "settings.json"));
  // 120 + 30 = 150 for today. Day 20427, seven days old, has been pruned; the future day stays.
  EXPECT_EQ(stored["local_usage.daily_words"], Json::parse(R"({"20428":10,"20434":150,"20440":2})"));
  EXPECT_EQ(stored["schema_version"], 20);
  clock_->set_unix_nanos((kDay + 1) * 86400LL * 1'000'000'000LL);
  // 20428 has left the window: 150 + 2 = 152.
  EXPECT_EQ(local_usage::words_in_window(*state_), 152u);  // 20428 now 7 days old
  auto r = app_->invoke(
      [&] {
        std::vector<ipc::FeatureIpc> b;
        b.push_back(local_usage::ipc());
        return ipc::Ipc::create(std::move(b)).invoke_handler();
      }(),
      "get_local_usage_words");
  EXPECT_EQ(r->value(), Json(152));
}

// settings.json cannot be written: one warning per recording, and the count
// goes on in memory for the rest of the run.
TEST_F(LocalUsage, FailedPersistKeepsCountingInMemory) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  spdlog::default_logger()->sinks().push_back(sink);
  clock_->set_unix_nanos(20434LL * 86400LL * 1'000'000'000LL);
  // A folder that is not empty stands where the file belongs, so no file can be put in its place.
  std::filesystem::create_directories(home_.data_dir() / "settings.json" / "blocked");
  local_usage::record_words(*app_, state_, 5);
  local_usage::record_words(*app_, state_, 7);
  auto& sinks = spdlog::default_logger()->sinks();
  // The logger is shared by the process, so the sink comes off before an ASSERT can end the test.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  EXPECT_EQ(local_usage::words_in_window(*state_), 12u);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("warning [local-usage] Failed to persist local usage counter: ", 0), 0u) << l;
}
