/*
 * Starts child processes with posix_spawn and makes sure they are waited for, so none stays a
 * zombie. A child is either handed to a detached reaper thread, as for opening a URL, or kept in a
 * move-only handle that owns its pid and the parent's pipe ends. In the handle, a pid or
 * descriptor of -1 means nothing is owned, which lets moves, releases and repeated clean-up work
 * without closing or killing twice.
 */
#include "core/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/util/panic.h"

extern char** environ;

namespace quor::process {

namespace {
std::mutex g_open_mu;
std::string g_open_program = "xdg-open";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pointers borrow the strings' storage, so argv must stay alive and unchanged until the spawn
// call returns. The null entry ends the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

void set_open_program(std::string program) {
  std::lock_guard<std::mutex> lk(g_open_mu);
  g_open_program = std::move(program);
}

void spawn_reaped(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // A signal can interrupt the wait before the child has ended, so EINTR means try again.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal_exit("failed to spawn thread");
  }
}

Result<void> open_url(const std::string& url) {
  std::string program;
  {
    // Copied under the lock so that the spawn itself runs without holding it.
    std::lock_guard<std::mutex> lk(g_open_mu);
    program = g_open_program;
  }
  std::vector<std::string> argv{program, url};
  auto args = c_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opener inherits only descriptors 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return err(std::strerror(rc));
  spawn_reaped(pid);
  return ok();
}

Result<OwnedChild> OwnedChild::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return err("no program given");
  int in[2] = {-1, -1}, out[2] = {-1, -1}, er[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, er})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  // Evaluation stops at the first pipe that fails; later pairs stay -1 and cleanup skips them.
  // O_CLOEXEC keeps these ends from leaking into programs started from other threads.
  if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(er, O_CLOEXEC) != 0)) {
    // The text is taken first because the closes in cleanup may change errno.
    auto e = std::string(std::strerror(errno));
    cleanup();
    return errf("pipe: {}", e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, er[1], 2);
  int lowest_free = 3;
  // Raises the closing bound past the highest target: with 7→3 and 9→4 it becomes 5. The closing
  // action must come after the dups, as it also closes the descriptors they copy from.
  for (const auto& [from, to] : options.keep_fds) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
    lowest_free = std::max(lowest_free, to + 1);
  }
  // Every descriptor not asked for is closed in the child, whatever its flags.
  posix_spawn_file_actions_addclosefrom_np(&fa, lowest_free);
  auto args = c_argv(argv);
  pid_t pid = -1;
  // Unlike open_url, this does not search PATH, so argv[0] must be a usable path.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    cleanup();
    return errf("spawn {}: {}", argv[0], std::strerror(rc));
  }
  OwnedChild c;
  c.pid_ = pid;
  // The parent drops the child's ends; holding on to the write end of stdout or stderr would keep
  // a reader from ever seeing end of file.
  if (options.pipe_stdin) {
    ::close(in[0]);
    c.in_ = in[1];
  }
  if (options.pipe_stdout) {
    ::close(out[1]);
    c.out_ = out[0];
  }
  if (options.pipe_stderr) {
    ::close(er[1]);
    c.err_ = er[0];
  }
  return c;
}

OwnedChild::OwnedChild(OwnedChild&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), in_(o.in_), out_(o.out_), err_(o.err_) {
  // Emptying the source keeps its destructor from killing the child that has just moved.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

OwnedChild& OwnedChild::operator=(OwnedChild&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

OwnedChild::~OwnedChild() { kill_and_reap(); }

// After a release the handle no longer closes the descriptor; the caller must.
int OwnedChild::release_stdin() { return std::exchange(in_, -1); }
int OwnedChild::release_stdout() { return std::exchange(out_, -1); }
int OwnedChild::release_stderr() { return std::exchange(err_, -1); }

bool OwnedChild::try_wait(int* status) { return poll(status) == State::Ended; }

OwnedChild::State OwnedChild::poll(int* status) {
  if (pid_ <= 0) return State::Unknown;
  // Once reaped, the pid may be reused by the system, so it must not be waited on again. Status is
  // left untouched here.
  if (reaped_) return State::Ended;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    if (status) *status = st;
    return State::Ended;
  }
  if (r == 0) return State::Running;
  if (errno == ECHILD) {
    // Someone else reaped it: it has ended, its status is lost.
    reaped_ = true;
    if (status) *status = 0;
    return State::Ended;
  }
  return State::Unknown;
}

// Signals only a child not yet reaped, since the number could otherwise belong to another process.
// The wait blocks until the kill has taken effect.
void OwnedChild::kill_and_reap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  pid_ = -1;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

}  // namespace quor::process
