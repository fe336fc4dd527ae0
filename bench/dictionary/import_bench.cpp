// Importing a 1,000,000-line word file into an empty dictionary, against
// reading the same file and splitting it into lines, the least an import
// does (counter "ratio"), and the import's own time ("seconds", goal under 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "core/store/kv_store.h"
#include "core/util/atomic_file.h"
#include "support/temp_dir.h"
#include "text/dictionary/dictionary.h"

using namespace quor;

namespace {

// Times the dictionary's file import next to a plain read and split of the same generated file.
// The fixture writes that file once, and each pass then clears the stored words, times the split,
// times the import and checks the number added. The two running totals become the counters once
// the loop ends.
constexpr int kLines = 1'000'000;

struct Fixture {
  test::TempHome home;
  std::filesystem::path file;

  Fixture() {
    std::filesystem::create_directories(home.data_dir());
    file = home.data_dir() / "words.txt";
    std::ofstream out(file);
    for (int i = 0; i < kLines; ++i) out << "Term" << i << (i % 3 ? "\n" : "\r\n");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t split_lines(const std::filesystem::path& file) {
  auto bytes = fs::read_file(file);
  std::size_t lines = 0;
  const std::string& s = **bytes;
  for (std::size_t start = 0; start < s.size();) {
    std::size_t end = s.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives two lines, and start then becomes
    // 4, past the size of 3, which ends the loop.
    if (end == std::string::npos) end = s.size();
    benchmark::DoNotOptimize(std::string_view(s.data() + start, end - start));
    ++lines;
    start = end + 1;
  }
  return lines;
}

void BM_ImportOverSplitRatio(benchmark::State& state) {
  auto& f = fixture();
  using clock = std::chrono::steady_clock;
  clock::duration split{}, import{};
  for (auto _ : state) {
    // Removal and registry reset come before the first clock reading, so neither counter includes
    // them. A missing file on the first pass is no error.
    std::filesystem::remove(f.home.data_dir() / dictionary::kStoreName);
    store::JsonStore::reset_registry();
    auto a = clock::now();
    benchmark::DoNotOptimize(split_lines(f.file));
    auto b = clock::now();
    auto added = dictionary::import_words_from_file(f.file);
    auto c = clock::now();
    if (!added || *added != static_cast<std::uint64_t>(kLines)) state.SkipWithError("import failed");
    split += b - a;
    import += c - b;
  }
  // Both totals cover the same passes, so their quotient needs no division by the iteration count,
  // unlike the seconds below.
  state.counters["ratio"] = static_cast<double>(import.count()) / static_cast<double>(split.count());
  state.counters["seconds"] = std::chrono::duration<double>(import).count() / static_cast<double>(state.iterations());
  state.counters["goal_max_seconds"] = 1.0;
}

}  // namespace

BENCHMARK(BM_ImportOverSplitRatio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
