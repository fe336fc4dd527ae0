#pragma once
// Child processes: handing a URL to the desktop's opener without leaving a
// zombie, and children owned by a handle that kills and reaps them when it
// goes away.
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/util/result.h"

namespace quor::process {

// Starts "xdg-open <url>" (no shell; the URL is one argument, unchanged) and
// returns once it has started; a reaper thread waits for it. Only a failure to
// start is reported.
Result<void> open_url(const std::string& url);

// The program open_url starts (tests point it at a stand-in).
void set_open_program(std::string program);

// Takes ownership of a started child: a detached thread waits for it.
void spawn_reaped(pid_t pid);

struct SpawnOptions {
  bool pipe_stdin = false;
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // Extra descriptors to keep open in the child, each dup'ed to the given
  // number (parent fd → child fd). Every other descriptor is closed in the child.
  std::vector<std::pair<int, int>> keep_fds;
};

// A started child process, killed (SIGKILL) and reaped when dropped, then its
// pipe ends closed.
class OwnedChild {
 public:
  OwnedChild() = default;
  static Result<OwnedChild> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  OwnedChild(OwnedChild&& o) noexcept;
  OwnedChild& operator=(OwnedChild&& o) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Parent ends of the pipes (-1 when not piped). Ownership stays here unless released.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int release_stdin();
  int release_stdout();
  int release_stderr();

  // Non-blocking check: true and fills status when the child has ended (it is then reaped).
  bool try_wait(int* status);
  // Non-blocking check that also says when the child's state could not be
  // learnt (no child, or waitpid failed): callers that must not keep talking
  // to a child they cannot vouch for treat that as gone.
  enum class State { Running, Ended, Unknown };
  State poll(int* status = nullptr);
  // Kills and reaps now (what the destructor does).
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

}  // namespace quor::process
