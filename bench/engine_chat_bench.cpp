// Chat stream throughput: events delivered by Ollama::Chat from a fast engine's stream of 100,000
// short content lines on loopback, against a bare loop that reads the same answer from a socket,
// splits its lines and parses each with the same JSON library. Prints the ratio (goal: >= 0.7).
//
// Run: cmake -DVESK_BENCH=ON ... && build/.../bench/engine_chat_bench

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on coroutine frames

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "common/json.h"
#include "engine/ollama.h"
#include "support/fake_engine.h"

namespace {

using vesk::test::FakeEngine;
constexpr std::size_t kLines = 100000;

// The fast engine, on a thread (and core) of its own: one chunk, one send() per NDJSON line.
struct Engine {
  boost::asio::io_context io;
  std::unique_ptr<FakeEngine> fake;
  std::thread thread;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

  Engine() {
    fake = std::make_unique<FakeEngine>(io.get_executor());
    const std::string line = FakeEngine::ContentLine("tok");
    const std::string done = FakeEngine::DoneLine(10, kLines, 1000000000, 2000000000);
    fake->Handle("POST", "/api/chat", [line, done](const FakeEngine::Request&) {
      FakeEngine::Reply reply;
      reply.content_type = "application/x-ndjson";
      reply.generate = [line, done](std::size_t i) -> std::optional<FakeEngine::Piece> {
        if (i < kLines) return FakeEngine::Piece{line, {}};
        if (i == kLines) return FakeEngine::Piece{done, {}};
        return std::nullopt;
      };
      return reply;
    });
    thread = std::thread([this] { io.run(); });
  }
  ~Engine() {
    boost::asio::post(io, [this] { fake.reset(); });
    work.reset();
    io.stop();
    thread.join();
  }
};

Engine* engine = nullptr;

class CountingSink final : public vesk::engine::EventSink {
 public:
  boost::asio::awaitable<vesk::Result<void>> OnEvent(const vesk::engine::Event& event) override {
    ++events;
    bytes += event.content.size();
    co_return vesk::Result<void>{};
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

void BM_Chat(benchmark::State& state) {
  boost::asio::io_context io;
  auto ollama = vesk::engine::NewOllama(engine->fake->URL());
  for (auto _ : state) {
    CountingSink sink;
    vesk::engine::ChatRequest request{"m", {{"user", "go", {}}}, {}, {}};
    // Driven by io.run() as the node drives it, not through a test runner's per-handler checks.
    std::optional<vesk::Result<void>> result;
    boost::asio::co_spawn(io, ollama->Chat(std::move(request), sink),
                          [&](std::exception_ptr, vesk::Result<void> r) { result = std::move(r); });
    io.restart();
    io.run();
    if (!result || !*result || sink.events != kLines + 1) state.SkipWithError("chat failed");
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kLines + 1)));
}

// The same request over a plain blocking socket; lines split and parsed, nothing else.
void BM_BareLoop(benchmark::State& state) {
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"go"}],"stream":true})";
  const std::string request = "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(engine->fake->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::send(fd, request.data(), request.size(), 0);
    std::size_t events = 0, bytes = 0, have = 0;
    bool done = false;
    while (!done) {
      ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      std::size_t start = 0;
      while (true) {
        auto* nl = static_cast<char*>(std::memchr(buffer.data() + start, '\n', have - start));
        if (nl == nullptr) break;
        std::string_view line(buffer.data() + start, nl - (buffer.data() + start));
        start = nl - buffer.data() + 1;
        if (line.empty() || line.front() != '{') continue;  // chunk sizes and blank lines
        auto value = nlohmann::json::parse(line, nullptr, false);
        ++events;
        if (value.contains("message")) bytes += value["message"]["content"].get_ref<const std::string&>().size();
        if (value.value("done", false)) done = true;
      }
      std::memmove(buffer.data(), buffer.data() + start, have - start);
      have -= start;
    }
    ::close(fd);
    if (events != kLines + 1) state.SkipWithError("bare loop lost lines");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kLines + 1)));
}

// Rates per wall-clock second: what a device sees.
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Chat)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Keeps each benchmark's rate so the ratio can be printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Keyed by the function name, without "/min_time:..." and the like.
      std::string name = run.benchmark_name();
      if (it != run.counters.end()) rates[name.substr(0, name.find('/'))] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Engine fast;
  engine = &fast;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double chat = reporter.rates["BM_Chat"], bare = reporter.rates["BM_BareLoop"];
  if (chat > 0 && bare > 0) {
    std::printf("Chat events/s %.0f, bare loop lines/s %.0f, ratio %.2f (goal >= 0.70)\n", chat, bare, chat / bare);
  }
  engine = nullptr;
  return 0;
}
