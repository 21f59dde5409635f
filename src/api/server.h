#pragma once

// The node's HTTP API: routes, request log, device authentication, the status endpoints and the
// streamed chat. A Server record is filled in once by serve; Handler() turns a copy of it into the
// request handler that the HTTPS server runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "common/error.h"
#include "common/log.h"
#include "engine/records.h"
#include "store/store.h"

namespace vesk::api {

// The token check. Never fails: an unknown or empty token is simply not found. Called from request
// tasks concurrently.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual std::optional<store::Device> Authorize(std::string_view token) = 0;
};

// The engine as the API uses it. Both operations are bound to the calling task: cancelling it
// aborts the engine request.
class Engine {
 public:
  virtual ~Engine() = default;
  // One streamed chat turn: sink.OnEvent for each event in order, the last carrying Done. A sink
  // error ends the chat with that error. Errors: an EngineError (kind kEngine) or any other.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> Chat(engine::ChatRequest request,
                                                                  engine::EventSink& sink) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<engine::Model>>> Models() = 0;
};

// Largest chat request body.
inline constexpr std::size_t kChatBodyLimit = 64u << 20;
// Keep-alive interval of event streams when PingInterval is not set.
inline constexpr std::chrono::seconds kDefaultPingInterval{15};

class Router;

// The API's configuration. Never changed once a handler was built from it: Handler() copies it.
struct Server {
  std::string NodeID;
  std::string Name;
  std::string Version;
  std::string Fingerprint;
  std::shared_ptr<api::Engine> Engine;
  std::string EngineName;
  // Asked once per status request; may await (the engine probe of an unsupervised node). Empty:
  // the engine counts as available.
  std::function<boost::asio::awaitable<engine::Status>()> EngineStatus;
  std::shared_ptr<Authorizer> Auth;
  log::Logger Log;
  std::chrono::nanoseconds PingInterval{0};  // zero or negative: 15 s

  // A function that adds routes in front of the standard ones (the gateway's allow-list push).
  using Registration = std::function<void(Router&, const std::shared_ptr<const Server>&)>;

  // The LAN handler: devices identified by bearer token.
  [[nodiscard]] api::Handler Handler() const;

  // Builds the router (extra routes first, then the standard table) wrapped in the request log.
  // `self` is the copy the handler keeps.
  static api::Handler routes(const std::shared_ptr<const Server>& self, const Registration& extra);

  // Endpoints.
  boost::asio::awaitable<void> health(ResponseWriter& w, Request& r) const;
  boost::asio::awaitable<void> info(ResponseWriter& w, Request& r) const;
  boost::asio::awaitable<void> models(ResponseWriter& w, Request& r) const;
  boost::asio::awaitable<void> chat(ResponseWriter& w, Request& r) const;

  // The calling device: identify when set, else bearerDevice.
  std::optional<store::Device> device(const Request& r) const;
  std::optional<store::Device> bearerDevice(const Request& r) const;
  boost::asio::awaitable<engine::Status> status() const;
  // The "engine" object of health and info for one status reading, as JSON text.
  std::string engineInfo(const engine::Status& s) const;
  std::chrono::nanoseconds pingInterval() const;

  // Middleware.
  api::Handler logged(api::Handler next) const;
  api::Handler authed(api::Handler endpoint) const;

  // How the handler identifies the calling device; set by Handler (bearer) and the gateway's.
  std::function<std::optional<store::Device>(const Server&, const Request&)> identify;
};

// The request log's view of a response: the first status written and the accepted device's name.
class recorder final : public ResponseWriter {
 public:
  explicit recorder(ResponseWriter& w) : w_(w) {}

  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
    w_.WriteHeader(code);
  }
  [[nodiscard]] boost::asio::awaitable<Result<void>> Write(std::string_view data) override {
    if (status == 0) status = 200;
    return w_.Write(data);
  }
  [[nodiscard]] boost::asio::awaitable<Result<void>> Flush() override { return w_.Flush(); }
  ResponseWriter* Unwrap() override { return &w_; }

  int status = 0;      // 0 while nothing was written
  std::string device;  // set by the authentication middleware

 private:
  ResponseWriter& w_;
};

// Method-and-exact-path routing with a catch-all: GET routes also answer HEAD; paths that are not
// in clean form are redirected (307) to the clean form with the query kept.
class Router {
 public:
  void Handle(std::string method, std::string path, api::Handler handler);
  void Fallback(api::Handler handler) { fallback_ = std::move(handler); }
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    api::Handler handler;
  };
  std::vector<Route> routes_;
  api::Handler fallback_;
};

// One JSON response: Content-Type "application/json", the status, the compact encoding and a
// line feed. nlohmann::json objects have their keys in byte order (the API's own objects);
// ordered_json keeps the records' order. Write errors are ignored.
boost::asio::awaitable<void> writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
boost::asio::awaitable<void> writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// writeJSON of {"error": message}.
boost::asio::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view message);

// The chat request's validation message, empty when the request is acceptable.
std::string validate(const engine::ChatRequest& request);

// The event stream of one chat response. Every write (events, pings, the one-time header) is
// serialised under an asynchronous one-slot lock, so the handler's events and the keep-alive's
// pings never interleave inside a frame.
class sse {
 public:
  explicit sse(ResponseWriter& w);
  ~sse();
  sse(const sse&) = delete;
  sse& operator=(const sse&) = delete;

  // Writes one frame and flushes it; comment frames (":...") are dropped after stop().
  [[nodiscard]] boost::asio::awaitable<Result<void>> write(std::string_view frame);
  // Writes "event: NAME\ndata: JSON\n\n".
  [[nodiscard]] boost::asio::awaitable<Result<void>> send(std::string_view event, const nlohmann::json& data);
  [[nodiscard]] boost::asio::awaitable<Result<void>> send(std::string_view event,
                                                          const nlohmann::ordered_json& data);
  // Whether the status line and headers have been written.
  boost::asio::awaitable<bool> started();
  // The keep-alive: a ": ping" frame every interval, the first one interval after the start,
  // until the calling task is cancelled. A ping in progress when it is cancelled finishes first.
  boost::asio::awaitable<void> keepAlive(std::chrono::nanoseconds interval);
  // Stops pings for good; waits for a frame being written.
  boost::asio::awaitable<void> stop();

 private:
  struct Lock;
  void begin();
  [[nodiscard]] boost::asio::awaitable<Result<void>> writeLocked(std::string_view frame);

  ResponseWriter& w_;
  std::unique_ptr<Lock> mu_;
  bool begun_ = false;    // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// An event stream on w that has begun nothing and stopped nothing yet.
inline std::unique_ptr<sse> newSSE(ResponseWriter& w) { return std::make_unique<sse>(w); }

}  // namespace vesk::api
