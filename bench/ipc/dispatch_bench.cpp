// Registry dispatch of one command against calling the same bundle handler
// directly through its std::function. The dispatch adds one hash lookup and a
// reference count; the "ratio" counter is dispatch time / direct time.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/ipc/ipc.h"

using namespace quor;

namespace {

struct NullResponder : ipc::Responder {
  void resolve(json::Json) override {}
  void reject(json::Json) override {}
};

// A bundle table about the size of the real one, so the hash map is realistic.
ipc::Ipc make_registry(std::shared_ptr<const ipc::Handler> target) {
  std::vector<ipc::FeatureIpc> bundles;
  for (int b = 0; b < 22; ++b) {
    ipc::FeatureIpc f;
    std::vector<ipc::CommandSignature> sigs;
    for (int c = 0; c < 4; ++c) sigs.push_back({"command_" + std::to_string(b) + "_" + std::to_string(c)});
    if (b == 8) sigs.push_back({"get_history"});
    f.commands.describe = std::make_shared<const ipc::Describe>([sigs](ipc::TypeCollection&) { return sigs; });
    f.commands.handler = target;
    bundles.push_back(std::move(f));
  }
  return ipc::Ipc::create(std::move(bundles));
}

std::atomic<std::uint64_t> g_sink{0};

void BM_Direct(benchmark::State& state) {
  std::function<bool(ipc::Invocation&&)> direct = [](ipc::Invocation&& inv) {
    g_sink.fetch_add(inv.command.size(), std::memory_order_relaxed);
    return true;
  };
  ipc::Invocation proto;
  proto.command = "get_history";
  for (auto _ : state) {
    ipc::Invocation inv;
    inv.command = proto.command;
    benchmark::DoNotOptimize(direct(std::move(inv)));
  }
}

void BM_Dispatch(benchmark::State& state) {
  auto handler = std::make_shared<const ipc::Handler>([](ipc::Invocation&& inv) {
    g_sink.fetch_add(inv.command.size(), std::memory_order_relaxed);
    return true;
  });
  auto reg = make_registry(handler);
  ipc::Invocation proto;
  proto.command = "get_history";
  for (auto _ : state) {
    ipc::Invocation inv;
    inv.command = proto.command;
    benchmark::DoNotOptimize(reg.invoke(std::move(inv)));
  }
}

// A bundle built the way every feature builds one, answering through a
// responder: the handler a real page call reaches.
std::shared_ptr<const ipc::Handler> real_bundle_handler() {
  ipc::BundleBuilder b;
  for (int i = 0; i < 5; ++i)
    b.command<>("other_" + std::to_string(i), {}, "null", [](ipc::Call&) -> Result<json::Json> { return json::Json(); });
  b.command<>("get_history", {}, "null", [](ipc::Call&) -> Result<json::Json> { return json::Json(); });
  return b.build().commands.handler;
}

// Both in one run, interleaved, reporting the ratio as a counter.
void BM_DispatchOverDirectRatio(benchmark::State& state) {
  auto handler = real_bundle_handler();
  std::function<bool(ipc::Invocation&&)> direct = *handler;
  auto reg = make_registry(handler);
  auto responder = std::make_shared<NullResponder>();
  using clock = std::chrono::steady_clock;
  clock::duration t_direct{}, t_dispatch{};
  constexpr int kBatch = 2000;
  auto make = [&] {
    ipc::Invocation inv;
    inv.command = "get_history";
    inv.responder = responder;
    return inv;
  };
  for (auto _ : state) {
    auto a = clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(direct(make()));
    auto b = clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(reg.invoke(make()));
    auto c = clock::now();
    t_direct += b - a;
    t_dispatch += c - b;
  }
  state.counters["ratio"] = static_cast<double>(t_dispatch.count()) / static_cast<double>(t_direct.count());
  state.counters["goal_max"] = 1.5;
}

}  // namespace

BENCHMARK(BM_Direct);
BENCHMARK(BM_Dispatch);
BENCHMARK(BM_DispatchOverDirectRatio);
BENCHMARK_MAIN();
