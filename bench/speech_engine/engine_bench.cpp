// The cost of running the recogniser in a child process: the same audio, the
// same model and the same parameters (a) through EngineBackend and the child
// and (b) through whisper_full in this process, interleaved in one run. Also
// the codec cost of one 30 s sample frame (encode, write, read, decode).
// Goals: (a)/(b) <= 1.05 for 10 s of audio; the frame codec under 1 ms.
#include "support/build_paths.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "speech/speech_engine/engine_backend.h"
#include "speech/speech_engine/io.h"
#include "speech/speech_engine/protocol.h"
#include "speech/transcriber/whisper_transcriber.h"
#include "support/speech_engine/tiny_whisper.h"

using namespace quor;
using Clk = std::chrono::steady_clock;

namespace {

double ms_since(Clk::time_point t0) { return std::chrono::duration<double, std::milli>(Clk::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string model = test::tiny_whisper_model();
  speech_engine::set_engine_program(QUOR_EXECUTABLE);

  std::vector<float> audio(16000 * 10);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  const transcriber::TranscribeRequest req{"en", std::nullopt};

  auto engine = speech_engine::EngineBackend::start("tiny", {speech_engine::ModelLocation::Kind::Whisper, model});
  if (!engine.ok()) {
    std::fprintf(stderr, "engine start failed: %s\n", engine.error().c_str());
    return 1;
  }
  auto direct = transcriber::Transcriber::load_from_path(model, "tiny");
  if (!direct.ok()) {
    std::fprintf(stderr, "direct load failed: %s\n", direct.error().c_str());
    return 1;
  }
  // Warm both: first decodes allocate their buffers.
  (void)(*engine)->transcribe_scored(audio, req);
  (void)(*direct)->transcribe_scored(audio, req);

  std::vector<double> through_child, in_process;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clk::now();
    auto a = (*engine)->transcribe_scored(audio, req);
    through_child.push_back(ms_since(t0));
    t0 = Clk::now();
    auto b = (*direct)->transcribe_scored(audio, req);
    in_process.push_back(ms_since(t0));
    if (!a.ok() || !b.ok() || a->text != b->text) {
      std::fprintf(stderr, "results differ or failed\n");
      return 1;
    }
  }
  // The minimum is the least disturbed by other load on the machine; the
  // median is printed beside it to show how noisy the run was.
  const double a = *std::min_element(through_child.begin(), through_child.end());
  const double b = *std::min_element(in_process.begin(), in_process.end());
  std::printf("10 s audio, %d rounds: child min %.2f ms (median %.2f), in-process min %.2f ms (median %.2f)\n", rounds,
              a, median(through_child), b, median(in_process));
  std::printf("ratio child/in-process %.3f (goal <= 1.05)\n", a / b);

  // The channel alone: the same 10 s frame to a child that has no model
  // answers at once, so this is the round trip without the decode. It is
  // what (a) adds to (b) and far less noisy than their difference.
  {
    process::SpawnOptions o;
    o.pipe_stdin = o.pipe_stdout = true;
    auto child = process::OwnedChild::spawn({QUOR_EXECUTABLE, "--speech-engine"}, o);
    if (!child.ok()) {
      std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
      return 1;
    }
    speech_engine::Engine raw(std::move(*child));
    std::vector<double> trips;
    const speech_engine::Request q = speech_engine::TranscribeOp{speech_engine::Mode::Scored, "en", {}};
    for (int i = 0; i < 50; ++i) {
      auto t0 = Clk::now();
      auto r = raw.call(q, audio.data(), audio.size());
      trips.push_back(ms_since(t0));
      if (!r.ok() || r->error != "no model loaded") {
        std::fprintf(stderr, "unexpected answer\n");
        return 1;
      }
    }
    const double trip = *std::min_element(trips.begin(), trips.end());
    std::printf("channel round trip with 10 s of audio: min %.3f ms (median %.3f) = %.2f%% of the in-process decode\n",
                trip, median(trips), 100.0 * trip / b);
  }

  // One 30 s frame through the codec, in memory.
  std::vector<float> frame_audio(16000 * 30, 0.25f);
  const int reps = 200;
  auto t0 = Clk::now();
  std::size_t check = 0;
  for (int i = 0; i < reps; ++i) {
    speech_engine::MemoryWriter out;
    auto header = speech_engine::encode_request(speech_engine::TranscribeOp{speech_engine::Mode::Scored, "en", {}});
    (void)speech_engine::write_frame(out, *header, frame_audio.data(), frame_audio.size());
    speech_engine::MemoryReader in(out.data);
    auto f = speech_engine::read_frame(in);
    auto q = speech_engine::decode_request(f.frame.header);
    check += f.frame.samples.size() + (q.ok() ? 1 : 0);
  }
  const double per_frame = ms_since(t0) / reps;
  std::printf("30 s frame encode+decode: %.3f ms per frame (goal < 1 ms) [%zu]\n", per_frame, check / reps);
  return 0;
}
