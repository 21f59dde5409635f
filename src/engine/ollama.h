#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/records.h"

namespace vesk::engine {

class HttpClient;

// Maximum length of one line of the engine's chat stream.
inline constexpr std::size_t kMaxStreamLine = 8 * 1024 * 1024;
// How much of an unsuccessful answer's body becomes the error message.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

// The client of the engine's HTTP API. One object serves every task of a run at once; connections
// to the engine are kept alive and reused (a small pool per client).
//
// Every operation runs on the calling coroutine's executor (one io_context per run; destroy the
// client before that io_context) and is bound to the calling scope: cancelling it aborts the engine
// request at once with "context canceled". Transport errors read like
//   Get "http://127.0.0.1:11434/api/version": dial tcp 127.0.0.1:11434: connect: connection refused
// An unsuccessful engine answer is an EngineError (kind kEngine, engineStatus() its HTTP status).
// Nothing throws.
class Ollama {
 public:
  // `base_url` with every trailing "/" removed. An unusable URL (not http://, no host) is reported by
  // each request.
  explicit Ollama(std::string_view base_url);
  ~Ollama();
  Ollama(const Ollama&) = delete;
  Ollama& operator=(const Ollama&) = delete;

  const std::string& BaseURL() const { return base_url_; }

  // The engine's version text. Gives up after 2 s with "context deadline exceeded".
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> Version();

  // The engine's models with their capabilities, sorted by lower-cased name. Models without a
  // capability list get one from a cached "/api/show" lookup per name and digest, all looked up at
  // once; a failed lookup leaves the list empty and is asked again next time. No time limit of its
  // own.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<Model>>> Models();

  // One streamed chat turn: sink.OnEvent for each Event in stream order, the last one carrying Done.
  // Success only when the engine finished and the sink accepted the Done event. The sink is never
  // called after Chat returns, and an error from it ends the chat at once with that error.
  // Errors: EngineError (HTTP status, or 0 for an error inside the stream), "decode engine stream: …",
  // "engine stream ended without completion", a line longer than 8 MiB, transport errors.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Chat(ChatRequest request, EventSink& sink);

  // The same with a callback that may await (for example an event-stream write).
  using Callback = std::function<boost::asio::awaitable<Result<void>>(const Event&)>;
  [[nodiscard]] boost::asio::awaitable<Result<void>> Chat(ChatRequest request, Callback callback);

 private:
  boost::asio::awaitable<std::vector<std::string>> capabilities(std::string name, std::string digest);
  boost::asio::awaitable<Result<nlohmann::ordered_json>> getJSON(std::string path);
  boost::asio::awaitable<Result<nlohmann::ordered_json>> postJSON(std::string path, nlohmann::ordered_json body);
  boost::asio::awaitable<Result<void>> chat(ChatRequest request, EventSink& sink);

  std::string base_url_;
  std::unique_ptr<HttpClient> http_;
  std::mutex mu_;
  // Keyed by model name + "@" + digest; entries are never removed. Guarded by mu_.
  std::optional<std::map<std::string, std::vector<std::string>>> caps_;
};

// Makes a client for the engine at `base_url` (trailing slashes removed).
std::shared_ptr<Ollama> NewOllama(std::string_view base_url);

}  // namespace vesk::engine
