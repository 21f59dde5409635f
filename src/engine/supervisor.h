#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/error.h"
#include "common/log.h"
#include "engine/ollama.h"
#include "engine/records.h"

namespace vesk::engine {

// Where "ollama not found" sends the user.
inline constexpr std::string_view kDownloadURL = "https://ollama.com/download";

// The engine's port when its URL names none.
inline constexpr std::string_view kDefaultEnginePort = "11434";

// Restart delays of the supervisor: `first`, doubled after each further failed attempt, at most
// `max`; back to `first` only after a successful check.
class Backoff {
 public:
  explicit Backoff(Duration first = std::chrono::seconds(1), Duration max = std::chrono::seconds(60))
      : first_(first), max_(max), current_(first) {}

  Duration Current() const { return current_; }
  void Advance() { current_ = std::min(current_ * 2, max_); }
  void Reset() { current_ = first_; }

 private:
  Duration first_, max_, current_;
};

// The supervisor's fixed values; tests shorten them.
struct SupervisorTiming {
  Duration check_interval = std::chrono::seconds(10);     // between checks of an answering engine
  Duration probe_interval = std::chrono::milliseconds(500);  // readiness probes of a started engine
  Duration ready_timeout = std::chrono::seconds(60);       // a started engine's time to answer
  Duration first_delay = std::chrono::seconds(1);          // restart delays
  Duration max_delay = std::chrono::seconds(60);
};

// Keeps an engine available at the client's URL and publishes what it sees. When an engine answers
// there (whoever runs it) it is only watched; otherwise the `ollama` program is found, started
// hidden with "serve" and OLLAMA_HOST set to the URL's host and port, waited for, and started again
// with growing delays whenever it ends.
class Supervisor {
 public:
  // The client must outlive the supervisor.
  Supervisor(Ollama& engine, log::Logger log);

  // Path of the engine program; when empty, `find` is asked at each start.
  std::string binary;
  // File that receives the started engine's output (appended, created 0600); empty: discarded.
  std::string log_path;
  SupervisorTiming timing;
  // Finds the engine program (FindOllama); tests replace it.
  std::function<std::string()> find;
  // Waits between checks and before restarts; false means "stop". Defaults to SleepFor; tests
  // replace it to see the delays without waiting them out.
  std::function<asio::awaitable<bool>(Duration)> sleep;
  // The clock of the readiness deadline; tests move it on.
  std::function<Clock::time_point()> now;

  // Runs until the calling scope is cancelled (total or terminal), then returns; a managed engine is
  // killed and waited for first, and the status is left as it was. Spawn it as a task of its own:
  // it opts its task in to total cancellation and out of throwing on cancellation.
  asio::awaitable<void> Run();

  // A copy of the current status; safe from any task at any time.
  engine::Status Status() const;

 private:
  // One attempt at finding, starting and watching a managed engine; returns only when that engine
  // is gone or the scope is cancelled, always with an error.
  asio::awaitable<Error> runManaged();
  // Publishes a status and logs it when it differs from the previous one.
  void setStatus(const engine::Status& status);

  Ollama& engine_;
  log::Logger log_;
  mutable std::mutex mu_;
  engine::Status status_;  // Guarded by mu_
};

// The host and port the engine at `engine_url` listens on: as written when the URL names a port,
// else its host with port 11434 (an IPv6 host in brackets). Errors: the URL parser's.
[[nodiscard]] Result<std::string> hostPort(std::string_view engine_url);

// Where the engine program is: the PATH (never through the current directory), then the platform's
// install locations. Empty when not found.
std::string FindOllama();

// FindOllama over a given PATH value and candidate list.
std::string findOllamaIn(std::string_view path_value, const std::vector<std::filesystem::path>& candidates);

}  // namespace vesk::engine
