// A process killed at any moment of a stream of saves never leaves
// settings.json unreadable or without a key it had saved before.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "settings_test_support.h"

namespace quor::test {
namespace {

using json::Json;

struct Run {
  std::uint64_t last_saved = 0;
  bool ready = false;
};

// Starts the helper, kills it after the given delay once it is saving, and
// returns the last step it reported as saved.
Run run_and_kill(std::chrono::microseconds delay) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {QUOR_SETTINGS_SAVE_LOOP, nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  Run run;
  // Wait for "ready", then let it save for a while.
  while (got.find("ready\n") == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  run.ready = got.find("ready\n") != std::string::npos;
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The last complete line is the last step whose saves had returned.
  std::size_t end = got.rfind('\n');
  if (end != std::string::npos && end > 0) {
    std::size_t start = got.rfind('\n', end - 1);
    auto line = got.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    if (line != "ready") run.last_saved = std::stoull(line);
  }
  return run;
}

class SettingsKillLoop : public SettingsTest {};

TEST_F(SettingsKillLoop, KilledSaverNeverLeavesABrokenFile) {
  // Start from a migrated file so every default key is there to lose.
  load();
  auto defaults = read_file();
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(0, 12000);
  std::uint64_t high_water = 0;
  int kills_while_saving = 0;
  // Two hundred kills, unless sanitizer-built helpers on a crowded machine
  // start so slowly that a time budget ends the run first; the first forty
  // always run.
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int kills = 0;
  for (int i = 0; i < 200 && (i < 40 || std::chrono::steady_clock::now() < budget_end); ++i) {
    ++kills;
    auto run = run_and_kill(std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(run.ready) << "helper did not start";
    high_water = std::max(high_water, run.last_saved);
    kills_while_saving += run.last_saved > 0;

    Json f;
    ASSERT_NO_THROW(f = read_file()) << "kill " << i << ": settings.json does not parse";
    ASSERT_TRUE(f.is_object());
    for (auto it = defaults.begin(); it != defaults.end(); ++it) ASSERT_TRUE(f.contains(it.key())) << it.key();
    if (high_water == 0) continue;
    std::uint64_t highest = 0;
    for (std::uint64_t j = 1; j <= high_water && j <= 100; ++j) {
      auto key = fmt::format("loop.k{}", j % 100);
      ASSERT_TRUE(f.contains(key)) << key << " lost at kill " << i;
      highest = std::max(highest, f[key].get<std::uint64_t>());
    }
    ASSERT_GE(highest, high_water) << "a saved step was lost at kill " << i;
  }
  // Each start sweeps what the previous killed run left half-written.
  int temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
    temporaries += e.path().filename().string().rfind(".settings.json.tmp-", 0) == 0;
  EXPECT_LE(temporaries, 1);

  // The helper starts saving as soon as it reports ready, so kills land in
  // the stream; how many after a completed step depends on the machine's pace.
  EXPECT_GT(kills_while_saving, 0);
  // Some kill came after saves had returned, so the check of lost steps ran
  // (how many depends on how fast the helper saves on this machine).
  EXPECT_GE(high_water, 2u);
}

}  // namespace
}  // namespace quor::test
