/*
 * Runs real child processes through the process wrapper and checks, from /proc and wait statuses,
 * that none is left running or as a zombie. A child belongs to the OwnedChild that spawned it, so
 * several tests copy the pid out, let the owner go out of scope and then look the pid up. Waiting
 * for another process goes through poll_until with a time limit. The URL test swaps the
 * process-wide opener program for a script that records its arguments, and sets it to xdg-open at
 * the end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/process/process.h"
#include "core/timing/poll_until.h"
#include "support/temp_dir.h"

using namespace quor;
using namespace std::chrono_literals;

namespace {
// "Z" for a zombie, "" when the process no longer exists.
std::string proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return "";
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or
  // parentheses, so the last ")" is the one that ends it. The state letter is two characters
  // further on: in "12 (a) b) S 1" that gives "S".
  auto close = stat.rfind(')');
  return close == std::string::npos ? "?" : stat.substr(close + 2, 1);
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  // An empty optional tells poll_until to try again after the interval, so has_value() is false
  // only when the limit passed with the pid still listed, as a zombie for instance.
  return timing::poll_until(limit, 10ms, [&]() -> std::optional<bool> {
           if (proc_state(pid).empty()) return true;
           return std::nullopt;
         }).has_value();
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
}  // namespace

TEST(OwnedChild, DropKillsAndReapsRunningChild) {
  pid_t pid;
  {
    // Thirty seconds far outlasts the test, so the child is still running when its owner goes out
    // of scope and cannot have vanished by ending normally.
    auto c = process::OwnedChild::spawn({"/bin/sleep", "30"}, {.pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(c.ok()) << c.error();
    pid = c->pid();
    EXPECT_EQ(proc_state(pid).empty(), false);
  }
  EXPECT_EQ(proc_state(pid), "");  // neither running nor a zombie
}

TEST(OwnedChild, DropAfterChildExitedReapsIt) {
  pid_t pid;
  {
    auto c = process::OwnedChild::spawn({"/bin/true"});
    ASSERT_TRUE(c.ok());
    pid = c->pid();
    // State "Z" means the child has exited and nobody has waited for it yet. The test reads /proc
    // instead of calling poll() on the owner, so that the reaping is left to the destructor.
    ASSERT_TRUE(timing::poll_until(2s, 5ms, [&]() -> std::optional<bool> {
      if (proc_state(pid) == "Z") return true;
      return std::nullopt;
    }));
  }
  EXPECT_EQ(proc_state(pid), "");
}

TEST(OwnedChild, PollTellsRunningEndedAndUnknownApart) {
  auto running = process::OwnedChild::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->poll(), process::OwnedChild::State::Running);

  auto ended = process::OwnedChild::spawn({"/bin/sh", "-c", "exit 3"});
  ASSERT_TRUE(ended.ok());
  int status = 0;
  ASSERT_TRUE(timing::poll_until(2s, 5ms, [&]() -> std::optional<bool> {
    if (ended->poll(&status) == process::OwnedChild::State::Ended) return true;
    return std::nullopt;
  }));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ended->poll(), process::OwnedChild::State::Ended) << "stays ended once reaped";

  // Reaped by someone else: it has ended all the same.
  auto other = process::OwnedChild::spawn({"/bin/true"});
  ASSERT_TRUE(other.ok());
  int st = 0;
  // This direct waitpid takes the exit status away, so the poll() below finds no such child left
  // and must still answer Ended rather than Unknown.
  ASSERT_EQ(::waitpid(other->pid(), &st, 0), other->pid());
  EXPECT_EQ(other->poll(), process::OwnedChild::State::Ended);

  // No child at all: its state cannot be learnt.
  process::OwnedChild none;
  EXPECT_EQ(none.poll(), process::OwnedChild::State::Unknown);
  EXPECT_FALSE(none.try_wait(nullptr));
}

TEST(OwnedChild, PipesAndOnlyRequestedDescriptorsReachTheChild) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // not close-on-exec: must still not reach the child
  // The shell blocks in read until a line arrives on its stdin, so "got:hi" shows that both pipes
  // work; ls then lists the descriptors that were inherited.
  auto c = process::OwnedChild::spawn({"/bin/sh", "-c", "read l; echo got:$l; ls /proc/self/fd | wc -l"},
                                      {.pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(::write(c->stdin_fd(), "hi\n", 3), 3);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(c->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  // fds 0,1,2 plus the one ls opens for /proc/self/fd.
  EXPECT_EQ(out, "got:hi\n4\n");
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(OpenUrl, PassesUrlAsOneArgumentWithoutShellAndReapsOpener) {
  test::TempDir dir;
  auto script = dir / "opener.sh";
  auto record = dir / "record";
  auto marker = dir / "injected";
  {
    std::ofstream s(script);
    // Streaming a path writes it in double quotes, which the shell joins with the bare .pid into
    // one word. The record holds the argument count, a bar and the first argument.
    s << "#!/bin/sh\necho $$ > " << record << ".pid\nprintf '%s|%s' \"$#\" \"$1\" > " << record << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  process::set_open_program(script.string());
  // In a shell, the space, ";", "&" and "$(id)" would split this text or run commands, and the
  // touch would create the marker file.
  std::string url = "https://example.invalid/a b?x=1;touch " + marker.string() + "&y=$(id)";
  ASSERT_TRUE(process::open_url(url).ok());
  ASSERT_TRUE(timing::poll_until(3s, 10ms, [&]() -> std::optional<bool> {
    if (std::filesystem::exists(record) && std::filesystem::exists(record.string() + ".pid")) return true;
    return std::nullopt;
  }));
  // The shell creates the record when it sets up the redirection, before printf has written to it,
  // so the file existing does not yet mean that its text is there.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(record), "1|" + url);
  EXPECT_FALSE(std::filesystem::exists(marker));
  pid_t pid = std::stoi(slurp(record.string() + ".pid"));
  EXPECT_TRUE(gone_within(pid, 2000ms)) << "opener left as " << proc_state(pid);

  process::set_open_program((dir / "missing-opener").string());
  EXPECT_FALSE(process::open_url("https://x.invalid").ok());
  // The setting outlives this test, and the path set above lies in a temporary directory that
  // belongs to it.
  process::set_open_program("xdg-open");
}
