// The local text stages in pipeline order (cleanup, English rules, dictionary
// correction with a 500-word dictionary, casual profile, insertion spacing) on
// generated transcripts of 100, 1,000 and 10,000 words.
//
// Goal: under 1 ms median for 1,000 words, and time linear in the length
// (the fitted complexity is O(N) and the 10,000-word time is about ten times
// the 1,000-word one). The reference in the same run is a tokenise, lower-case
// and join of the same text, so the ratio to it shows how much the stages cost
// beyond touching every character once. The corrector is built from the
// dictionary on every run (as the pipeline does), so a fixed cost, reported on
// its own, sits on top of the linear part.
#include <benchmark/benchmark.h>

#include <random>

#include "text/rules/text.h"

namespace {

using namespace quor::text;

std::string make_transcript(std::size_t words) {
  static const char* kWords[] = {
      "the",     "we",       "should",  "deploy", "this",    "to",     "github",  "after",  "review",
      "and",     "then",     "i",       "think",  "that",    "um",     "like",    "it",     "was",
      "great",   "on",       "may",     "fifth",  "twenty",  "five",   "people",  "asked",  "Open",
      "AI",      "about",    "macos",   "Ventura", "build",  "uh",     "so",      "really", "fast",
      "pushed",  "iphone",   "notes.txt", "hello,", "world.", "okay?", "two",     "hundred", "and",
      "three",   "meeting",  "tomorrow", "please", "send",   "them",   "the",     "report", "now.",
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

std::vector<std::string> make_dictionary() {
  std::vector<std::string> words{"GitHub", "OpenAI", "macOS Ventura", "iPhone", "Kubernetes", "PostgreSQL"};
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> letter(0, 25);
  while (words.size() < 500) {
    std::string w;
    for (int k = 0; k < 4; ++k) w += static_cast<char>('a' + letter(rng));
    w[0] = static_cast<char>(w[0] - 32);
    w += static_cast<char>('A' + letter(rng));
    for (int k = 0; k < 3; ++k) w += static_cast<char>('a' + letter(rng));
    words.push_back(w);
  }
  return words;
}

std::string run_pipeline(const std::string& raw, const std::vector<std::string>& dictionary,
                         const std::optional<InsertionContext>& context) {
  std::string text = cleanup_transcript(raw, true, true);
  text = local_standard_pass(text, rules_for(LanguageFamily::English), false);
  const DictionaryCorrector corrector(dictionary);
  text = corrector.correct(text);
  text = apply_formatting_profile(text, quor::FormattingProfile::Casual);
  return apply_insertion_context(text, context, "en");
}

void BM_LocalStages(benchmark::State& state) {
  const std::string raw = make_transcript(static_cast<std::size_t>(state.range(0)));
  const auto dictionary = make_dictionary();
  const std::optional<InsertionContext> context = InsertionContext{"Notes so far", "and more"};
  for (auto _ : state) benchmark::DoNotOptimize(run_pipeline(raw, dictionary, context));
  state.SetComplexityN(state.range(0));
}

// The fixed part of every run: the corrector is built afresh from the
// dictionary each time, whatever the transcript's length.
void BM_CorrectorBuild500(benchmark::State& state) {
  const auto dictionary = make_dictionary();
  for (auto _ : state) {
    DictionaryCorrector corrector(dictionary);
    benchmark::DoNotOptimize(corrector.size());
  }
}

void BM_Reference(benchmark::State& state) {
  const std::string raw = make_transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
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
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_LocalStages)->Arg(100)->Arg(1000)->Arg(10000)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
BENCHMARK(BM_CorrectorBuild500)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reference)->Arg(100)->Arg(1000)->Arg(10000)->Repetitions(9)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
