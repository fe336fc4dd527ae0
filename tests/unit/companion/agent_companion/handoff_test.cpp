/*
 * Exercises reply files and disabled markers on a real directory tree inside a temporary
 * directory. The fixture builds one base with its two subdirectories and hands it, behind a base
 * that does not exist, to the functions under test. The tests then look at what is on disk: bytes,
 * mode bits and file names. The last two fork child processes, to get the pid of a dead writer and
 * to kill writers in the middle of their work.
 */
#include "companion/agent_companion/handoff.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/util/atomic_file.h"
#include "support/temp_dir.h"

namespace quor::agent_companion {
namespace {

class Handoff : public ::testing::Test {
 protected:
  // create_directories is subject to the umask, and a umask of 0002 would leave the directories
  // group-writable, which the path check refuses. The explicit chmod makes the outcome independent
  // of the machine's settings.
  void SetUp() override {
    base_ = dir_.path() / "vantor-agent-companion";
    stdfs::create_directories(base_ / "responses");
    stdfs::create_directories(base_ / "disabled");
    for (const auto& p : {base_, base_ / "responses", base_ / "disabled"}) ::chmod(p.c_str(), 0755);
  }
  // The missing base comes first, so each call has to pass over it and go on to the real one.
  std::vector<stdfs::path> bases() const { return {dir_.path() / "absent", base_}; }
  // Resolved because the temporary directory may itself be reached through a symlink, while
  // resolve_handoff_path answers with the canonical path.
  stdfs::path responses() const { return stdfs::canonical(base_) / "responses"; }
  Result<void> write(const stdfs::path& p, AgentResponseAction a = AgentResponseAction::Dismiss) {
    AgentResponsePayload payload;
    payload.session_id = "s1";
    payload.action = a;
    return write_response_payload_in(p, payload, bases());
  }
  test::TempDir dir_;
  stdfs::path base_;
};

TEST_F(Handoff, ReplyIsWrittenPrivatelyAndWhole) {
  stdfs::path target = base_ / "responses" / "s1.json";
  ASSERT_TRUE(write(target).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The directory is 0755, so it is the file's own mode that
  // keeps other users from reading the reply.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compared byte for byte: unset text and addRule leave no key behind, and no newline follows the
  // closing brace.
  EXPECT_EQ(*quor::fs::read_file(target).value(), "{\n  \"version\": 1,\n  \"sessionId\": \"s1\",\n  \"action\": \"dismiss\"\n}");
  // An existing file is replaced; no temporary file stays behind.
  AgentResponsePayload send{1, "s1", AgentResponseAction::Send, "deny", "Bash(ls)"};
  ASSERT_TRUE(write_response_payload_in(target, send, bases()).ok());
  EXPECT_EQ(*quor::fs::read_file(target).value(),
            "{\n  \"version\": 1,\n  \"sessionId\": \"s1\",\n  \"action\": \"send\",\n  \"text\": \"deny\",\n"
            "  \"addRule\": \"Bash(ls)\"\n}");
  std::size_t files = 0;
  for (const auto& e : stdfs::directory_iterator(base_ / "responses")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A "." component passes and the answer is the canonical directory.
  auto resolved = resolve_handoff_path(base_ / "responses" / "." / "x.json", "responses", bases());
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved.value(), responses() / "x.json");
}

TEST_F(Handoff, RefusedPathsAndDirectories) {
  // The subdirectory really exists, so its rows are refused for their form or place and not for a
  // missing directory. The link's target is never created, so a check that follows links would see
  // nothing there; the link itself has to be examined.
  stdfs::create_directories(base_ / "responses" / "sub");
  stdfs::create_symlink(base_ / "elsewhere.json", base_ / "responses" / "link.json");
  struct Case {
    stdfs::path path;
    const char* error;
  } cases[] = {
      {"responses/s.json", "handoff path must be absolute"},
      {base_ / "responses" / "sub" / ".." / "s.json", "handoff path must not contain relative components"},
      {base_ / "responses" / "s.JSON", "handoff path must be a .json file"},
      {base_ / "responses" / "s", "handoff path must be a .json file"},
      {base_ / "responses" / "link.json", "response path is not a regular file"},
      {base_ / "responses" / "sub" / "s.json", "handoff path must be inside a private companion responses directory"},
      {dir_.path() / "s.json", "handoff path must be inside a private companion responses directory"},
  };
  for (const auto& c : cases) {
    auto r = write(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // Group-writable: never accepted, and nothing is created anywhere.
  ::chmod((base_ / "responses").c_str(), 0775);
  // The same path form was accepted at 0755, so the group write bit alone causes this refusal. The
  // caller sees the same text as for a path outside the base; the direct calls below give the
  // precise reason.
  auto r = write(base_ / "responses" / "s.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "handoff path must be inside a private companion responses directory");
  EXPECT_FALSE(stdfs::exists(base_ / "responses" / "s.json"));
  EXPECT_EQ(ensure_private_dir(base_ / "responses").error(),
            "companion directory must be owned by and private to this user");
  EXPECT_EQ(ensure_private_dir(base_ / "responses" / "link.json").error(), "companion path must be a real directory");
}

TEST_F(Handoff, SanitizeAndMarkers) {
  // Replacement goes by character, not by byte: the two bytes of the accented e become a single
  // underscore. Long names are cut at 120.
  struct Case {
    std::string in, out;
  } cases[] = {{"", "session"}, {"a/b c", "a_b_c"}, {"caf\xc3\xa9", "caf_"}, {"ok-1._x", "ok-1._x"},
               {std::string(200, 'z'), std::string(120, 'z')}};
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;

  // The marker name joins the agent and the sanitized session, so "abc/123" is found as abc_123.
  // The agent must match in case, and a directory that bears a marker's name stays.
  std::ofstream(base_ / "disabled" / "claude-code-abc_123") << "";
  stdfs::create_directories(base_ / "disabled" / "codex-dir");
  remove_disabled_marker_in("Claude-Code", "abc/123", bases());
  EXPECT_TRUE(stdfs::exists(base_ / "disabled" / "claude-code-abc_123"));
  remove_disabled_marker_in("claude-code", "abc/123", bases());
  EXPECT_FALSE(stdfs::exists(base_ / "disabled" / "claude-code-abc_123"));
  remove_disabled_marker_in("codex", "dir", bases());
  EXPECT_TRUE(stdfs::is_directory(base_ / "disabled" / "codex-dir"));
}

// What a writer killed mid-write leaves: its temporary beside the target.
TEST_F(Handoff, UnfinishedRepliesOfDeadWritersAreRemoved) {
  // Waiting for the child matters: until it is reaped its pid still exists and would pass for a
  // live writer. _exit keeps the child from running the test program's exit handlers and flushing
  // its buffers a second time.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string hex(32, 'a');
  const auto dir = base_ / "responses";
  auto leave = [&](const std::string& name) { std::ofstream(dir / name) << "{\"text\":\"the whole reply\"}"; };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const std::string dead = ".reply-" + std::to_string(gone) + "-" + hex;
  // The parent of the test process serves as a writer that is still running, with a pid other than
  // our own.
  const std::string live = ".reply-" + std::to_string(::getppid()) + "-" + hex;
  // Carries no pid, so nobody can be asked whether its writer lives; it is removed all the same.
  const std::string older_build = ".reply-" + hex;
  const std::string not_ours = ".reply-notes";

  leave(dead);
  leave(live);
  leave(older_build);
  leave(not_ours);
  remove_stale_reply_temporaries_in(bases());  // at start
  EXPECT_EQ(names(), (std::set<std::string>{live, not_ours}));

  leave(dead);
  leave(older_build);
  ASSERT_TRUE(write(dir / "s1.json").ok());  // before a write
  EXPECT_EQ(names(), (std::set<std::string>{live, not_ours, "s1.json"}));
}

// A writer killed at any moment leaves the old reply or the new one, and
// nothing that the next start does not remove.
TEST_F(Handoff, KilledWritersLeaveNothingBehind) {
  const auto target = base_ / "responses" / "s1.json";
  // The delay after the first reply grows by 500 microseconds a round, from 0 to 9500, so the
  // kills land at different points of a write. The 256 KiB text stretches each write to make a hit
  // in the middle likelier.
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      AgentResponsePayload p{1, "s1", AgentResponseAction::Send, std::string(256 * 1024, 'x'), std::nullopt};
      // Never returns, so the child cannot run on into the rest of the test; only SIGKILL ends it.
      for (;;) (void)write_response_payload_in(target, p, bases());
    }
    // A failed fork gives -1, and kill with -1 would signal every process this user may signal.
    ASSERT_GT(child, 0);
    // Kill it once it is under way: the first reply has landed.
    for (int i = 0; i < 2000 && !stdfs::exists(target); ++i) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(round * 500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // The last child has no later write to clear up after it. It has been reaped by now, so its pid
  // counts as dead.
  remove_stale_reply_temporaries_in(bases());
  for (const auto& e : stdfs::directory_iterator(base_ / "responses"))
    EXPECT_EQ(e.path().filename(), "s1.json") << "left behind: " << e.path();
  auto text = quor::fs::read_file(target);
  ASSERT_TRUE(text.ok() && text.value());
  // Each round writes the same payload, so an old and a new reply have equal size and a shorter
  // file would be a torn one.
  EXPECT_EQ(text.value()->size(), serialize_response({1, "s1", AgentResponseAction::Send, std::string(256 * 1024, 'x'),
                                                       std::nullopt})
                                      .size());
}

}  // namespace
}  // namespace quor::agent_companion
