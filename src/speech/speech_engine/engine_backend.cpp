#include "speech/speech_engine/engine_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/util/panic.h"

namespace quor::speech_engine {

namespace {
std::mutex g_program_mu;
std::string g_program = "/proc/self/exe";

std::mutex g_deadline_mu;
std::chrono::milliseconds g_minimum_deadline = kMinimumCallDeadline;

// Ends a child whose call ran past its deadline (a native call that never
// returns). Killing it makes the pending read see the end of the pipe, so the
// call fails like one whose child died. One thread for all engines, started
// on first use and never ended; the kill happens under the lock that disarm
// takes, so a child whose call has returned (and which may then be reaped and
// its pid reused) is never signalled.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // outlives static destruction
    return *w;
  }
  std::uint64_t arm(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // kill() with 0 or a negative pid signals whole process groups.
    if (pid <= 0) return 0;
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      started_ = true;
      try {
        spawn_named("quor-engine-watchdog", [this] { run(); }).detach();
      } catch (const std::system_error& e) {
        started_ = false;
        spdlog::warn("[transcriber] call deadline unavailable: {}", e.what());
        return 0;
      }
    }
    std::uint64_t id = ++next_;
    armed_[id] = {deadline, pid};
    cv_.notify_all();
    return id;
  }
  void disarm(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    armed_.erase(id);
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    pid_t pid;
  };
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = armed_.begin();
      for (auto it = armed_.begin(); it != armed_.end(); ++it)
        if (it->second.deadline < first->second.deadline) first = it;
      if (std::chrono::steady_clock::now() >= first->second.deadline) {
        spdlog::error("[transcriber] speech engine call exceeded its deadline; ending the engine (pid={})",
                      first->second.pid);
        ::kill(first->second.pid, SIGKILL);
        armed_.erase(first);
        continue;
      }
      cv_.wait_until(lk, first->second.deadline);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

}  // namespace

std::chrono::milliseconds call_deadline(bool load, std::size_t samples) {
  std::chrono::milliseconds base;
  {
    std::lock_guard<std::mutex> lk(g_deadline_mu);
    base = g_minimum_deadline;
  }
  // A load reads the whole model from disk (3 GB for the largest).
  if (load) return base * 5 / 2;
  // Ten times the audio's length on top: far beyond the slowest model on a
  // slow machine, short enough that a hung call ends within minutes.
  return base + std::chrono::milliseconds(samples * 10'000 / 16'000);
}

void set_minimum_call_deadline(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(g_deadline_mu);
  g_minimum_deadline = d;
}

void set_engine_program(std::string path) {
  std::lock_guard<std::mutex> lk(g_program_mu);
  g_program = path.empty() ? std::string("/proc/self/exe") : std::move(path);
}

std::string engine_program() {
  std::lock_guard<std::mutex> lk(g_program_mu);
  return g_program;
}

Engine::Engine(process::OwnedChild child)
    : child_(std::move(child)), writer_(child_.stdin_fd()), reader_(child_.stdout_fd()) {
  // A sample block of several seconds then crosses in a few large writes
  // instead of many 64 KiB ones; best effort, the default size also works.
  ::fcntl(child_.stdin_fd(), F_SETPIPE_SZ, 1 << 20);
}

bool Engine::running() {
  // A child whose state cannot be checked is not trusted with the next request.
  return child_.poll() == process::OwnedChild::State::Running;
}

Result<Response> Engine::call(const Request& request, const float* samples, std::size_t count) {
  auto header = encode_request(request);
  if (!header.ok()) return std::move(header).take_error();
  struct Armed {
    std::uint64_t id;
    ~Armed() { Watchdog::get().disarm(id); }
  } armed{Watchdog::get().arm(child_.pid(), std::chrono::steady_clock::now() +
                                                call_deadline(std::holds_alternative<LoadRequest>(request), count))};
  QUOR_TRY(write_frame(writer_, *header, samples, count));
  FrameRead fr = read_frame(reader_);
  if (fr.status == FrameRead::Status::End) return err(kUnexpectedEof);
  if (fr.status == FrameRead::Status::Error) return err(fr.error);
  return decode_response(fr.frame.header);
}

Result<std::unique_ptr<EngineBackend>> EngineBackend::start(std::string model_id, ModelLocation location,
                                                             Clock& clock) {
  std::unique_ptr<EngineBackend> b(new EngineBackend(std::move(model_id), std::move(location), clock));
  QUOR_TRY(b->ensure_engine());
  return b;
}

Result<void> EngineBackend::ensure_engine() const {
  if (engine_) {
    if (engine_->running()) return ok();
    engine_.reset();
  }
  const auto started = clock_.now();
  const std::string program = engine_program();
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return errf("Cannot start speech engine: {}", std::strerror(errno));
  process::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.keep_fds = {{null_fd, 2}};
  auto child = process::OwnedChild::spawn({program, "--speech-engine"}, options);
  ::close(null_fd);
  if (!child.ok()) return errf("Cannot start speech engine: {}", child.error());
  if (child->stdin_fd() < 0 || child->stdout_fd() < 0)
    return err("Cannot start speech engine: engine pipes missing");

  auto engine = std::make_unique<Engine>(std::move(*child));
  LoadRequest load;
  load.protocol = kProtocolVersion;
  load.model = model_id_;
  load.location = location_;
  auto resp = engine->call(Request(load), nullptr, 0);
  if (!resp.ok()) return errf("Speech engine exited while loading: {}", resp.error());
  if (resp->error) return err(*resp->error);
  load_time_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - started);
  engine_ = std::move(engine);
  return ok();
}

Result<Response> EngineBackend::request(const Request& req, const float* samples, std::size_t count) const {
  if (auto r = ensure_engine(); !r.ok()) {
    broken_ = true;
    return std::move(r).take_error();
  }
  auto resp = engine_->call(req, samples, count);
  if (!resp.ok()) {
    engine_.reset();
    broken_ = true;
    return errf("Speech engine exited: {}", resp.error());
  }
  if (resp->error) return err(*resp->error);
  return resp;
}

Result<Response> EngineBackend::transcribe(Mode mode, const transcriber::Samples& samples,
                                           const transcriber::TranscribeRequest& request) const {
  TranscribeOp op{mode, request.language, request.initial_prompt};
  return this->request(Request(std::move(op)), samples.data(), samples.size());
}

Result<std::string> EngineBackend::transcribe_request(const transcriber::Samples& samples,
                                                      const transcriber::TranscribeRequest& request) const {
  auto r = transcribe(Mode::Plain, samples, request);
  if (!r.ok()) return std::move(r).take_error();
  return r->text.value_or(std::string());
}

Result<transcriber::Transcript> EngineBackend::transcribe_scored(const transcriber::Samples& samples,
                                                                 const transcriber::TranscribeRequest& request) const {
  auto r = transcribe(Mode::Scored, samples, request);
  if (!r.ok()) return std::move(r).take_error();
  return transcriber::Transcript{r->text.value_or(std::string()), r->avg_logprob};
}

Result<std::optional<std::vector<transcriber::TimedWord>>> EngineBackend::transcribe_timed(
    const transcriber::Samples& samples, const transcriber::TranscribeRequest& request) const {
  auto r = transcribe(Mode::Timed, samples, request);
  if (!r.ok()) return std::move(r).take_error();
  return std::move(r->words);
}

Result<void> EngineBackend::warm_up() const {
  auto r = request(Request(WarmUpRequest{}), nullptr, 0);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Result<void> EngineBackend::prepare() const {
  auto r = ensure_engine();
  if (!r.ok()) broken_ = true;
  return r;
}

bool EngineBackend::release() const {
  if (!engine_) return false;
  engine_.reset();
  return true;
}

}  // namespace quor::speech_engine
