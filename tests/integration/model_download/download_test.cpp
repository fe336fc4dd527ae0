// The download against the loopback model repository.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <regex>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/process/process.h"
#include "speech/model_files/download.h"
#include "speech/model_files/files.h"
#include "speech/model_files/sha256.h"
#include "support/fake_clock.h"
#include "support/peers/http_peer.h"
#include "support/temp_dir.h"

namespace mf = quor::model_files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha256(const std::string& bytes) {
  mf::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Time moves a little at every look, so the 220 ms rewrite and report
// intervals pass during a transfer; sleeps are recorded and skipped.
class SteppingClock : public quor::test::FakeClock {
 public:
  TimePoint now() override {
    advance(step);
    return FakeClock::now();
  }
  void sleep_for(Duration d) override {
    FakeClock::sleep_for(d);
    if (on_sleep) on_sleep();
  }
  Duration step = 20ms;
  std::function<void()> on_sleep;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content = random_bytes(3 * 1024 * 1024 + 17, 7);
    write_file(repo.path() / "ggml-small.bin", content);
    log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    spdlog::default_logger()->sinks().push_back(log_sink);
    clock = std::make_shared<SteppingClock>();
    quor::set_default_clock(clock);
    spec = {peer.base() + "/acct/whisper.cpp/resolve/main/ggml-small.bin", cache.path() / "ggml-small.bin",
            sha256(content), "small", content.size(), true};
  }
  void TearDown() override {
    quor::set_default_clock(nullptr);
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink), sinks.end());
  }
  // The back-off delays chosen, from the retry warnings; the fake clock must
  // have slept them (in wake-up slices).
  std::vector<std::chrono::milliseconds> backoffs() {
    std::vector<std::chrono::milliseconds> out;
    std::regex re(R"(Retry \d/5 for small after (\d+)ms)");
    for (auto& line : log_sink->last_formatted()) {
      std::smatch m;
      if (std::regex_search(line, m, re)) out.push_back(std::chrono::milliseconds(std::stoll(m[1])));
    }
    std::chrono::milliseconds planned{0}, slept{0};
    for (auto d : out) planned += d;
    for (auto d : sleeps()) slept += d;
    // Every look at the clock moves it by one step, also between the slices.
    auto looks = std::chrono::duration_cast<std::chrono::milliseconds>(clock->step) *
                 static_cast<int>(sleeps().size() + 2 * out.size());
    EXPECT_LE(slept, planned);
    EXPECT_GE(slept + looks, planned);
    return out;
  }

  quor::Result<void> run() { return mf::download_model(spec, rec(), token); }
  mf::ProgressFn rec() {
    return [this](const mf::LoadProgress& p) {
      reports.push_back(p);
      report_times.push_back(clock ? clock->FakeClock::now() : quor::Clock::TimePoint{});
    };
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : clock->sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return out;
  }
  void expect_done() {
    EXPECT_EQ(read_file(spec.destination), content);
    EXPECT_FALSE(fs::exists(mf::tmp_path(spec.destination)));
    EXPECT_FALSE(fs::exists(mf::sidecar_path(spec.destination)));
    EXPECT_EQ(read_file(cache.path() / "ggml-small.sha256"), spec.expected_sha256 + "\n");
  }
  void expect_no_artefacts() {
    EXPECT_FALSE(fs::exists(spec.destination));
    EXPECT_FALSE(fs::exists(mf::tmp_path(spec.destination)));
    EXPECT_FALSE(fs::exists(mf::sidecar_path(spec.destination)));
  }
  // A partial download of the first n bytes, as an earlier run leaves it.
  void seed_partial(std::uint64_t n, bool supports_range, std::uint64_t extra = 0) {
    auto s = mf::fresh_sidecar(spec);
    s.downloaded_bytes = n;
    s.supports_range = supports_range;
    ASSERT_TRUE(mf::write_sidecar_atomic(spec.destination, s).ok());
    write_file(mf::tmp_path(spec.destination), content.substr(0, n + extra));
  }
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (auto& r : peer.log()) out.push_back(r["headers"].value("range", ""));
    return out;
  }

  std::string content;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;
  quor::test::TempDir repo, cache;
  quor::test::HttpPeer peer{repo.path()};
  std::shared_ptr<SteppingClock> clock;
  mf::DownloadSpec spec;
  std::atomic<std::uint64_t> generation{1};
  mf::CancelToken token{&generation, 1};
  std::vector<mf::LoadProgress> reports;
  std::vector<quor::Clock::TimePoint> report_times;
};

}  // namespace

TEST_F(DownloadTest, FreshDownloadVerifiesAndReports) {
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-", ""}));  // probe, transfer
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().kind, mf::LoadProgress::Kind::DownloadStarted);
  EXPECT_EQ(reports.front().total, content.size());
  EXPECT_EQ(reports.back().downloaded, content.size());
  EXPECT_EQ(reports.back().eta_seconds, 0u);
  ASSERT_GE(reports.size(), 4u) << "no progress between start and end";
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_LE(reports[i].downloaded, reports[i + 1].downloaded);
    EXPECT_TRUE(reports[i].bytes_per_sec.has_value());
    // Spaced by at least 220 ms; only the final report may follow sooner.
    if (i + 2 < reports.size()) EXPECT_GE(report_times[i + 1] - report_times[i], 220ms) << i;
  }
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(DownloadTest, ResumesAfterADisconnectInTheMiddleOfTheBody) {
  peer.script(json::array({json::object(), {{"cut_after", 2'000'000}}}));
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(backoffs(), (std::vector<std::chrono::milliseconds>{1000ms}));
  auto r = ranges();
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[2].rfind("bytes=", 0), 0u) << "second attempt did not resume";
  auto offset = std::stoull(r[2].substr(6));
  EXPECT_GT(offset, 0u);
  EXPECT_LE(offset, 2'000'000u);
}

TEST_F(DownloadTest, RangeAnswersThatRestartFromZero) {
  // 416 to the probe of a resumable partial: fresh start.
  seed_partial(1'000'000, true);
  peer.script(json::array({{{"status", 416}}}));
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000000-", ""}));

  // 200 to a ranged transfer: one restart inside the same attempt.
  peer.reset();
  seed_partial(1'000'000, true);
  peer.script(json::array({json::object(), {{"ranges", false}}}));
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000000-", "bytes=1000000-", ""}));

  // A resumed 206 that starts elsewhere: restart, uncounted.
  peer.reset();
  seed_partial(1'000'000, true, 5000);  // longer than recorded: cut back first
  peer.script(json::array({json::object(), {{"range_start", 5}}}));
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000000-", "bytes=1000000-", ""}));

  // No range support recorded: restart without asking the server.
  peer.reset();
  seed_partial(1'000'000, false);
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{""}));
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(DownloadTest, AFreshTransferFromTheWrongOffsetCountsAsAFailure) {
  peer.set_default({{"range_start", 7}});
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Download failed after 5 attempts: Content-Range start 7 != requested offset 0. Check your network "
            "connection and try again.");
  EXPECT_FALSE(fs::exists(spec.destination));
}

TEST_F(DownloadTest, RetryAfterAndBackOff) {
  peer.script(json::array({json::object(), {{"status", 503}, {"headers", {{"Retry-After", "7"}}}},
                           {{"status", 429}, {"headers", {{"Retry-After", "120"}}}}}));
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(backoffs(), (std::vector<std::chrono::milliseconds>{7000ms, 30000ms}));
}

TEST_F(DownloadTest, FiveFailuresGiveUpWithTheExactText) {
  peer.script(json::array({json::object()}));
  peer.set_default({{"status", 503}, {"path", "ggml"}});
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download failed after 5 attempts: HTTP 503. Check your network connection and try again.");
  EXPECT_EQ(backoffs(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms, 8000ms}));
  auto side = mf::parse_sidecar(read_file(mf::sidecar_path(spec.destination)));
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->last_error, "HTTP 503");
}

TEST_F(DownloadTest, FatalAnswers) {
  struct Case {
    json script;
    std::string error;
  } cases[] = {
      {json::array({{{"status", 404}}}), "HTTP 404"},
      {json::array({json::object(), {{"status", 403}}}), "HTTP 403"},
      {json::array({json::object(), {{"status", 410}, {"body", std::string("gone\r\n\x1b[2J") + std::string(300, 'z')}}}),
       "HTTP 410: gone   [2J" + std::string(190, 'z') + "..."},
      {json::array({json::object(), {{"status", 302}, {"body", "moved"}}}), "HTTP 302: moved"},
      {json::array({{{"status", 302}, {"body", "moved"}}}), "Unexpected HTTP status 302 during Range probe"},
      {json::array({json::object(), {{"short_length", 1000}}}),
       "Downloaded model size mismatch for 'small': expected 3145745 bytes, got 1000 bytes."},
  };
  for (const auto& c : cases) {
    peer.reset();
    peer.script(c.script);
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(spec.destination));
  }
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(DownloadTest, AnErrorBodyIsReadOnlyAsFarAsTheMessageShowsIt) {
  // A long error body on a slow line (100 s): its start is enough for the
  // message. A guard ends a call that waits for the whole body (which then
  // loses it) well before that, and well after a crowded machine's start.
  peer.script(json::array({json::object(), {{"status", 410}, {"body", "gone " + std::string(400'000, 'z')}, {"rate", 4'000}}}));
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(50ms);
    if (!finished) generation = 2;
  });
  auto r = run();
  finished = true;
  guard.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 410: gone " + std::string(195, 'z') + "...");
}

TEST_F(DownloadTest, ChecksumMismatchRemovesEverything) {
  spec.expected_sha256 = std::string(64, '0');
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Downloaded model checksum mismatch for 'small'.");
  expect_no_artefacts();
  EXPECT_FALSE(fs::exists(cache.path() / "ggml-small.sha256"));

  // A complete partial that does not verify starts over instead of finalising.
  peer.reset();
  spec.expected_sha256 = sha256(content);
  seed_partial(content.size(), true);
  write_file(mf::tmp_path(spec.destination), std::string(content.size(), 'x'));
  ASSERT_TRUE(run().ok());
  expect_done();
}

TEST_F(DownloadTest, CompleteStatesNeedNoNetwork) {
  seed_partial(content.size(), true);
  ASSERT_TRUE(run().ok());
  expect_done();

  // Destination present and the sidecar says complete: untouched, success.
  write_file(spec.destination, "kept as it is");
  seed_partial(content.size(), true);
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_file(spec.destination), "kept as it is");
  EXPECT_FALSE(fs::exists(mf::tmp_path(spec.destination)));
  EXPECT_TRUE(peer.log().empty());
}

TEST_F(DownloadTest, CancelDuringBackOff) {
  peer.script(json::array({json::object(), {{"status", 503}}}));
  clock->on_sleep = [&] {
    if (clock->sleeps().size() == 3) generation = 2;
  };
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Model load cancelled");
  auto s = sleeps();
  ASSERT_EQ(s.size(), 3u);
  for (auto d : s) EXPECT_LE(d, 100ms);
  auto side = mf::parse_sidecar(read_file(mf::sidecar_path(spec.destination)));
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->last_error, "HTTP 503");
}

TEST_F(DownloadTest, CancelDuringASlowBodyStopsPromptlyAndKeepsTheBytes) {
  quor::set_default_clock(nullptr);  // real time: the body really trickles
  peer.script(json::array({json::object(), {{"rate", 200'000}}}));
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Cancel once the body is flowing, however long the start took.
    const auto tmp = mf::tmp_path(spec.destination);
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::file_size(tmp, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    cancelled_at = std::chrono::steady_clock::now();
    generation = 2;
  });
  auto r = run();
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Model load cancelled");
  // Noticed within a wait slice, not at the end of the trickling body
  // (with room for a loaded machine).
  EXPECT_LT(returned - cancelled_at, 2s);
  auto side = mf::parse_sidecar(read_file(mf::sidecar_path(spec.destination)));
  ASSERT_TRUE(side.ok());
  EXPECT_GT(side->downloaded_bytes, 0u);
  EXPECT_EQ(fs::file_size(mf::tmp_path(spec.destination)), side->downloaded_bytes);
  EXPECT_FALSE(fs::exists(spec.destination));
}

TEST_F(DownloadTest, TimeOutsThatMakeProgressDoNotUseUpAttempts) {
  quor::set_default_clock(nullptr);
  content = random_bytes(240'000, 3);
  write_file(repo.path() / "ggml-small.bin", content);
  spec.expected_sha256 = sha256(content);
  spec.expected_size = content.size();
  peer.set_default({{"rate", 100'000}});
  // Each transfer keeps about 220 ms of data before it times out.
  mf::set_request_timeout(320ms);
  auto r = run();
  mf::set_request_timeout(1'200'000ms);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_done();
  // The probe, then clearly more timed-out transfers than there are attempts,
  // each resumed at once. A transfer that got nothing before its time-out (a
  // late start on a loaded machine) rightly spends an attempt, so it is the
  // resumed ones that must reach the five attempts.
  EXPECT_GE(peer.log().size(), 8u);
  int resumed = 0;
  for (auto& line : log_sink->last_formatted()) resumed += line.find("bytes; resuming") != std::string::npos;
  EXPECT_GE(resumed, 5);
}

TEST_F(DownloadTest, ATransferThatStallsAfterAFewBytesStillMovesForward) {
  // One byte per transfer, then silence until the time-out: before the sidecar
  // is due for its next rewrite. Those bytes must count, or every free retry
  // fetches the same first byte again and the download never ends.
  content = "abcd";
  write_file(repo.path() / "ggml-small.bin", content);
  spec.expected_sha256 = sha256(content);
  spec.expected_size = content.size();
  peer.set_default({{"rate", 2}});
  mf::set_request_timeout(320ms);
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(50ms);
    if (!finished) generation = 2;  // ends a download that goes round in circles
  });
  auto r = run();
  finished = true;
  guard.join();
  mf::set_request_timeout(1'200'000ms);
  ASSERT_TRUE(r.ok()) << r.error();
  expect_done();
}

namespace {

quor::process::OwnedChild start_child(const mf::DownloadSpec& spec) {
  auto c = quor::process::OwnedChild::spawn({DOWNLOAD_CHILD, spec.url, spec.destination.string(), spec.expected_sha256,
                                             std::to_string(spec.expected_size), spec.model_id});
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(c).value();
}

}  // namespace

TEST_F(DownloadTest, SidecarSurvivesAKillAndTheNextRunResumes) {
  quor::set_default_clock(nullptr);
  peer.set_default({{"rate", 2'000'000}});
  std::uint64_t recorded = 0;
  {
    auto child = start_child(spec);
    // Bounded generously: a loaded machine may take seconds to start the child.
    for (int i = 0; i < 1000 && recorded == 0; ++i) {
      std::this_thread::sleep_for(20ms);
      auto side = mf::parse_sidecar(read_file(mf::sidecar_path(spec.destination)));
      if (side.ok()) recorded = side->downloaded_bytes;
    }
    child.kill_and_reap();
  }
  ASSERT_GT(recorded, 0u);
  ASSERT_FALSE(fs::exists(spec.destination));
  auto side = mf::parse_sidecar(read_file(mf::sidecar_path(spec.destination)));
  ASSERT_TRUE(side.ok());
  auto at_kill = side->downloaded_bytes;
  peer.reset();
  ASSERT_TRUE(run().ok());
  expect_done();
  EXPECT_EQ(ranges(), (std::vector<std::string>{fmt::format("bytes={}-", at_kill), fmt::format("bytes={}-", at_kill)}));
}

TEST_F(DownloadTest, KillLoopNeverLeavesAnUnverifiedFinalFile) {
  quor::set_default_clock(nullptr);
  peer.set_default({{"rate", 4'000'000}});
  std::mt19937 rng(11);
  bool finished = false;
  for (int round = 0; round < 40 && !finished; ++round) {
    auto child = start_child(spec);
    auto wait = std::chrono::milliseconds(30 + rng() % 200);
    auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (child.try_wait(&status)) {
        finished = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!finished) child.kill_and_reap();
    if (fs::exists(spec.destination)) {
      ASSERT_EQ(sha256(read_file(spec.destination)), spec.expected_sha256) << "round " << round;
      finished = true;
    }
  }
  if (!finished) {
    peer.set_default(json::object());
    ASSERT_TRUE(run().ok());
  }
  expect_done();
}
