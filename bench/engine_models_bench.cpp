// Model listing: 20 models whose capabilities must be looked up, each lookup delayed 200 ms by the
// fake engine. A cold listing should take about two requests' time (the listing, then all lookups at
// once): the ratio to 400 ms is printed (goal: <= 1). A warm listing must make exactly one request.
//
// Run: cmake -DVESK_BENCH=ON ... && build/.../bench/engine_models_bench

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on coroutine frames

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>

#include "engine/ollama.h"
#include "support/fake_engine.h"
#include "support/run_co.h"

namespace {

using nlohmann::ordered_json;
using vesk::test::FakeEngine;
using namespace std::chrono_literals;

constexpr int kModels = 20;
constexpr auto kLookupDelay = 200ms;

double cold_seconds = 0;
std::size_t warm_requests = 0;

void setUp(FakeEngine& engine) {
  ordered_json models = ordered_json::array();
  for (int i = 0; i < kModels; ++i) {
    std::string name = "model-" + std::to_string(i) + ":7b";
    models.push_back({{"name", name}, {"size", 1000 + i}, {"digest", "sha256:" + std::to_string(i)}});
    engine.SetCapabilities(name, {"completion"}, kLookupDelay);
  }
  engine.SetModels(models);
}

void BM_ColdListing(benchmark::State& state) {
  boost::asio::io_context io;
  FakeEngine engine(io.get_executor());
  setUp(engine);
  double total = 0;
  for (auto _ : state) {
    auto ollama = vesk::engine::NewOllama(engine.URL());  // a new client: an empty cache
    auto started = std::chrono::steady_clock::now();
    auto models = vesk::test::RunCo(io, ollama->Models());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!models || models->size() != kModels || (*models)[0].capabilities.empty()) state.SkipWithError("listing failed");
  }
  cold_seconds = total / static_cast<double>(state.iterations());
}

void BM_WarmListing(benchmark::State& state) {
  boost::asio::io_context io;
  FakeEngine engine(io.get_executor());
  setUp(engine);
  auto ollama = vesk::engine::NewOllama(engine.URL());
  if (!vesk::test::RunCo(io, ollama->Models())) state.SkipWithError("first listing failed");
  std::size_t before = engine.Requests().size();
  for (auto _ : state) {
    auto models = vesk::test::RunCo(io, ollama->Models());
    if (!models) state.SkipWithError("listing failed");
  }
  warm_requests = (engine.Requests().size() - before) / static_cast<std::size_t>(state.iterations());
}

BENCHMARK(BM_ColdListing)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WarmListing)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("cold listing of %d models (lookups delayed %lld ms each): %.0f ms, ratio to 400 ms %.2f (goal <= 1)\n",
              kModels, static_cast<long long>(kLookupDelay.count()), cold_seconds * 1000, cold_seconds / 0.4);
  std::printf("warm listing: %zu engine request(s) per listing (goal 1)\n", warm_requests);
  return 0;
}
