/*
 * Builds the node's HTTP API as a chain of handlers: request logging wraps a router, the router
 * redirects paths that are not in clean form and otherwise matches path and method exactly, and
 * the protected endpoints sit behind a bearer-token check. Health, info and error bodies are
 * written as JSON text by hand with their keys in byte order, while model lists go through ordered
 * JSON values. Handler() copies the server into a shared pointer that every endpoint captures, so
 * the returned handler does not depend on the original object.
 */
#include "api/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "api/server_internal.h"
#include "common/async.h"
#include "common/json.h"

namespace vesk::api {

using namespace std::string_view_literals;

namespace {

// Body of every 401 answer given by authed().
constexpr std::string_view kUnauthorized = "missing or invalid device token";

// The length of the Unicode white space character that `text` begins (or ends, with `back`)
// with; 0 when it does not.
std::size_t spaceAt(std::string_view text, bool back) {
  if (text.empty()) return 0;
  const unsigned char last = static_cast<unsigned char>(back ? text.back() : text.front());
  // Covers space and the ASCII controls tab, line feed, vertical tab, form feed and carriage
  // return.
  if (last == ' ' || (last >= '\t' && last <= '\r')) return 1;
  // Bytes from 0x80 upwards belong to multi-byte UTF-8 sequences, so only these reach the table
  // below.
  if (last < 0x80) return 0;  // other ASCII, the common case
  // Multi-byte spaces: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string_view sp : kSpaces) {
    // Returns the byte length of the matching sequence, so the caller always removes whole
    // characters, never part of one.
    if (back ? text.ends_with(sp) : text.starts_with(sp)) return sp.size();
  }
  return 0;
}

// The status and error bodies are written as text: they answer the most frequent requests, and a
// tree of JSON values cost dozens of allocations per request. Members are added in byte order of
// their keys, the order of every object of the API's own.
class objectText {
 public:
  // The opening brace makes the size 1, which name() reads as "no member yet".
  objectText() {
    out_.reserve(192);
    out_.push_back('{');
  }
  objectText& text(std::string_view key, std::string_view value) {
    name(key);
    json::AppendString(out_, value);
    return *this;
  }
  objectText& boolean(std::string_view key, bool value) {
    name(key);
    out_.append(value ? "true" : "false");
    return *this;
  }
  objectText& raw(std::string_view key, std::string_view encoded) {
    name(key);
    out_.append(encoded);
    return *this;
  }
  // Moves the text out, so each builder yields one body and is then spent.
  std::string done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  // Keys are the API's own ASCII names and need no escaping.
  void name(std::string_view key) {
    // Example: after "{" the first key gets no comma, giving {"error":"x"; the next member is then
    // preceded by ",".
    if (out_.size() > 1) out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":"sv);
  }
  std::string out_;
};

// errorBody("not found") yields {"error":"not found"}.
std::string errorBody(std::string_view message) { return objectText().text("error", message).done(); }

std::string shortHealth(const Server& s) {
  // The reply for callers without a valid device: only "ok" and "version".
  return objectText().boolean("ok", true).text("version", s.Version).done();
}

std::string fullHealth(const Server& s, const engine::Status& st) {
  // "engine" is inserted raw because engineInfo already returns encoded JSON; "name" sorts before
  // "nodeId" because 'a' precedes 'o'.
  return objectText()
      .raw("engine", s.engineInfo(st))
      .text("name", s.Name)
      .text("nodeId", s.NodeID)
      .boolean("ok", true)
      .text("version", s.Version)
      .done();
}

std::string infoBody(const Server& s, const engine::Status& st) {
  return objectText()
      .raw("engine", s.engineInfo(st))
      .text("name", s.Name)
      .text("nodeId", s.NodeID)
      .text("tlsFingerprint", s.Fingerprint)
      .raw("tools", "[]")
      .text("version", s.Version)
      .done();
}

nlohmann::ordered_json modelsBody(const std::vector<engine::Model>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Ordered JSON keeps each model's members in the order ToJSON inserts them.
  for (const auto& m : models) list.push_back(engine::ToJSON(m));
  return nlohmann::ordered_json{{"models", std::move(list)}};
}

void logRequest(const log::Logger& log, log::Level level, const Request& r, const recorder& rec,
                std::chrono::steady_clock::time_point start) {
  // Time from the start of handling to now, truncated to whole milliseconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.Log(level, "request",
          {{"method", r.method},
           {"path", r.path},
           {"status", rec.status},
           {"device", rec.device},
           {"remote", r.remote},
           {"ms", static_cast<std::int64_t>(ms.count())}});
}

}  // namespace

namespace detail {

std::string_view TrimSpace(std::string_view text) {
  while (const std::size_t n = spaceAt(text, false)) text.remove_prefix(n);
  while (const std::size_t n = spaceAt(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace detail

// ---- JSON responses

namespace {

asio::awaitable<void> writeEncoded(ResponseWriter& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Every JSON body ends with a line feed; the body is taken by value so it can be appended to in
  // place.
  body.push_back('\n');
  // The write result is not inspected; the handler ends the same way either way.
  Result<void> written = co_await w.Write(body);
  (void)written;
}

}  // namespace

asio::awaitable<void> writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  return writeEncoded(w, status, json::Encode(value));
}

asio::awaitable<void> writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  return writeEncoded(w, status, json::Encode(value));
}

asio::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view message) {
  return writeEncoded(w, status, errorBody(message));
}

// ---- Router

void Router::Handle(std::string method, std::string path, api::Handler handler) {
  // Routes are kept in registration order, and Serve takes the first one whose path and method
  // match.
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string clean = CleanPath(r.path);
  // A path that cleaning would change gets a 307 to the escaped clean path with the query kept;
  // 307 keeps the method and body.
  if (clean != r.path) {
    std::string location = EscapePath(clean);
    if (!r.raw_query.empty()) location.append("?"sv).append(r.raw_query);
    w.Header().Set("Location", location);
    w.WriteHeader(307);
    co_return;
  }
  for (const Route& route : routes_) {
    if (route.path != r.path) continue;
    // A route with the right path but another method does not end the scan; HEAD is served by a
    // GET route.
    if (route.method == r.method || (route.method == "GET" && r.method == "HEAD")) {
      co_await route.handler(w, r);
      co_return;
    }
  }
  // With no route and no fallback, nothing is written by the router.
  if (fallback_) co_await fallback_(w, r);
}

// ---- Server

api::Handler Server::Handler() const {
  // Only the copy gets the identify hook; the original keeps its own.
  auto copy = std::make_shared<Server>(*this);
  copy->identify = [](const Server& s, const Request& r) { return s.bearerDevice(r); };
  return routes(copy, nullptr);
}

api::Handler Server::routes(const std::shared_ptr<const Server>& self, const Registration& extra) {
  auto router = std::make_shared<Router>();
  // Extra routes are registered before the standard ones, so for the same path and method they
  // win.
  if (extra) extra(*router, self);
  // Turns a member function into a Handler that holds `self`, keeping the shared server alive as
  // long as the handler.
  auto endpoint = [self](asio::awaitable<void> (Server::*fn)(ResponseWriter&, Request&)
                             const) -> api::Handler {
    return [self, fn](ResponseWriter& w, Request& r) { return ((*self).*fn)(w, r); };
  };
  router->Handle("GET", "/v1/health", endpoint(&Server::health));
  // authed is called on the shared copy, so the `this` it captures lives as long as the router.
  router->Handle("GET", "/v1/info", self->authed(endpoint(&Server::info)));
  router->Handle("GET", "/v1/models", self->authed(endpoint(&Server::models)));
  router->Handle("POST", "/v1/chat", self->authed(endpoint(&Server::chat)));
  router->Fallback([](ResponseWriter& w, Request&) { return writeError(w, 404, "not found"); });
  // Logging wraps the router itself, so redirects and 404s are logged too.
  return self->logged([router](ResponseWriter& w, Request& r) { return router->Serve(w, r); });
}

api::Handler Server::logged(api::Handler next) const {
  return [log = Log, next = std::move(next)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    recorder rec(w);
    co_await next(rec, r);
    // A successful health check is logged at debug level; every other request, a failed health
    // check included, at info.
    const auto level = r.path == "/v1/health" && rec.status == 200 ? log::Level::kDebug : log::Level::kInfo;
    if (log.Enabled(level)) logRequest(log, level, r, rec, start);
  };
}

api::Handler Server::authed(api::Handler endpoint) const {
  return [this, endpoint = std::move(endpoint)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto dev = device(r);
    if (!dev) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"vesk-node\"");
      co_await writeError(w, 401, kUnauthorized);
      co_return;
    }
    // The device name is recorded only when `w` is the recorder that logged() installed.
    if (auto* rec = dynamic_cast<recorder*>(&w)) rec->device = dev->Name;
    co_await endpoint(w, r);
  };
}

std::optional<store::Device> Server::device(const Request& r) const {
  // An identify hook, when set, replaces the bearer lookup entirely.
  if (identify) return identify(*this, r);
  return bearerDevice(r);
}

std::optional<store::Device> Server::bearerDevice(const Request& r) const {
  const std::string* value = r.header.Find("Authorization");
  // The Authorization value must be longer than six bytes before the prefix check below is
  // reached.
  if (value == nullptr || value->size() <= 6) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  // The prefix match is case-sensitive: "bearer abc" is refused. "Bearer  abc " gives the token
  // "abc" after trimming.
  if (std::string_view(*value).substr(0, kScheme.size()) != kScheme) return std::nullopt;
  // Without an authorizer no request is authenticated.
  if (!Auth) return std::nullopt;
  return Auth->Authorize(detail::TrimSpace(std::string_view(*value).substr(kScheme.size())));
}

asio::awaitable<engine::Status> Server::status() const {
  if (EngineStatus) {
    engine::Status s = co_await EngineStatus();
    co_return s;
  }
  // Without an EngineStatus source the engine reports ok, with its other fields left at their
  // defaults.
  engine::Status s;
  s.ok = true;
  co_return s;
}

std::string Server::engineInfo(const engine::Status& s) const {
  return objectText()
      .text("error", s.error)
      .boolean("managed", s.managed)
      .text("name", EngineName)
      .boolean("ok", s.ok)
      .text("version", s.version)
      .done();
}

std::chrono::nanoseconds Server::pingInterval() const {
  // A zero or negative PingInterval falls back to the default.
  return PingInterval.count() > 0 ? PingInterval : std::chrono::nanoseconds(kDefaultPingInterval);
}

asio::awaitable<void> Server::health(ResponseWriter& w, Request& r) const {
  // Bodies go into locals first: GCC 12 mishandles some temporaries that span a co_await.
  std::string body;
  // Health never answers 401: a valid token adds engine and identity details, and anything else
  // gets only ok and version.
  if (device(r)) {
    const engine::Status s = co_await status();
    body = fullHealth(*this, s);
  } else {
    body = shortHealth(*this);
  }
  co_await writeEncoded(w, 200, std::move(body));
}

asio::awaitable<void> Server::info(ResponseWriter& w, Request&) const {
  const engine::Status s = co_await status();
  std::string body = infoBody(*this, s);
  co_await writeEncoded(w, 200, std::move(body));
}

asio::awaitable<void> Server::models(ResponseWriter& w, Request& r) const {
  if (!Engine) {
    co_await writeError(w, 503, "engine unavailable: no engine");
    co_return;
  }
  // A client that leaves cancels the engine call, as its request's end would.
  auto listed = co_await detail::UntilClientGone(r, Engine->Models());
  // An empty result means the client left; it is turned into a cancellation error so that it takes
  // the same 503 path as an engine failure.
  if (!listed) listed = Result<std::vector<engine::Model>>(CancelledError());
  if (!*listed) {
    // Example: "engine unavailable: " followed by the engine error's message.
    const std::string message = "engine unavailable: " + listed->error().message();
    co_await writeError(w, 503, message);
    co_return;
  }
  const nlohmann::ordered_json body = modelsBody(**listed);
  co_await writeJSON(w, 200, body);
}

}  // namespace vesk::api
