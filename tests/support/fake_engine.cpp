/*
 * Serves scripted HTTP answers on a listening socket, with all runtime state in one shared State
 * object that every connection coroutine holds alive. The constructor binds and listens, installs
 * the default handlers and spawns the accept loop. Accept spawns one serve coroutine per
 * connection, which parses requests with Beast, records each one and looks up its handler in
 * answer, then writes the Reply with send according to its End mode. The mutex guards handlers,
 * recorded requests, counters and capabilities, while stopped and the socket list are touched only
 * from the executor. Stop closes the acceptor and every live socket, then cancels all tasks.
 */
#include "support/fake_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdio>
#include <list>

#include "common/async.h"

namespace vesk::test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

// as_tuple turns failures into returned error codes instead of exceptions, so each awaited
// operation below checks ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A status Beast has no phrase for, such as 599, gets "Status", so the status line still has its
// three parts.
std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

// Chunk sizes are hexadecimal, for example a 26-byte chunk is announced as "1a".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

struct FakeEngine::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& ex) : acceptor(ex), tasks(ex) {}

  tcp::acceptor acceptor;
  TaskGroup tasks;
  // Weak pointers, so this list never keeps a finished connection's socket alive; Stop closes only
  // the ones still alive.
  std::list<std::weak_ptr<tcp::socket>> sockets;
  bool stopped = false;

  mutable std::mutex mu;  // guards what tests read while a benchmark's engine may run elsewhere
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<Request> requests;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::map<std::string, std::pair<std::vector<std::string>, Duration>> capabilities;

  // The request is recorded before the lookup, so unmatched requests are recorded too. The handler
  // is copied under the lock and called outside it, because handlers such as /api/show lock mu
  // themselves and std::mutex is not recursive.
  Reply answer(const Request& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    Handler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      auto it = handlers.find({request.method, path});
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) {
      Reply r;
      r.status = 404;
      r.content_type = "text/plain";
      r.body = "404 page not found";
      return r;
    }
    return handler(request);
  }

  // Any write error, including a closed peer, yields false.
  static asio::awaitable<bool> write(tcp::socket& socket, const std::string& data) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kAwait);
    (void)n;
    co_return !ec;
  }

  // Writes one answer; false when the connection cannot carry another.
  static asio::awaitable<bool> send(tcp::socket& socket, Reply reply) {
    // When the sleep reports failure, the connection is given up without sending anything.
    if (reply.delay > Duration::zero()) {
      const bool slept = co_await SleepFor(reply.delay);
      if (!slept) co_return false;
    }
    // Always false, so serve closes the connection after the raw bytes.
    if (reply.raw) {
      co_await write(socket, reply.body);
      co_return false;
    }
    // A chunked reply with body "abc" first sends "3\r\nabc\r\n" and then any pieces or generated
    // chunks.
    const bool streamed = reply.chunked || !reply.pieces.empty() || reply.generate;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    head += streamed ? std::string("Transfer-Encoding: chunked\r\n")
                     : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "\r\n";
    // For an End other than kComplete, a 10-byte body is announced with Content-Length 10 but only
    // 5 bytes are written before the ending below.
    if (!streamed) {
      if (reply.end == End::kComplete) co_return co_await write(socket, head + reply.body);
      // Cut short: the promised length never arrives.
      const bool wrote = co_await write(socket, head + reply.body.substr(0, reply.body.size() / 2));
      if (!wrote) co_return false;
    } else {
      const bool wrote = co_await write(socket, head);
      if (!wrote) co_return false;
      auto chunk = [](const std::string& data) { return hex(data.size()) + "\r\n" + data + "\r\n"; };
      if (reply.chunked && !reply.body.empty()) {
        const bool wrote_body = co_await write(socket, chunk(reply.body));
        if (!wrote_body) co_return false;
      }
      // generate takes precedence over pieces. Pieces are moved out, which is fine because reply
      // is owned by value.
      for (std::size_t i = 0;; ++i) {
        std::optional<Piece> piece;
        if (reply.generate) {
          piece = reply.generate(i);
        } else if (i < reply.pieces.size()) {
          piece = std::move(reply.pieces[i]);
        }
        if (!piece) break;
        if (piece->delay > Duration::zero()) {
          const bool slept = co_await SleepFor(piece->delay);
          if (!slept) co_return false;
        }
        if (piece->data.empty()) continue;  // an empty chunk would end the body
        const bool wrote_piece = co_await write(socket, chunk(piece->data));
        if (!wrote_piece) co_return false;
      }
      // Only kComplete writes the terminating zero chunk; the other endings leave the chunked body
      // unfinished.
      if (reply.end == End::kComplete) co_return co_await write(socket, "0\r\n\r\n");
    }
    boost::system::error_code ec;
    // This switch only runs for kClose, kReset and kHang, because kComplete returned earlier. A
    // zero linger timeout makes close send RST instead of FIN. kHang waits until Stop cancels the
    // task group.
    switch (reply.end) {
      case End::kReset:
        socket.set_option(tcp::socket::linger(true, 0), ec);
        socket.close(ec);
        break;
      case End::kHang:
        co_await UntilCancelled();
        break;
      default:
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
    co_return false;
  }

  // Cancellation is delivered as error codes rather than thrown. A new parser is used per request,
  // while the buffer persists so bytes of a pipelined next request are kept. The loop ends on a
  // read error, after Stop, when send reports the connection unusable, or when the client did not
  // ask for keep-alive.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> socket) {
    co_await asio::this_coro::throw_if_cancelled(false);
    beast::flat_buffer buffer;
    while (!self->stopped) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(*socket, buffer, parser, kAwait);
      (void)n;
      if (ec) break;
      auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      const bool keep_alive = message.keep_alive();
      const bool reusable = co_await send(*socket, self->answer(request));
      if (!reusable || !keep_alive) break;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    std::lock_guard lock(self->mu);
    --self->open;
  }

  // An accept error other than an abort is retried. Expired weak pointers are pruned before each
  // insert, so the list stays bounded by live connections.
  static asio::awaitable<void> accept(std::shared_ptr<State> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!self->stopped) {
      auto socket = std::make_shared<tcp::socket>(self->acceptor.get_executor());
      auto [ec] = co_await self->acceptor.async_accept(*socket, kAwait);
      if (ec) {
        if (ec == asio::error::operation_aborted || self->stopped) break;
        continue;
      }
      boost::system::error_code ignored;
      // No Nagle delay, so each chunk goes out as soon as it is written.
      socket->set_option(tcp::no_delay(true), ignored);
      {
        std::lock_guard lock(self->mu);
        ++self->accepted;
        ++self->open;
      }
      self->sockets.remove_if([](const auto& weak) { return weak.expired(); });
      self->sockets.push_back(socket);
      self->tasks.Spawn("fake engine connection", serve(self, socket));
    }
  }
};

// The first header whose name matches ignoring case wins; both names are lowercased on every
// comparison.
std::optional<std::string> FakeEngine::Request::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

// make_address and the acceptor calls throw on a bad host or a busy port. With port 0 the system
// picks a free port, which Port() reports.
FakeEngine::FakeEngine(const asio::any_io_executor& ex, const std::string& host, std::uint16_t port)
    : state_(std::make_shared<State>(ex)) {
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);

  std::weak_ptr<State> weak = state_;
  // The handler holds State only weakly because State owns the handler table, so a strong pointer
  // would keep State alive forever. A body that is not JSON parses to a discarded value, and a
  // missing or non-string model looks up "".
  Handle("POST", "/api/show", [weak](const Request& request) {
    auto self = weak.lock();
    auto body = ordered_json::parse(request.body, nullptr, false);
    std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                            ? body["model"].get<std::string>()
                            : "";
    std::optional<std::pair<std::vector<std::string>, Duration>> found;
    if (self) {
      std::lock_guard lock(self->mu);
      if (auto it = self->capabilities.find(model); it != self->capabilities.end()) found = it->second;
    }
    if (!found) return JSON(404, ordered_json({{"error", "model '" + model + "' not found"}}).dump());
    Reply r = JSON(200, ordered_json({{"capabilities", found->first}}).dump());
    r.delay = found->second;
    return r;
  });
  SetVersion("0.9.0-fake");
  SetModels(ordered_json::array());
  Handle("POST", "/api/chat", [](const Request&) {
    return NDJSON({ContentLine("Hello"), ContentLine(" world"), DoneLine(5, 2, 1000000, 2000000)});
  });
  state_->tasks.Spawn("fake engine", State::accept(state_));
}

FakeEngine::~FakeEngine() { Stop(); }

// stopped makes this idempotent, so the destructor after an explicit Stop does nothing more.
// Closing sockets fails pending reads and writes, and the terminal cancel reaches coroutines
// waiting in kHang or in delays.
void FakeEngine::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& weak : state_->sockets) {
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  state_->tasks.Cancel(asio::cancellation_type::terminal);
}

// After Stop the closed acceptor makes local_endpoint fail, so this gives 0.
std::uint16_t FakeEngine::Port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::string FakeEngine::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeEngine::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[{method, path}] = std::move(handler);
}

// Replaces any earlier /api/version handler; the delay applies to each reply.
void FakeEngine::SetVersion(std::string version, Duration delay) {
  Handle("GET", "/api/version", [version, delay](const Request&) {
    ordered_json body = {{"version", version}};
    Reply r = JSON(200, body.dump());
    r.delay = delay;
    return r;
  });
}

void FakeEngine::SetModels(ordered_json models) {
  Handle("GET", "/api/tags", [models](const Request&) {
    ordered_json body = {{"models", models}};
    return JSON(200, body.dump());
  });
}

void FakeEngine::SetCapabilities(const std::string& model, std::vector<std::string> capabilities, Duration delay) {
  std::lock_guard lock(state_->mu);
  state_->capabilities[model] = {std::move(capabilities), delay};
}

std::vector<FakeEngine::Request> FakeEngine::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Compares the whole target, so "/api/tags?x=1" is not counted for "/api/tags".
std::size_t FakeEngine::RequestCount(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                                [&](const Request& r) { return r.target == path; }));
}

std::size_t FakeEngine::ConnectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::size_t FakeEngine::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

// The thinking field appears only when it is non-empty. The trailing newline makes each line one
// NDJSON record.
std::string FakeEngine::ContentLine(const std::string& content, const std::string& thinking) {
  ordered_json message = {{"role", "assistant"}, {"content", content}};
  if (!thinking.empty()) message["thinking"] = thinking;
  ordered_json line = {{"model", "fake"}, {"created_at", "2026-01-01T00:00:00Z"}, {"message", message}, {"done", false}};
  return line.dump() + "\n";
}

// load_duration and prompt_eval_duration are always 1000; the other counts come from the
// arguments.
std::string FakeEngine::DoneLine(std::int64_t prompt_eval_count, std::int64_t eval_count, std::int64_t eval_duration,
                                 std::int64_t total_duration, const std::string& content) {
  ordered_json line = {{"model", "fake"},
                       {"created_at", "2026-01-01T00:00:00Z"},
                       {"message", {{"role", "assistant"}, {"content", content}}},
                       {"done_reason", "stop"},
                       {"done", true},
                       {"total_duration", total_duration},
                       {"load_duration", 1000},
                       {"prompt_eval_count", prompt_eval_count},
                       {"prompt_eval_duration", 1000},
                       {"eval_count", eval_count},
                       {"eval_duration", eval_duration}};
  return line.dump() + "\n";
}

std::string FakeEngine::ErrorLine(const std::string& message) {
  ordered_json line = {{"error", message}};
  return line.dump() + "\n";
}

// Each line becomes one piece, and therefore one chunk, with delay_each waited before each.
FakeEngine::Reply FakeEngine::NDJSON(std::vector<std::string> lines, Duration delay_each) {
  Reply r;
  r.content_type = "application/x-ndjson";
  for (auto& line : lines) r.pieces.push_back(Piece{std::move(line), delay_each});
  return r;
}

// The content type stays the Reply default of application/json.
FakeEngine::Reply FakeEngine::JSON(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

}  // namespace vesk::test
