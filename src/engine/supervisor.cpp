#include "engine/supervisor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "platform/path.h"
#include "platform/process.h"

namespace vesk::engine {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The started program's end, handed from its watcher task to runManaged. The watcher never blocks:
// it stores the outcome and wakes whoever waits.
struct Exit {
  explicit Exit(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::optional<Result<platform::ExitStatus>> outcome;
  asio::steady_timer wake;
};

// Waits on the watcher's timer until `deadline`: returns early when the program ends or the
// calling scope is cancelled.
asio::awaitable<void> waitUntil(Exit& exit, Clock::time_point deadline) {
  if (exit.outcome) co_return;
  exit.wake.expires_at(deadline);
  co_await exit.wake.async_wait(kAwait);
}

// Waits for the watcher's outcome whatever happens to the calling scope: the program has been
// killed or has ended, so this is short.
asio::awaitable<void> waitForExit(Exit& exit) {
  while (!exit.outcome) {
    exit.wake.expires_at(asio::steady_timer::time_point::max());
    co_await exit.wake.async_wait(kAwait);
  }
}

asio::awaitable<void> watch(std::shared_ptr<platform::Process> process, std::shared_ptr<Exit> exit) {
  auto outcome = co_await process->Wait();
  exit->outcome = std::move(outcome);
  exit->wake.cancel();
}

// Kills the program and waits for the watcher to see it end.
asio::awaitable<void> stopProcess(platform::Process& process, Exit& exit) {
  (void)process.Kill();
  co_await waitForExit(exit);
}

// "" for a clean exit, else ": " and why ("exit status 1", "signal: killed").
std::string exitSuffix(const Result<platform::ExitStatus>& outcome) {
  if (!outcome) return ": " + outcome.error().message();
  if (outcome->Success()) return "";
  return ": " + outcome->Text();
}

bool isFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<std::string> hostPort(std::string_view engine_url) {
  auto url = boost::urls::parse_uri_reference(engine_url);
  if (!url) return Error("parse " + Quote(engine_url) + ": " + url.error().message());
  if (url->has_port()) return Result<std::string>(boost::system::in_place_value, std::string(url->encoded_host_and_port()));
  std::string host = url->host_address();
  if (url->host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  return Result<std::string>(boost::system::in_place_value, host + ":" + std::string(kDefaultEnginePort));
}

std::string findOllamaIn(std::string_view path_value, const std::vector<std::filesystem::path>& candidates) {
  if (auto found = platform::LookPathIn("ollama", path_value)) return platform::PathToUtf8(*found);
  for (const auto& candidate : candidates) {
    if (isFile(candidate)) return platform::PathToUtf8(candidate);
  }
  return {};
}

std::string FindOllama() {
  if (auto found = platform::LookPath("ollama")) return platform::PathToUtf8(*found);
  return findOllamaIn("", platform::EngineInstallCandidates());
}

Supervisor::Supervisor(Ollama& engine, log::Logger log)
    : find(FindOllama),
      sleep([](Duration d) { return SleepFor(d); }),
      now([] { return Clock::now(); }),
      engine_(engine),
      log_(std::move(log)) {}

engine::Status Supervisor::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Supervisor::setStatus(const engine::Status& status) {
  {
    std::lock_guard lock(mu_);
    if (status_ == status) return;
    status_ = status;
  }
  if (status.ok) {
    log_.Info("engine ready", {{"version", status.version}, {"managed", status.managed}});
  } else {
    log_.Warn("engine unavailable", {{"error", status.error}});
  }
}

asio::awaitable<void> Supervisor::Run() {
  // Graceful shut-down reaches this task too, and cancellation arrives as values, never as a throw
  // from a later co_await: a managed engine must still be killed and waited for.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await asio::this_coro::throw_if_cancelled(false);

  Backoff backoff(timing.first_delay, timing.max_delay);
  while (true) {
    auto version = co_await engine_.Version();
    if (version) {
      setStatus({true, *version, false, ""});
      const bool slept = co_await sleep(timing.check_interval);
      if (!slept) co_return;
      backoff.Reset();
      continue;
    }
    const bool cancelled = co_await IsCancelled();
    if (cancelled) co_return;

    Error failure = co_await runManaged();
    const bool cancelled_meanwhile = co_await IsCancelled();
    if (cancelled_meanwhile) co_return;
    setStatus({false, "", false, failure.message()});

    const bool slept = co_await sleep(backoff.Current());
    if (!slept) co_return;
    backoff.Advance();
  }
}

asio::awaitable<Error> Supervisor::runManaged() {
  std::string program = binary.empty() ? find() : binary;
  if (program.empty()) co_return Error("ollama not found: install it from " + std::string(kDownloadURL));
  auto host = hostPort(engine_.BaseURL());
  if (!host) co_return host.error();

  platform::ProcessOptions options;
  options.program = platform::PathFromUtf8(program);
  options.args = {"serve"};
  options.env = {{"OLLAMA_HOST", *host}};
  options.hidden = true;     // no console window on Windows
  options.new_group = true;  // killing the engine also ends what it started
  platform::OutputFile output;
  if (!log_path.empty()) {
    // Without its log the engine still runs; its output is then discarded.
    auto opened = platform::OutputFile::OpenAppend(platform::PathFromUtf8(log_path));
    if (opened) output = std::move(*opened);
  }
  if (output.IsOpen()) options.std_out = options.std_err = platform::Stdio::To(output);

  log_.Info("starting engine", {{"binary", program}, {"host", *host}});
  auto ex = co_await asio::this_coro::executor;
  auto started = platform::Process::Start(ex, options);
  if (!started) co_return started.error();
  output = platform::OutputFile();  // the child has its own handle now
  auto process = std::make_shared<platform::Process>(std::move(*started));
  auto exit = std::make_shared<Exit>(ex);
  // The watcher is not bound to this scope: it ends when the program does, and every way out of
  // here waits for it.
  asio::co_spawn(ex, watch(process, exit), [exit](std::exception_ptr error) {
    if (error && !exit->outcome) {
      exit->outcome.emplace(boost::system::in_place_error, ErrorFromException(error));
      exit->wake.cancel();
    }
  });

  const auto deadline = now() + timing.ready_timeout;
  while (true) {
    co_await waitUntil(*exit, Clock::now() + timing.probe_interval);
    const bool cancelled = co_await IsCancelled();
    if (cancelled) {
      co_await stopProcess(*process, *exit);
      co_return CancelledError();
    }
    if (exit->outcome) co_return Error("engine exited during startup" + exitSuffix(*exit->outcome));
    auto version = co_await engine_.Version();
    if (version) {
      setStatus({true, *version, true, ""});
      break;
    }
    const bool cancelled_in_probe = co_await IsCancelled();
    if (cancelled_in_probe) {
      co_await stopProcess(*process, *exit);
      co_return CancelledError();
    }
    if (now() > deadline) {
      co_await stopProcess(*process, *exit);
      co_return Error("engine did not become ready within 60s");
    }
  }

  // Ready: no more health checks while it runs.
  while (!exit->outcome) {
    co_await waitUntil(*exit, asio::steady_timer::time_point::max());
    const bool cancelled = co_await IsCancelled();
    if (cancelled) {
      co_await stopProcess(*process, *exit);
      co_return CancelledError();
    }
  }
  co_return Error("engine exited" + exitSuffix(*exit->outcome));
}

}  // namespace vesk::engine
