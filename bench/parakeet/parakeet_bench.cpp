// The same 10 s clip decoded by the generated transducer (a) through the
// speech-engine child and (b) by a direct in-process call of the library
// with the same model, in one run. Reports both medians, (a)/(b) (goal
// <= 1.05) and the child's resident memory with the model loaded.
#include "support/build_paths.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "speech/speech_engine/engine_backend.h"
#include "speech/transcriber/loaded_backend.h"
#include "speech/transcriber_parakeet/parakeet_backend.h"
#include "speech/transcriber_parakeet/sherpa_api.h"
#include "support/speech_engine/tiny_transducer.h"

using namespace quor;
using Clk = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// VmRSS in KiB of this process's speech-engine child.
long child_rss_kib() {
  DIR* d = ::opendir("/proc");
  long rss = -1;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    long ppid = -1, kib = -1;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::atol(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
    }
    if (ppid == ::getpid() && kib > 0) rss = kib;
  }
  if (d) ::closedir(d);
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string model = test::tiny_transducer_dir();
  speech_engine::set_engine_program(QUOR_EXECUTABLE);
  parakeet::sherpa::set_library_dir_for_tests(std::string(QUOR_BINARY_DIR) + "/sherpa-onnx");

  std::vector<float> clip(16000 * 10);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  const transcriber::TranscribeRequest req{"en", std::nullopt};

  auto started = speech_engine::EngineBackend::start(parakeet::kModelId,
                                                     {speech_engine::ModelLocation::Kind::Parakeet, model});
  if (!started.ok()) {
    std::fprintf(stderr, "engine start failed: %s\n", started.error().c_str());
    return 1;
  }
  auto child = transcriber::LoadedBackend::create(std::move(*started));
  auto direct = parakeet::ParakeetBackend::from_dir(model);
  if (!direct.ok()) {
    std::fprintf(stderr, "direct load failed: %s\n", direct.error().c_str());
    return 1;
  }
  auto through_child = [&] {
    return child->decode([&](const transcriber::TranscriberBackend& b) { return b.transcribe_request(clip, req); });
  };
  // One of each first, so neither side pays for first-call set-up in the medians.
  (void)through_child();
  (void)(*direct)->transcribe_request(clip, req);

  std::vector<double> via_child, in_process;
  for (int i = 0; i < rounds; ++i) {
    // Alternating which goes first keeps drift on a busy machine out of the ratio.
    for (int k = 0; k < 2; ++k) {
      const bool child_turn = (i + k) % 2 == 0;
      // ONNX Runtime's worker threads spin for a while after each run; a
      // pause keeps the in-process ones from taking the child's cores.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t0 = Clk::now();
      auto r = child_turn ? through_child() : (*direct)->transcribe_request(clip, req);
      const double ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
      if (!r.ok()) {
        std::fprintf(stderr, "decode failed: %s\n", r.error().c_str());
        return 1;
      }
      (child_turn ? via_child : in_process).push_back(ms);
    }
  }
  const double a = median(via_child), b = median(in_process);
  std::printf("10 s clip through the engine child:   %8.2f ms\n", a);
  std::printf("10 s clip, direct library call:       %8.2f ms\n", b);
  std::printf("child / direct:                       %8.3f  (goal <= 1.05)\n", a / b);
  std::printf("child resident memory, model loaded:  %8.1f MiB\n", static_cast<double>(child_rss_kib()) / 1024.0);
  return 0;
}
