// The real executable answers --help and --version at once on standard
// output, without a display or a session bus, instead of starting.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/build_paths.h"

namespace {

struct Answer {
  int status = -1;
  std::string out;
};

Answer run(const std::string& args) {
  // "timeout" ends an executable that starts the application instead.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS timeout 10 '" +
                    std::string(QUOR_EXECUTABLE) + "' " + args + " 2>/dev/null";
  Answer a;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return a;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) a.out.append(buf, n);
  int st = ::pclose(p);
  a.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return a;
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndExit) {
  auto version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Vantor Vuzoz Beta 0.8.0-beta.137.1\n");

  for (const char* flag : {"--help", "-h"}) {
    auto help = run(flag);
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.out.rfind("Usage: vantor-vuzoz ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("QUOR_LOG"), std::string::npos);
  }
  // Anything else still starts the application, which without a display
  // refuses in one line on standard error rather than answering here.
  auto other = run("--version extra");
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(other.out.find("0.8.0"), std::string::npos);
}

}  // namespace
