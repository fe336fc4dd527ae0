#pragma once
// What /proc says of a process or one of its threads: its command name, its
// parent, the CPU time it used and how often it went to sleep of its own
// accord (voluntary context switches: its wake-ups). For the benchmarks that
// measure idle cost from outside the code they measure.
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quor::bench {

struct ProcTimes {
  std::string name;
  int ppid = 0;
  double cpu_s = 0;
  long wakeups = 0;
};

// `dir` is /proc/<pid> or /proc/<pid>/task/<tid>; nullopt once it is gone.
inline std::optional<ProcTimes> read_proc_times(const std::string& dir) {
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name may hold spaces and parentheses: it runs to the last ')'.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcTimes t;
  t.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 4) t.ppid = std::stoi(f);
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  t.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status(dir + "/status");
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups = std::stol(line.substr(24));
  return t;
}

}  // namespace quor::bench
