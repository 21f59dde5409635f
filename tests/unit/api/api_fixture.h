#pragma once

// Shared pieces of the API tests: a scripted engine, a map of tokens, a log that keeps its lines,
// a loopback HTTP server running the connection loop on plain TCP, and a raw HTTP client that sees
// the bytes exactly as a device would.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/http_conn.h"
#include "api/https_server.h"
#include "api/server.h"
#include "common/async.h"
#include "common/log.h"
#include "support/log_capture.h"
#include "support/run_co.h"

namespace vesk::api::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk::test::RunCo;

class FakeAuthorizer final : public Authorizer {
 public:
  std::optional<store::Device> Authorize(std::string_view token) override {
    seen.emplace_back(token);
    auto it = devices.find(std::string(token));
    if (token.empty() || it == devices.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, store::Device> devices;
  std::vector<std::string> seen;
};

// A one-shot event for coroutines of one io_context.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) {
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// An engine that plays a script. Steps are events, an error to return, a gate that waits until the
// test opens it, and a hold that waits until the chat is cancelled.
class FakeEngine final : public Engine {
 public:
  struct Step {
    enum Kind { kEvent, kError, kGate, kHold } kind;
    engine::Event event;
    Error error;
  };
  static Step Delta(std::string text) { return {Step::kEvent, engine::Event::Content(std::move(text)), {}}; }
  static Step Think(std::string text) { return {Step::kEvent, engine::Event::Thinking(std::move(text)), {}}; }
  static Step Done(engine::Usage u) { return {Step::kEvent, engine::Event::Done(u), {}}; }
  static Step Fail(Error e) { return {Step::kError, {}, std::move(e)}; }
  static Step Gate() { return {Step::kGate, {}, {}}; }
  static Step Hold() { return {Step::kHold, {}, {}}; }

  explicit FakeEngine(asio::io_context& io)
      : gate(io.get_executor()), started(io.get_executor()), ended(io.get_executor()) {}

  asio::awaitable<Result<void>> Chat(engine::ChatRequest request, engine::EventSink& sink) override {
    requests.push_back(request);
    started.Set();
    struct OnExit {
      FakeEngine* e;
      ~OnExit() { e->ended.Set(); }
    } on_exit{this};
    // One co_return at the end: GCC 12 mishandles returns of such values right after a co_await.
    Result<void> result;
    for (const Step& step : script) {
      if (step.kind == Step::kEvent) {
        result = co_await sink.OnEvent(step.event);
        if (!result) sink_errors.push_back(result.error().message());
      } else if (step.kind == Step::kError) {
        result = step.error;
      } else {
        // Like the real engine client, events held by the sink go out before the chat waits.
        result = co_await sink.Flush();
        if (!result) {
          sink_errors.push_back(result.error().message());
          break;
        }
      }
      if (step.kind == Step::kGate) {
        co_await gate.Wait();
      } else if (step.kind == Step::kHold) {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        ++cancelled;
        result = CancelledError();
      }
      if (!result) break;
    }
    co_return result;
  }

  asio::awaitable<Result<std::vector<engine::Model>>> Models() override {
    ++model_calls;
    co_return models;
  }

  std::vector<Step> script;
  Result<std::vector<engine::Model>> models = std::vector<engine::Model>{};
  std::vector<engine::ChatRequest> requests;
  std::vector<std::string> sink_errors;
  int cancelled = 0;
  int model_calls = 0;
  Signal gate;     // opened by the test
  Signal started;  // set when a chat begins
  Signal ended;    // set when a chat returns
};

// Accepts loopback connections and serves each with the connection loop on plain TCP.
class LoopbackServer {
 public:
  LoopbackServer(asio::io_context& io, Handler handler, ConnOptions options = {})
      : io_(io),
        acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        handler_(std::move(handler)),
        options_(std::move(options)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
  }
  ~LoopbackServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto* s : open_) s->close(ec);
    // Let the connection tasks see their closed sockets and end before the state they use goes.
    for (int i = 0; i < 1000 && active_ > 0; ++i) io_.run_one_for(std::chrono::milliseconds(10));
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Active() const { return active_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    ++active_;
    open_.push_back(&socket);
    ConnOptions options = options_;
    options.remote = "127.0.0.1:" + std::to_string(socket.remote_endpoint().port());
    options.close_transport = [&socket] {
      boost::system::error_code ec;
      socket.close(ec);
    };
    const ConnEnd end = co_await ServeHttp(socket, handler_, options);
    if (end.linger && socket.is_open()) co_await LingeringClose(socket);
    std::erase(open_, &socket);
    --active_;
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  ConnOptions options_;
  std::vector<tcp::socket*> open_;
  int active_ = 0;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  std::string Header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

// A raw HTTP/1.1 client over any stream.
template <class Stream>
class RawClient {
 public:
  explicit RawClient(Stream& stream) : s_(stream) {}

  asio::awaitable<void> Send(std::string bytes) {
    co_await asio::async_write(s_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Reads until `needle` has arrived (or the connection ended); returns everything read so far.
  asio::awaitable<std::string> ReadUntil(std::string_view needle) {
    // (Awaited values are bound to locals before they are tested: GCC 12 miscompiles co_await
    // inside conditions.)
    while (buf_.find(needle) == std::string::npos) {
      const bool more = co_await fill();
      if (!more) break;
    }
    std::string got = buf_;
    co_return got;
  }

  // Reads one response. `head`: the request was HEAD (no body follows).
  asio::awaitable<Response> Read(bool head = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      const bool more = co_await fill();
      if (!more) break;
    }
    if (end != std::string::npos) co_await readRest(r, end, head);
    co_return r;
  }

  // True when the server closed the connection (end of stream) before sending anything more.
  asio::awaitable<bool> Closed() {
    bool closed = false;
    if (buf_.empty()) {
      const bool more = co_await fill();
      closed = !more;
    }
    co_return closed;
  }

  std::string& Buffered() { return buf_; }

 private:
  asio::awaitable<void> readRest(Response& r, std::size_t end, bool head) {
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      std::size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) co_return;
    if (auto cl = r.Header("Content-Length"); !cl.empty()) {
      const std::size_t n = std::stoul(cl);
      while (buf_.size() < n) {
        const bool more = co_await fill();
        if (!more) break;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, std::min(n, buf_.size()));
    } else if (r.Header("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          const bool more = co_await fill();
          if (!more) co_return;
        }
        const std::size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          const bool more = co_await fill();
          if (!more) co_return;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      for (;;) {
        const bool more = co_await fill();
        if (!more) break;
      }
      r.body = buf_;
      buf_.clear();
    }
  }

  asio::awaitable<bool> fill() {
    char tmp[16384];
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buf_.append(tmp, n);
    co_return true;
  }

  Stream& s_;
  std::string buf_;
};

// A Server with a scripted engine and one allowed device ("good-token", named phone), served on
// loopback; its log lines are kept.
class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture() : engine(std::make_shared<FakeEngine>(io)), auth(std::make_shared<FakeAuthorizer>()) {
    auth->devices["good-token"] = store::Device{"d_1", "phone", "hash", {}};
    server.NodeID = "n_1";
    server.Name = "studio";
    server.Version = "dev-test";
    server.Fingerprint = "ab12";
    server.Engine = engine;
    server.EngineName = "ollama";
    server.Auth = auth;
    server.Log = log::Logger(sink, log::Level::kDebug).With("component", "api");
  }

  void Start() {
    if (!http) http.emplace(io, server.Handler());
  }

  // Runs the loop until the server has no connection left, so that request log lines are in.
  void Settle() {
    for (int i = 0; i < 500 && http && http->Active() > 0; ++i) io.run_one_for(std::chrono::milliseconds(10));
  }

  asio::io_context io;
  std::shared_ptr<vesk::test::LogCapture> sink = std::make_shared<vesk::test::LogCapture>();
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakeAuthorizer> auth;
  Server server;
  std::optional<LoopbackServer> http;
};

inline asio::awaitable<tcp::socket> Connect(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_return s;
}

// One request on a fresh connection.
inline asio::awaitable<Response> Fetch(std::uint16_t port, std::string request, bool head = false) {
  auto s = co_await Connect(port);
  RawClient<tcp::socket> c(s);
  co_await c.Send(std::move(request));
  Response r = co_await c.Read(head);
  co_return r;
}

inline std::string Get(std::string_view path, std::string_view extra_headers = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: node\r\n" + std::string(extra_headers) + "\r\n";
}

inline std::string Post(std::string_view path, std::string_view body, std::string_view extra_headers = {}) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace vesk::api::test
