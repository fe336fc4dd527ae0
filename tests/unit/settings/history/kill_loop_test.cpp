#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "core/process/process.h"
#include "core/store/kv_store.h"
#include "settings/history/history.h"
#include "support/temp_dir.h"

using namespace quor;

// SIGKILL at random moments while a child appends: every id the child
// reported as stored must be in the file afterwards, and the file must parse.
TEST(HistoryKillLoop, ReportedEntriesSurviveSigkill) {
  test::TempHome home;
  std::mt19937 rng(7);
  std::set<std::string> reported;
  // One append costs several fsyncs, tens of milliseconds on a slow disk: the
  // kills spread over a quarter second so that some land between appends.
  for (int round = 0; round < 40; ++round) {
    auto child = process::OwnedChild::spawn({QUOR_APPEND_CHILD}, {.pipe_stdout = true});
    ASSERT_TRUE(child.ok()) << child.error();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 250000)(rng)));
    ::kill(child->pid(), SIGKILL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    child->kill_and_reap();
    std::size_t pos = 0;
    while (true) {
      auto nl = out.find('\n', pos);
      if (nl == std::string::npos) break;  // a line cut by the kill was never reported
      reported.insert(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  store::JsonStore::reset_registry();
  auto list = history::list_entries();
  ASSERT_TRUE(list.ok()) << list.error();
  std::set<std::string> stored;
  for (const auto& e : *list) stored.insert(e.id);
  for (const auto& id : reported) EXPECT_TRUE(stored.count(id)) << id;
  EXPECT_GT(reported.size(), 0u);
}
