#pragma once

// A scriptable stand-in for the engine's HTTP API on loopback, for tests and benchmarks. It runs on
// the caller's io_context (drive it with RunCo or io.run), answers every request from a handler per
// method and path, and records each request it received.
//
//   FakeEngine engine(io.get_executor());              // 127.0.0.1, a free port
//   engine.SetModels(R"([{"name":"llama3:8b","size":1,"digest":"d1"}])"_json);
//   engine.Handle("POST", "/api/chat", [](auto&) { return FakeEngine::NDJSON({FakeEngine::ContentLine("hi"),
//                                                                          FakeEngine::DoneLine(3, 1)}); });
//   auto ollama = engine::NewOllama(engine.URL());
//
// Defaults: GET /api/version answers {"version":"0.9.0-fake"}; GET /api/tags the models set with
// SetModels (none at first); POST /api/show the capabilities set with SetCapabilities, else 404
// {"error":"model 'NAME' not found"}; POST /api/chat two content lines and a done line; anything else
// 404 with the text "404 page not found".

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

class FakeEngine {
 public:
  using Duration = std::chrono::steady_clock::duration;

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The value of a header (case-insensitive name), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
  };

  // One chunk of a streamed answer, written with one write after waiting `delay`.
  struct Piece {
    std::string data;
    Duration delay{};
  };

  // How an answer ends.
  enum class End {
    kComplete,  // the body is finished properly; the connection stays open for the next request
    kClose,     // the connection is closed where the body stops (a chunked body without its last chunk)
    kReset,     // the connection is reset (RST) where the body stops
    kHang,      // nothing more is sent and the connection stays open until the engine stops
  };

  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    Duration delay{};  // before anything is sent
    // A fixed body, sent with Content-Length (unless `chunked`).
    std::string body;
    bool chunked = false;
    // A streamed body, sent chunked, one chunk per piece. `generate` (when set) is asked for piece i
    // until it gives nullopt; it replaces `pieces`.
    std::vector<Piece> pieces;
    std::function<std::optional<Piece>(std::size_t)> generate;
    End end = End::kComplete;
    // Sends `body` as the raw bytes of the whole answer (no status line or headers), then closes.
    bool raw = false;
  };

  using Handler = std::function<Reply(const Request&)>;

  // Listens on `host`:`port` (loopback, a free port by default) at once.
  explicit FakeEngine(const boost::asio::any_io_executor& ex, const std::string& host = "127.0.0.1",
                      std::uint16_t port = 0);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:PORT"

  // Replaces the handler of one method and path (the path without the query).
  void Handle(const std::string& method, const std::string& path, Handler handler);

  void SetVersion(std::string version, Duration delay = {});
  void SetModels(nlohmann::ordered_json models);  // the `models` array of /api/tags
  void SetCapabilities(const std::string& model, std::vector<std::string> capabilities, Duration delay = {});

  // Every request received so far, in order of arrival.
  std::vector<Request> Requests() const;
  std::size_t RequestCount(const std::string& path) const;
  std::size_t ConnectionsAccepted() const;
  std::size_t OpenConnections() const;

  // Stops listening and ends every connection (also those that hang). Called by the destructor.
  void Stop();

  // Lines of a chat stream, as the engine writes them (with their line feed).
  static std::string ContentLine(const std::string& content, const std::string& thinking = "");
  static std::string DoneLine(std::int64_t prompt_eval_count, std::int64_t eval_count,
                              std::int64_t eval_duration = 0, std::int64_t total_duration = 0,
                              const std::string& content = "");
  static std::string ErrorLine(const std::string& message);
  // A chunked NDJSON answer with one chunk per line.
  static Reply NDJSON(std::vector<std::string> lines, Duration delay_each = {});
  // A JSON answer with the given status.
  static Reply JSON(int status, const std::string& body);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vesk::test
