// Cost of the token check that runs on every request, against the cost of the system call it
// cannot avoid, and of rebuilding the allow-list index after a change, against parsing the file
// alone. Prints both ratios at the end, measured side by side in this run.
//
// Goals: Authorize of a listed token, acl.json unchanged, at most 2x one stat() of that file;
// rebuilding the index of 10,000 devices at most 3x the JSON library's parse of the file.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "store/store.h"

namespace {

using vesk::store::Device;
using vesk::store::Store;

constexpr int kDevices = 10'000;

// One state folder with 10,000 devices for the whole run; the listed token is the last one.
struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("vesk-store-bench-" + std::to_string(std::random_device{}()));
    store = std::move(Store::Open(dir).value());
    std::vector<Device> devices;
    devices.reserve(kDevices);
    const auto now = vesk::NowUTC();
    for (int i = 0; i < kDevices; ++i) {
      token = "vesk_bench_token_" + std::to_string(i) + std::string(30, 'x');
      devices.push_back({"d_" + std::to_string(10'000'000 + i), "device " + std::to_string(i),
                         vesk::store::HashToken(token), now});
    }
    if (!store->SetDevices(devices)) std::abort();
    acl = dir / "acl.json";
    text = vesk::platform::ReadFile(acl).value();
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path acl;
  std::unique_ptr<Store> store;
  std::string token;
  std::string text;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Stat(benchmark::State& state) {
  const char* path = fixture().acl.c_str();
  struct stat st;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::stat(path, &st));
  }
}
BENCHMARK(BM_Stat);

void BM_AuthorizeUnchanged(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.store->Authorize(f.token)) state.SkipWithError("token not found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.store->Authorize(f.token));
  }
}
BENCHMARK(BM_AuthorizeUnchanged);

void BM_ParseOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(f.text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_AuthorizeAfterChange(benchmark::State& state) {
  Fixture& f = fixture();
  auto stamp = std::filesystem::last_write_time(f.acl);
  for (auto _ : state) {
    state.PauseTiming();
    stamp += std::chrono::seconds(1);  // a new modification time: the next check rebuilds
    std::filesystem::last_write_time(f.acl, stamp);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->Authorize(f.token));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_AuthorizeAfterChange)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns[run.benchmark_name()] = run.GetAdjustedRealTime() * toNanos(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;

 private:
  static double toNanos(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, double goal) {
    if (!reporter.ns.count(a) || !reporter.ns.count(b)) return;
    const double r = reporter.ns[a] / reporter.ns[b];
    std::printf("ratio %s / %s = %.2f (goal <= %.0f): %s\n", a, b, r, goal, r <= goal ? "ok" : "MISSED");
  };
  ratio("BM_AuthorizeUnchanged", "BM_Stat", 2);
  ratio("BM_AuthorizeAfterChange", "BM_ParseOnly", 3);
  benchmark::Shutdown();
  return 0;
}
