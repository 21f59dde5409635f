// serve: the long-running command that makes this computer a node. It wires the subsystems
// together in a fixed order, serves HTTPS until it is told to stop or the server fails, then stops
// in order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/https_server.h"
#include "api/server.h"
#include "app/app.h"
#include "app/commands.h"
#include "common/async.h"
#include "common/flags.h"
#include "common/log.h"
#include "engine/ollama.h"
#include "engine/supervisor.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"

namespace vesk::app {
namespace {

using boost::asio::ip::tcp;

// The log file is rotated only when it is opened, past this size.
constexpr std::uint64_t kLogRotateSize = 10u << 20;
// How long the orderly stop waits for requests in progress, and the pause after it.
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kStopPause = std::chrono::milliseconds(200);
// Background tasks (the supervisor killing its engine) get this long to end after the run; they
// are normally done within the pause.
constexpr auto kTaskUnwindLimit = std::chrono::seconds(3);

struct ServeOptions {
  std::int64_t port = 0;
  std::string name;
  bool no_bonjour = false;
  bool no_supervise = false;
  bool no_gateway = false;
  bool verbose = false;
  std::string log;
};

ServeOptions parseOptions(std::span<const std::string> args) {
  ServeOptions o;
  FlagSet flags("serve");
  flags.Int("port", &o.port, "LAN port (default from node.json, 7443)");
  flags.String("name", &o.name, "display name (saved to node.json)");
  flags.Bool("no-bonjour", &o.no_bonjour, "don't announce on the LAN");
  flags.Bool("no-supervise", &o.no_supervise, "don't start Ollama; only use an already running one");
  flags.Bool("no-gateway", &o.no_gateway, "LAN only, even if enrolled");
  flags.Bool("v", &o.verbose, "debug logging");
  flags.String("log", &o.log, "append logs to this file instead of stderr");
  flags.ParseOrExit(args);
  return o;
}

// The allow-list as the API sees it.
class StoreAuthorizer final : public api::Authorizer {
 public:
  explicit StoreAuthorizer(store::Store& store) : store_(store) {}
  std::optional<store::Device> Authorize(std::string_view token) override { return store_.Authorize(token); }

 private:
  store::Store& store_;
};

// The engine client as the API sees it.
class OllamaEngine final : public api::Engine {
 public:
  explicit OllamaEngine(std::shared_ptr<engine::Ollama> ollama) : ollama_(std::move(ollama)) {}
  boost::asio::awaitable<Result<void>> Chat(engine::ChatRequest request, engine::EventSink& sink) override {
    return ollama_->Chat(std::move(request), sink);
  }
  boost::asio::awaitable<Result<std::vector<engine::Model>>> Models() override { return ollama_->Models(); }

 private:
  std::shared_ptr<engine::Ollama> ollama_;
};

// The engine status of a node that does not supervise: one version request per call, nothing
// cached, so an engine started later is seen at once.
boost::asio::awaitable<engine::Status> probeStatus(std::shared_ptr<engine::Ollama> ollama) {
  auto version = co_await ollama->Version();
  engine::Status s;
  if (version) {
    s.ok = true;
    s.version = *version;
  } else {
    s.error = version.error().message();
  }
  co_return s;
}

boost::asio::awaitable<engine::Status> supervisedStatus(std::shared_ptr<engine::Supervisor> supervisor) {
  co_return supervisor->Status();
}

// Everything a run holds while it serves. It outlives the run's tasks (serve keeps it until they
// have unwound), so they may borrow it whatever order they end in.
struct Run {
  store::Store& store;
  store::Identity identity;
  log::Logger log;
  api::HttpsServer& server;
  tcp::acceptor& listener;
  platform::StopSignals& signals;
  TaskGroup& tasks;
  // Whichever comes first wakes the run: the server's end (kept in a slot of one, so the serving
  // task never waits for a reader) or a stop request.
  boost::asio::steady_timer wake;
  std::optional<Result<void>> served;
  bool stop = false;
};

// Steps from opening the listener on: the background tasks, "node ready", then serving until the
// server fails (its error) or a stop request arrives (success after the orderly stop).
boost::asio::awaitable<Result<void>> serveUntilStopped(Run& run) {
  auto devices = run.store.Devices();
  const std::size_t count = devices ? devices->size() : 0;
  const auto& id = run.identity;
  run.log.Info("node ready", {{"name", id.Name},
                              {"id", id.NodeID},
                              {"addr", "https://" + localIP() + ":" + std::to_string(id.Port)},
                              {"devices", count},
                              {"gateway", id.Gateway.empty() ? std::string("(not found)") : id.Gateway},
                              {"dir", platform::PathToUtf8(run.store.Dir())}});
  if (count == 0 && id.Gateway.empty()) {
    run.log.Warn("no devices allowed yet: run `vesk-node enroll` or `vesk-node token create <name>`");
  }

  run.tasks.Spawn("serve", [](Run& run) -> boost::asio::awaitable<void> {
    auto result = co_await run.server.Serve(run.listener);
    run.served = std::move(result);
    run.wake.cancel();
  }(run));
  run.tasks.Spawn("signals", [](Run& run) -> boost::asio::awaitable<void> {
    const auto name = co_await run.signals.Wait();
    (void)name;  // either request stops the run the same way
    run.stop = true;
    run.wake.cancel();
  }(run));

  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto [ignored] = co_await run.wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ignored;

  if (!run.stop && run.served) co_return std::move(*run.served);
  // The stop request reaches every background task first, as one cancellation of the run.
  run.tasks.Cancel(boost::asio::cancellation_type::total);
  run.log.Info("shutting down");
  const bool drained = co_await run.server.Shutdown(kShutdownLimit);
  (void)drained;
  const bool paused = co_await SleepFor(kStopPause);
  (void)paused;
  co_return Result<void>{};
}

}  // namespace

Result<platform::UniqueFile> openLog(const std::filesystem::path& path) {
  if (auto info = platform::Stat(path); info && info->size > kLogRotateSize) {
    std::filesystem::path older = path;
    older += ".1";
    // A failed rotation only means the file grows on; the log is still worth opening.
    (void)platform::Rename(path, older);
  }
  return platform::OpenAppend(path, 0644);
}

std::string localIP() {
  // Connecting a UDP socket sends nothing: the system only picks the route, and with it the local
  // address that traffic to this (documentation-only) address would leave from.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
  if (ec) return "localhost";
  const auto local = socket.local_endpoint(ec);
  if (ec) return "localhost";
  return local.address().to_string();
}

Result<void> serveCmd(store::Store& store, std::span<const std::string> args) {
  const ServeOptions options = parseOptions(args);

  platform::UniqueFile log_file;
  if (!options.log.empty()) {
    auto opened = openLog(platform::PathFromUtf8(options.log));
    if (!opened) return opened.error();
    log_file = std::move(*opened);
  }
  const log::Logger logger(log::StreamSink(log_file ? log_file.get() : stderr),
                           options.verbose ? log::Level::kDebug : log::Level::kInfo);

  auto identity = store.Identity();
  if (!identity) return identity.error();
  if (!options.name.empty() || options.port != 0) {
    if (!options.name.empty()) identity->Name = options.name;
    if (options.port != 0) identity->Port = options.port;
    if (auto saved = store.SaveIdentity(*identity); !saved) return saved.error();
  }

  auto pair = store.TLSCertificate(identity->Name);
  if (!pair) return pair.error().Wrap("tls");

  boost::asio::io_context io(1);
  auto ex = io.get_executor();
  platform::StopSignals signals(ex);

  auto ollama = engine::NewOllama(identity->EngineURL);
  auto supervisor = std::make_shared<engine::Supervisor>(*ollama, logger.With("component", "engine"));
  supervisor->log_path = platform::PathToUtf8(store.Path("engine.log"));

  TaskGroup tasks(ex, logger);
  api::Server config;
  if (options.no_supervise) {
    config.EngineStatus = [ollama] { return probeStatus(ollama); };
  } else {
    config.EngineStatus = [supervisor] { return supervisedStatus(supervisor); };
    tasks.Spawn("supervisor", supervisor->Run());
  }
  config.NodeID = identity->NodeID;
  config.Name = identity->Name;
  config.Version = Version();
  config.Fingerprint = store::Fingerprint(*pair);
  config.Engine = std::make_shared<OllamaEngine>(ollama);
  config.EngineName = "ollama";
  config.Auth = std::make_shared<StoreAuthorizer>(store);
  config.Log = logger.With("component", "api");

  auto tls = api::MakeServerTLS(pair->CertificatePEM(), pair->KeyPEM());
  if (!tls) return tls.error().Wrap("tls");
  api::HttpsServer server(ex, config.Handler(), *tls);

  // Any port the system refuses is reported by the listener, as an out-of-range one is here.
  Result<tcp::acceptor> listener = Error("listen tcp: address " + std::to_string(identity->Port) + ": invalid port");
  if (identity->Port >= 0 && identity->Port <= 65535) {
    listener = api::ListenTCP(ex, static_cast<std::uint16_t>(identity->Port));
  }

  std::optional<Result<void>> outcome;
  std::optional<Run> run;
  if (!listener) {
    outcome = listener.error();
  } else {
    run.emplace(store, *identity, logger, server, *listener, signals, tasks,
                boost::asio::steady_timer(ex, boost::asio::steady_timer::time_point::max()));
    boost::asio::co_spawn(ex, serveUntilStopped(*run), [&](std::exception_ptr error, Result<void> result) {
      outcome = error ? Result<void>(ErrorFromException(error)) : std::move(result);
    });
    while (!outcome && io.run_one() > 0) {
    }
  }

  // Whatever ended the run, its remaining tasks and connections end now; they get a bounded time
  // to unwind (the supervisor kills a managed engine on the way out).
  server.Close();
  tasks.Cancel(boost::asio::cancellation_type::terminal);
  bool unwound = false;
  boost::asio::co_spawn(ex, tasks.WaitFor(kTaskUnwindLimit), [&](std::exception_ptr, bool) { unwound = true; });
  while (!unwound && io.run_one() > 0) {
  }
  io.run_for(std::chrono::milliseconds(100));
  if (!outcome) return Error("serve: the event loop ended unexpectedly");
  return std::move(*outcome);
}

}  // namespace vesk::app
