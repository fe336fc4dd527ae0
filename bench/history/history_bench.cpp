// History on a 5000-entry file: list_entries against reading and parsing the
// same file with nlohmann/json alone, served from the store's copy in memory
// (counter "ratio", goal at most 1.5) and like for like after a fresh open of
// the store, which reads and parses the file itself ("cold_ratio"); and the
// time of one append (goal: median under 20 ms).
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/store/kv_store.h"
#include "settings/history/history.h"
#include "support/temp_dir.h"

using namespace quor;

namespace {

// Writes a 5000-entry history file into a temporary home once, then times parsing, listing and
// appending against it. All benchmarks share that one fixture and call it before their loops, so
// building the file is not timed. The append benchmark is registered last because it writes to the
// same store, while two of the listing benchmarks fail unless they get exactly 5000 entries.
struct Fixture {
  test::TempHome home;
  std::filesystem::path file;
  std::string bytes;

  Fixture() {
    json::Json arr = json::Json::array();
    for (int i = 0; i < 5000; ++i)
      arr.push_back({{"id", "tx-1700000000000000000-" + std::to_string(i)},
                     {"timestamp", 1700000000000 + i},
                     {"text", "This is dictation number " + std::to_string(i) +
                                  ", long enough to look like a real sentence someone said aloud."},
                     {"targetAppName", "Editor"},
                     {"model", "small"},
                     {"language", "en"},
                     {"wordCount", 16},
                     {"processingPath", "local_model"}});
    file = home.data_dir() / history::kStoreName;
    std::filesystem::create_directories(file.parent_path());
    bytes = json::Json{{"entries", arr}}.dump(2);
    // The unnamed stream closes at the end of this statement, so the file is flushed before a
    // benchmark opens it.
    std::ofstream(file) << bytes;
  }
};

Fixture& fixture() {
  // Built on the first call and reused afterwards, also when the library calls a benchmark
  // function several times.
  static Fixture f;
  return f;
}

void BM_ParseFileWithNlohmann(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.file);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto j = json::Json::parse(s);
    benchmark::DoNotOptimize(j);
  }
}

void BM_ListEntries(benchmark::State& state) {
  fixture();
  // Outside the loop, so only the first pass can meet an unopened store.
  store::JsonStore::reset_registry();
  for (auto _ : state) {
    auto list = history::list_entries();
    if (!list || list->size() != 5000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ListOverParseRatio(benchmark::State& state) {
  auto& f = fixture();
  store::JsonStore::reset_registry();
  using clock = std::chrono::steady_clock;
  clock::duration parse{}, list{};
  for (auto _ : state) {
    auto a = clock::now();
    {
      // The inner scope ends before b is read, so closing the stream and freeing the string count
      // as parse time.
      std::ifstream in(f.file);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      benchmark::DoNotOptimize(json::Json::parse(s));
    }
    auto b = clock::now();
    // The returned list is a temporary, so freeing it falls before c and counts as list time.
    benchmark::DoNotOptimize(history::list_entries());
    auto c = clock::now();
    parse += b - a;
    list += c - b;
  }
  // Ratio of the summed times, not a mean of ratios: 60 ms of listing over 50 ms of parsing gives
  // 1.2.
  state.counters["ratio"] = static_cast<double>(list.count()) / static_cast<double>(parse.count());
  state.counters["goal_max"] = 1.5;
}

void BM_ColdListOverParseRatio(benchmark::State& state) {
  auto& f = fixture();
  using clock = std::chrono::steady_clock;
  clock::duration parse{}, list{};
  for (auto _ : state) {
    auto a = clock::now();
    {
      std::ifstream in(f.file);
      std::string s((std::istreambuf_iterator<char>(in)), {});
      benchmark::DoNotOptimize(json::Json::parse(s));
    }
    // Repeated in each pass so that no listing is served from memory, and done before b to keep it
    // out of the list time.
    store::JsonStore::reset_registry();
    auto b = clock::now();
    auto entries = history::list_entries();
    auto c = clock::now();
    // Checked after c, so the check is not timed.
    if (!entries || entries->size() != 5000) state.SkipWithError("list failed");
    parse += b - a;
    list += c - b;
  }
  state.counters["cold_ratio"] = static_cast<double>(list.count()) / static_cast<double>(parse.count());
}

void BM_AppendTo5000(benchmark::State& state) {
  fixture();
  store::JsonStore::reset_registry();
  for (auto _ : state) {
    history::NewHistoryEntry n;
    n.text = "one more dictation";
    n.target_app_name = "Editor";
    n.model = "small";
    n.language = "en";
    auto r = history::append_entry(n);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

}  // namespace

BENCHMARK(BM_ParseFileWithNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOverParseRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdListOverParseRatio)->Unit(benchmark::kMillisecond);
// The aggregates over the five repetitions include the median that the goal refers to.
BENCHMARK(BM_AppendTo5000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
