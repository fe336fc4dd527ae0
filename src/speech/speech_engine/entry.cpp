#include "speech/speech_engine/entry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <variant>

#include "speech/speech_engine/backends.h"
#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"

namespace quor::speech_engine {

namespace {

using transcriber::TranscriberBackend;

Response dispatch(const Request& request, const std::vector<float>& samples,
                  std::unique_ptr<TranscriberBackend>& backend) {
  if (const auto* load = std::get_if<LoadRequest>(&request)) {
    if (load->protocol != kProtocolVersion)
      return Response::failure(fmt::format("speech engine protocol {}, app sent {}", kProtocolVersion, load->protocol));
    // The old model's memory goes before the new one is read.
    backend.reset();
    auto loaded = load_location(load->location, load->model);
    if (!loaded.ok()) return Response::failure(loaded.error());
    backend = std::move(*loaded);
    return Response{};
  }
  if (!backend) return Response::failure("no model loaded");
  if (std::holds_alternative<WarmUpRequest>(request)) {
    auto r = backend->warm_up();
    return r.ok() ? Response{} : Response::failure(r.error());
  }
  const auto& t = std::get<TranscribeOp>(request);
  transcriber::TranscribeRequest req{t.language, t.initial_prompt};
  Response resp;
  switch (t.mode) {
    case Mode::Plain: {
      auto r = backend->transcribe_request(samples, req);
      if (!r.ok()) return Response::failure(r.error());
      resp.text = std::move(*r);
      break;
    }
    case Mode::Scored: {
      auto r = backend->transcribe_scored(samples, req);
      if (!r.ok()) return Response::failure(r.error());
      resp.text = std::move(r->text);
      resp.avg_logprob = r->avg_logprob;
      break;
    }
    case Mode::Timed: {
      auto r = backend->transcribe_timed(samples, req);
      if (!r.ok()) return Response::failure(r.error());
      resp.words = std::move(*r);
      break;
    }
  }
  return resp;
}

}  // namespace

int serve() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return 2;
  // Replies go through a private copy of the original standard output; the
  // descriptor 1 that native libraries print to is pointed at /dev/null.
  int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reply_fd < 0) {
    ::close(null_fd);
    return 2;
  }
  if (::dup2(null_fd, STDOUT_FILENO) < 0) {
    ::close(null_fd);
    ::close(reply_fd);
    return 2;
  }
  // A write to an application that went away must fail, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(null_fd);
  // On an assertion ggml would start a debugger to print a backtrace to
  // standard error, which nobody reads here; the process ends either way.
  ::setenv("GGML_NO_BACKTRACE", "1", 1);

  FdWriter out(reply_fd);
  FdReader in(STDIN_FILENO);
  std::unique_ptr<TranscriberBackend> backend;
  int status = 0;
  for (;;) {
    FrameRead fr = read_frame(in);
    if (fr.status == FrameRead::Status::End) {
      status = 0;
      break;
    }
    if (fr.status == FrameRead::Status::Error) {
      status = 1;
      break;
    }
    Response resp;
    {
      auto request = decode_request(fr.frame.header);
      if (!request.ok()) resp = Response::failure(fmt::format("bad request: {}", request.error()));
      else resp = dispatch(*request, fr.frame.samples, backend);
    }
    fr = FrameRead{};
    std::string header = encode_response(resp);
    if (!write_frame(out, header, nullptr, 0).ok()) {
      status = 1;
      break;
    }
  }
  backend.reset();
  ::close(reply_fd);
  return status;
}

int run_speech_engine() { return serve(); }

}  // namespace quor::speech_engine
