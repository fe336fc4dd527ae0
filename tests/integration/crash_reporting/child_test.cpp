#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peers/http_peer.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Which child runs, with which home, and whether it has an endpoint.
struct How {
  std::string exe = CRASH_CHILD;
  std::string home;  // empty: the test's home()
  bool endpoint = true;
};

class CrashChild : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.set_default({{"status", 200}, {"body", R"({"id":"ok"})"}});
    std::filesystem::create_directories(home() / "data" / "com.vantor-voice.beta");
  }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path reports() const { return home() / "cache" / "com.vantor-voice.beta" / "crash-reports"; }

  void store_switch(bool on) {
    std::ofstream(home() / "data" / "com.vantor-voice.beta" / "settings.json")
        << json{{"schema_version", 20}, {"crash_reports.enabled", on}}.dump();
  }

  // Runs the child to its end (bounded) and answers its wait status.
  int run(const std::string& mode, const How& how = How()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string endpoint = "http://publickey@127.0.0.1:" + std::to_string(peer_.port()) + "/1";
      if (how.endpoint) setenv("QUOR_CRASH_REPORT_ENDPOINT", endpoint.c_str(), 1);
      else unsetenv("QUOR_CRASH_REPORT_ENDPOINT");
      setenv("HOME", how.home.empty() ? home().c_str() : how.home.c_str(), 1);
      setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
      setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
      execl(how.exe.c_str(), how.exe.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 12000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "child " << mode << " did not end";
    return -1;
  }

  std::vector<json> reports_received() {
    std::vector<json> out;
    for (const auto& r : peer_.log()) {
      if (r.value("path", "") != "/api/1/store/") continue;
      EXPECT_NE(r.dump().find("sentry_key=publickey"), std::string::npos);
      out.push_back(json::parse(r.value("body", "{}")));
    }
    return out;
  }

  void expect_scrubbed(const json& report) {
    std::string text = report.dump();
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
    EXPECT_EQ(text.find(home().string()), std::string::npos) << text;
    EXPECT_FALSE(report.contains("server_name"));
    EXPECT_EQ(report.value("release", ""), "vantor-voice@0.8.0-beta.137.1");
    EXPECT_EQ(report.value("environment", ""), "production");
  }

  quor::test::TempDir dir_;
  quor::test::HttpPeer peer_;
};

TEST_F(CrashChild, ThreadEndedByAPanicIsReportedScrubbed) {
  int status = run("panic");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto got = reports_received();
  ASSERT_EQ(got.size(), 1u);
  expect_scrubbed(got[0]);
  const json& exc = got[0]["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "panic");
  EXPECT_EQ(exc["value"], "[redacted]");
  EXPECT_FALSE(exc["stacktrace"]["frames"].empty());
  EXPECT_EQ(got[0]["threads"]["values"][0]["name"], "dictation");
  const json& crumbs = got[0]["breadcrumbs"]["values"];
  ASSERT_GE(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["message"], "[redacted]");
  EXPECT_EQ(crumbs[0]["category"], "dictation");
  // The log record, with its module and level.
  EXPECT_EQ(crumbs[1]["message"], "[redacted]");
  EXPECT_EQ(crumbs[1]["category"], "paste");
  EXPECT_EQ(crumbs[1]["level"], "warning");
}

// A job of the main loop that fails ends the job, not the loop: it is no
// crash, and its log record travels with the next report that is one.
TEST_F(CrashChild, FailedMainLoopJobIsABreadcrumbNotACrash) {
  int status = run("main_job");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto got = reports_received();
  ASSERT_EQ(got.size(), 1u);
  expect_scrubbed(got[0]);
  EXPECT_EQ(got[0]["threads"]["values"][0]["name"], "dictation");
  // The failed job's record and the ending thread's own, both redacted.
  const json& crumbs = got[0]["breadcrumbs"]["values"];
  EXPECT_EQ(std::count_if(crumbs.begin(), crumbs.end(),
                          [](const json& c) {
                            return c.value("category", "") == "thread" && c.value("level", "") == "error" &&
                                   c.value("message", "") == "[redacted]";
                          }),
            2)
      << crumbs.dump();
}

TEST_F(CrashChild, FatalExitWaitsForItsReport) {
  int status = run("fatal_exit");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  auto got = reports_received();
  ASSERT_EQ(got.size(), 1u);
  expect_scrubbed(got[0]);
  EXPECT_EQ(got[0]["exception"]["values"][0]["type"], "fatal_exit");
}

TEST_F(CrashChild, FatalSignalIsWrittenThenSentByTheNextStart) {
  int status = run("segv");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_TRUE(reports_received().empty());
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(reports())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".txt");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(reports().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  status = run("idle");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto got = reports_received();
  ASSERT_EQ(got.size(), 1u);
  expect_scrubbed(got[0]);
  const json& exc = got[0]["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "SIGSEGV");
  EXPECT_EQ(exc["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_FALSE(exc["stacktrace"]["frames"].empty());
  EXPECT_FALSE(got[0]["debug_meta"]["images"].empty());
  EXPECT_TRUE(std::filesystem::is_empty(reports()));
}

#ifdef CRASH_CHILD_WITH_JS
// The web engine's JavaScript runtime puts fault handlers in front of ours
// that call ours and return: a fault on a thread still ends the process with
// its signal, and its report is kept once.
TEST_F(CrashChild, AFaultBesideTheJavaScriptRuntimeEndsTheProcessWithItsReport) {
  int status = run("fault_beside_js");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(reports())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".txt");
}
#endif

// A build without an endpoint keeps a fatal signal's report for a start that
// can send it, and the kept file holds neither the home folder (reached here
// through a symbolic link, written resolved by the system) nor the user's name.
TEST_F(CrashChild, FatalSignalWithoutAnEndpointIsKeptScrubbed) {
  namespace stdfs = std::filesystem;
  const stdfs::path real = home() / "real-home";
  const stdfs::path link = home() / "home-link";
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_TRUE(pw && pw->pw_name);
  const std::string user = pw->pw_name;
  const stdfs::path under_home = real / "bin" / "crash_child";
  const stdfs::path under_user = home() / "media" / user / "crash_child";
  for (const auto& copy : {under_home, under_user}) {
    stdfs::create_directories(copy.parent_path());
    stdfs::copy_file(CRASH_CHILD, copy);
    stdfs::permissions(copy, stdfs::perms::owner_all);
  }
  stdfs::create_directory_symlink(real, link);
  const std::string resolved = stdfs::canonical(real).string();

  for (const auto& exe : {under_home, under_user}) {
    int status = run("segv", {exe.string(), link.string(), false});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << exe << " " << status;
  }
  std::vector<std::string> kept;
  for (const auto& e : stdfs::directory_iterator(reports()))
    if (e.path().extension() == ".txt") {
      std::ifstream in(e.path(), std::ios::binary);
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  ASSERT_EQ(kept.size(), 2u);
  bool saw_home = false;
  for (const auto& text : kept) {
    EXPECT_EQ(text.find(resolved), std::string::npos) << text;
    EXPECT_EQ(text.find(link.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("/" + user + "/"), std::string::npos) << text;
    saw_home = saw_home || text.find(" ~/bin/crash_child") != std::string::npos;
  }
  EXPECT_TRUE(saw_home);
  EXPECT_TRUE(reports_received().empty());

  // A start that has an endpoint sends them, still without either.
  ASSERT_TRUE(WIFEXITED(run("idle", {CRASH_CHILD, link.string(), true})));
  auto got = reports_received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& report : got) {
    std::string text = report.dump();
    EXPECT_EQ(text.find(resolved), std::string::npos) << text;
    EXPECT_EQ(text.find("/" + user + "/"), std::string::npos) << text;
    EXPECT_FALSE(report["debug_meta"]["images"].empty());
  }
}

// The stored choice counts from the first instant: no settings load has run
// in these children, yet nothing is written or sent.
TEST_F(CrashChild, StoredOptOutHoldsBeforeTheSettingsLoad) {
  store_switch(false);
  for (const char* mode : {"panic", "fatal_exit", "segv", "idle"}) run(mode);
  EXPECT_TRUE(reports_received().empty());
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(reports()) || std::filesystem::is_empty(reports()));
  // Switched back on, a crash is reported again.
  store_switch(true);
  run("panic");
  EXPECT_EQ(reports_received().size(), 1u);
}

}  // namespace
