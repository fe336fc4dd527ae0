/*
 * Runs transcription in a child process and talks to it in frames over its stdin and stdout. The
 * public calls go through request, which lets ensure_engine start a child and load the model when
 * none is running, then exchanges one frame each way. engine_ holds the current child; it is
 * dropped when an exchange fails or on release, and the next call starts another.
 */
#include "speech_engine/engine_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quor::speech_engine {

namespace {
std::mutex g_program_mu;
// By default the child is this same executable, told apart by the --speech-engine argument.
std::string g_program = "/proc/self/exe";
}  // namespace

// An empty path restores the default. The program is read when a child is started, so a running
// one is not affected.
void set_engine_program(std::string path) {
  std::lock_guard<std::mutex> lk(g_program_mu);
  g_program = path.empty() ? std::string("/proc/self/exe") : std::move(path);
}

std::string engine_program() {
  std::lock_guard<std::mutex> lk(g_program_mu);
  return g_program;
}

// The writer and reader take their descriptors from child_, so the class must declare child_
// before them: members are initialised in declaration order.
Engine::Engine(process::OwnedChild child)
    : child_(std::move(child)), writer_(child_.stdin_fd()), reader_(child_.stdout_fd()) {
  // A sample block of several seconds then crosses in a few large writes
  // instead of many 64 KiB ones; best effort, the default size also works.
  ::fcntl(child_.stdin_fd(), F_SETPIPE_SZ, 1 << 20);
}

bool Engine::running() {
  int status = 0;
  return !child_.try_wait(&status);
}

// One frame out, then a blocking read of one frame back. An error result here means the exchange
// itself failed; an error that the engine reports arrives as a normal Response with its error
// field set.
Result<Response> Engine::call(const Request& request, const float* samples, std::size_t count) {
  auto header = encode_request(request);
  if (!header.ok()) return std::move(header).take_error();
  QUOR_TRY(write_frame(writer_, *header, samples, count));
  FrameRead fr = read_frame(reader_);
  if (fr.status == FrameRead::Status::End) return err(kUnexpectedEof);
  if (fr.status == FrameRead::Status::Error) return err(fr.error);
  return decode_response(fr.frame.header);
}

Result<std::unique_ptr<EngineBackend>> EngineBackend::start(std::string model_id, ModelLocation location,
                                                             Clock& clock) {
  std::unique_ptr<EngineBackend> b(new EngineBackend(std::move(model_id), std::move(location), clock));
  // Loads at once, so a model that cannot be loaded fails here instead of at the first
  // transcription.
  QUOR_TRY(b->ensure_engine());
  return b;
}

// Keeps a running child and replaces one that has exited. A failed start leaves engine_ empty, so
// a later call tries again from the beginning.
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
  // The child's stderr goes to /dev/null; stdin and stdout are taken by the frames.
  options.keep_fds = {{null_fd, 2}};
  auto child = process::OwnedChild::spawn({program, "--speech-engine"}, options);
  ::close(null_fd);
  if (!child.ok()) return errf("Cannot start speech engine: {}", child.error());
  if (child->stdin_fd() < 0 || child->stdout_fd() < 0)
    return err("Cannot start speech engine: engine pipes missing");

  // Held locally until the load is accepted, so that engine_ never refers to a child without a
  // model.
  auto engine = std::make_unique<Engine>(std::move(*child));
  LoadRequest load;
  load.protocol = kProtocolVersion;
  load.model = model_id_;
  load.location = location_;
  auto resp = engine->call(Request(load), nullptr, 0);
  if (!resp.ok()) return errf("Speech engine exited while loading: {}", resp.error());
  if (resp->error) return err(*resp->error);
  // Covers both starting the process and loading the model, as the clock was read before the
  // spawn.
  load_time_ = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - started);
  engine_ = std::move(engine);
  return ok();
}

// Separates two kinds of failure. A failed start or exchange marks the backend broken; an error
// reported by the engine is only passed on, and the child stays for the next request.
Result<Response> EngineBackend::request(const Request& req, const float* samples, std::size_t count) const {
  if (auto r = ensure_engine(); !r.ok()) {
    broken_ = true;
    return std::move(r).take_error();
  }
  auto resp = engine_->call(req, samples, count);
  if (!resp.ok()) {
    // After a failed exchange the position in the stream is unknown, so the child is not used
    // again.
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
  // this-> is needed because the parameter named request hides the method.
  return this->request(Request(std::move(op)), samples.data(), samples.size());
}

Result<std::string> EngineBackend::transcribe_request(const transcriber::Samples& samples,
                                                      const transcriber::TranscribeRequest& request) const {
  auto r = transcribe(Mode::Plain, samples, request);
  if (!r.ok()) return std::move(r).take_error();
  // A reply without text counts as an empty transcript, not as a failure.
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
  // Words missing from the reply stay nullopt, which callers can tell from an empty list.
  return std::move(r->words);
}

Result<void> EngineBackend::warm_up() const {
  auto r = request(Request(WarmUpRequest{}), nullptr, 0);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

// Starts the child and loads the model if needed, but unlike warm_up sends no further request.
Result<void> EngineBackend::prepare() const {
  auto r = ensure_engine();
  if (!r.ok()) broken_ = true;
  return r;
}

// Answers true only if there was an engine to drop. broken_ stays as it is, and the next request
// pays for a new start and load.
bool EngineBackend::release() const {
  if (!engine_) return false;
  engine_.reset();
  return true;
}

}  // namespace quor::speech_engine
