// One whole text pipeline run as a finished dictation makes it, without the
// cloud step: the dictionary (500 words) and the snippets (50) are read from
// their stores, the corrector is built, and every stage runs on generated
// transcripts of 100, 1,000 and 10,000 words.
//
// Goal: under 2 ms median for 1,000 words, and time linear in the length
// (fitted complexity O(N); the 10,000-word time about ten times the 1,000-word
// one). The reference in the same run is a tokenise, lower-case and join of
// the same text, so the ratio shows what the stages cost beyond touching
// every character once.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <random>

#include "core/app_state.h"
#include "dictation/dictation_pipeline/pipeline.h"
#include "text/dictionary/dictionary.h"
#include "text/snippets/snippets.h"

namespace {

using namespace quor;

std::string make_transcript(std::size_t words) {
  static const char* kWords[] = {
      "the",    "we",     "should", "deploy",  "this",   "to",        "github",  "after", "review", "and",
      "then",   "i",      "think",  "that",    "um",     "like",      "it",      "was",   "great",  "on",
      "may",    "fifth",  "twenty", "five",    "people", "asked",     "Open",    "AI",    "about",  "macos",
      "build",  "uh",     "so",     "really",  "fast",   "notes.txt", "hello,",  "world.", "okay?", "two",
      "hundred", "three", "meeting", "tomorrow", "please", "send",    "them",    "report", "now.",
  };
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[pick(rng)];
  }
  return out;
}

// A data folder of its own with a full dictionary and snippet list.
struct Stores {
  std::filesystem::path dir;
  Stores() {
    char tmpl[] = "/tmp/quor-pipeline-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> letter(0, 25);
    for (const char* w : {"GitHub", "OpenAI", "macOS", "iPhone", "Kubernetes", "PostgreSQL"})
      (void)dictionary::add_word(w);
    while (dictionary::list_words()->size() < 500) {
      std::string w;
      for (int k = 0; k < 4; ++k) w += static_cast<char>('a' + letter(rng));
      w[0] = static_cast<char>(w[0] - 32);
      w += static_cast<char>('A' + letter(rng));
      for (int k = 0; k < 3; ++k) w += static_cast<char>('a' + letter(rng));
      (void)dictionary::add_word(w);
    }
    for (int i = 0; i < 50; ++i) (void)snippets::add_snippet("insert block " + std::to_string(i), "Body {{date}}");
  }
  ~Stores() { std::filesystem::remove_all(dir); }
};

class NoApp : public shell::AppHandle {
 public:
  std::shared_ptr<AppState> state() override { return nullptr; }
  Result<void> emit(std::string_view, const json::Json&) override { return ok(); }
  Result<void> emit_ordered(std::string_view, const json::OrderedJson&) override { return ok(); }
  Result<void> emit_to(std::string_view, std::string_view, const json::Json&) override { return ok(); }
  bool has_window(std::string_view) override { return false; }
  void spawn_async(std::function<void()>) override {}
  void run_on_main(std::function<void()>) override {}
  void exit(int) override {}
};

void BM_WholePipeline(benchmark::State& bench) {
  static Stores stores;
  auto state = std::make_shared<AppState>();
  state->post_process.enabled.set(true);
  state->post_process.mode.set(PostProcessMode::LocalStandard);
  NoApp app;
  dictation_pipeline::AppPipelineHost host(app, state);
  dictation_pipeline::PipelineRequest request;
  request.transcript = make_transcript(static_cast<std::size_t>(bench.range(0)));
  request.language = "en";
  request.target_app_name = "Slack";
  request.target_pid = 42;
  request.active_frames = 500;
  request.rms = 0.1f;
  request.text_settings = dictation_pipeline::TextSettings::from_state(*state);
  for (auto _ : bench) benchmark::DoNotOptimize(dictation_pipeline::run_text_pipeline(host, *state, request));
  bench.SetComplexityN(bench.range(0));
}

void BM_Reference(benchmark::State& bench) {
  const std::string raw = make_transcript(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
      while (i < raw.size() && raw[i] == ' ') ++i;
      std::size_t j = i;
      while (j < raw.size() && raw[j] != ' ') ++j;
      if (j > i) {
        if (!out.empty()) out += ' ';
        for (std::size_t k = i; k < j; ++k) out += (raw[k] >= 'A' && raw[k] <= 'Z') ? raw[k] + 32 : raw[k];
      }
      i = j;
    }
    benchmark::DoNotOptimize(out);
  }
  bench.SetComplexityN(bench.range(0));
}

BENCHMARK(BM_WholePipeline)->Arg(100)->Arg(1000)->Arg(10000)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Reference)->Arg(100)->Arg(1000)->Arg(10000)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
