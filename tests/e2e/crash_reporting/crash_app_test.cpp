/*
 * Runs the real application as a child process against a local HTTP peer, ends it with signals and
 * checks what becomes of its crash report. A start redirects the child's output to a log, whose
 * text shows when set-up is done, and keeps its exit status in a future. A crash is expected to
 * leave a report on disk, which a later start with an endpoint posts to the peer and removes. The
 * session directory outlives a single start, so that second start finds what the first one left
 * there.
 */
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/desktop/desktop_helpers.h"
#include "support/desktop/session_main.h"
#include "support/peers/http_peer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string session() { return quor::desktop::session_dir(); }
fs::path reports() { return fs::path(session()) / "cache" / "com.vantor-voice.beta" / "crash-reports"; }
fs::path settings_file() { return fs::path(session()) / "data" / "com.vantor-voice.beta" / "settings.json"; }

class CrashApp : public ::testing::Test {
 protected:
  // Tests share the session directory, so reports and settings left by an earlier one would change
  // the counts and the opt-out state here.
  void SetUp() override {
    peer_.set_default({{"status", 200}, {"body", R"({"id":"ok"})"}});
    fs::remove_all(reports());
    fs::remove(settings_file());
  }

  // Starts the application on the session's bus and waits until its set-up
  // ran; answers the pid. Without an endpoint it runs as a build without one.
  int start(const std::string& tag, bool with_endpoint = true) {
    std::string pidfile = session() + "/" + tag + ".pid";
    log_ = session() + "/" + tag + ".log";
    fs::remove(pidfile);
    std::string endpoint =
        with_endpoint ? "http://publickey@127.0.0.1:" + std::to_string(peer_.port()) + "/1" : std::string();
    // The inner shell writes its own pid and then execs the application, which keeps that pid, so
    // signals reach the application and not a wrapper. With the output going to the log, the outer
    // shell prints only the exit status: "0" for a clean end, 139 (128 + 11) for death by SIGSEGV.
    std::string cmd = "QUOR_LOG=quor=debug QUOR_CRASH_REPORT_ENDPOINT=" + endpoint +
                      " sh -c 'echo $$ > " + pidfile + "; exec " + QUOR_EXECUTABLE + "' > " +
                      log_ + " 2>&1; echo $?";
    // The command blocks until the application ends, hence the separate thread. Call wait_end()
    // before another start: replacing an unfinished async future blocks until its command returns.
    status_ = std::async(std::launch::async, [cmd] { return quor::desktop::sh(cmd); });
    bool up = quor::desktop::wait_until(
        [&] {
          auto text = quor::desktop::read_file(log_);
          return text && text->find("[setup] start-up complete") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(up) << "the application did not start; its log:\n" << quor::desktop::read_file(log_).value_or("");
    // Stays 0 when the pid file cannot be read.
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    return pid;
  }

  std::string wait_end() {
    if (status_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the application did not end; its log:\n" << quor::desktop::read_file(log_).value_or("");
      return "timeout";
    }
    // get() empties the future, so one start allows one successful wait_end().
    return status_.get();
  }

  std::vector<json> received() {
    std::vector<json> out;
    for (const auto& r : peer_.log())
      if (r.value("path", "") == "/api/1/store/") out.push_back(json::parse(r.value("body", "{}")));
    return out;
  }

  std::size_t waiting_reports() {
    // With the error code, a directory that does not exist yet counts as zero reports instead of
    // throwing.
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(reports(), ec))
      if (e.path().extension() == ".txt") ++n;
    return n;
  }

  quor::test::HttpPeer peer_{{}, 170};
  std::future<std::string> status_;
  std::string log_;
};

// The crashing start has an endpoint, or none as a build without one has;
// either way its report waits for the next start that can send it.
TEST_F(CrashApp, FatalSignalIsReportedScrubbedByTheNextStart) {
  for (bool crashing_start_has_endpoint : {true, false}) {
    const std::string tag = crashing_start_has_endpoint ? "with-endpoint" : "without-endpoint";
    SCOPED_TRACE(tag);
    peer_.reset();
    peer_.set_default({{"status", 200}, {"body", R"({"id":"ok"})"}});
    int pid = start("first-" + tag, crashing_start_has_endpoint);
    // kill() with pid 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSEGV);
    std::string end = wait_end();
    EXPECT_NE(end, "timeout");
    EXPECT_NE(end, "0");
    EXPECT_EQ(waiting_reports(), 1u);
    EXPECT_TRUE(received().empty());

    pid = start("second-" + tag);
    ASSERT_GT(pid, 0);
    // The post must arrive before SIGTERM, or the application could end with the report unsent.
    EXPECT_TRUE(quor::desktop::wait_until([&] { return !received().empty(); }, 20s));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_end(), "0");
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    std::string text = got[0].dump();
    EXPECT_EQ(text.find(session() + "/home"), std::string::npos) << text;
    EXPECT_FALSE(got[0].contains("server_name"));
    EXPECT_EQ(got[0]["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_EQ(got[0]["release"], "vantor-voice@0.8.0-beta.137.1");
    EXPECT_EQ(waiting_reports(), 0u);
  }
}

TEST_F(CrashApp, StoredOptOutKeepsEveryReportHome) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"schema_version":20,"crash_reports.enabled":false})";
  int pid = start("optout");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSEGV);
  EXPECT_NE(wait_end(), "timeout");
  EXPECT_EQ(waiting_reports(), 0u);
  pid = start("optout-again");
  // Nothing signals that a report was not sent, so the application gets a fixed time in which a
  // wrong post could show up.
  std::this_thread::sleep_for(1500ms);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_end(), "0");
  EXPECT_TRUE(received().empty());
}

}  // namespace

int main(int argc, char** argv) {
  // A ready keyring: the account's start-up lookup must not be left waiting
  // on a keyring that is still being activated when the test ends the
  // application.
  quor::desktop::init_in_session(argc, argv, {"--keyring"});
  return RUN_ALL_TESTS();
}
