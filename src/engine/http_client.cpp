/*
 * Sends GET and POST requests over plain HTTP/1.1 to one base URL and returns a response whose
 * body the caller reads bit by bit. The constructor parses the base URL once into a Target, or
 * keeps the parse error for every later Send. Send takes a pooled idle connection or dials a new
 * one, writes the request, reads the header and wraps the connection in an HttpResponse::Impl.
 * ReadSome and ReadAll pull the body through that Impl's parser. When the Impl is destroyed after
 * a clean keep-alive response, it returns the connection to the client's mutex-guarded idle pool,
 * so the client must outlive its responses.
 */
#include "engine/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

#include "common/async.h"
#include "common/draining_buffer.h"
#include "common/text.h"

namespace vesk::engine {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Errors come back as the first tuple element instead of being thrown.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Reads start at 2 KiB and double after each full read up to 64 KiB: 2, 4, 8, 16, 32, 64 KiB.
constexpr std::size_t kFirstRead = 2 * 1024;
constexpr std::size_t kMaxRead = 64 * 1024;

std::string lowerFirst(std::string text) {
  // "Connection refused" -> "connection refused", but an acronym such as "EOF" stays.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    // ASCII only, and a one-character text is left as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

// A reading or writing error as the caller reports it.
Error transportError(const error_code& ec) {
  // Cancellation keeps its own kind so callers can tell it apart from a network failure.
  if (aborted(ec)) return CancelledError();
  if (ec == http::error::partial_message) return Error("unexpected EOF");
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return Error("EOF");
  return Error(lowerFirst(ec.message()));
}

// An idle connection the engine closed meanwhile fails this way before any answer arrives; the
// request never reached the engine, so it is sent again once on a new connection.
bool staleConnection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

// The read buffer stays with its socket, because bytes read past one response belong to that
// connection.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

// Built only when the base URL parses; when it is absent, url_error_ holds the reason.
struct HttpClient::Target {
  std::string host;         // as connected to (an IPv6 address without brackets)
  std::string port;         // decimal
  std::string host_header;  // host and port as written in the URL
  std::string path_prefix;  // the URL's own path, prepended to every request path
};

// ---- HttpResponse ----

struct HttpResponse::Impl {
  Impl(HttpClient* c, std::unique_ptr<Connection> conn) : client(c), conn(std::move(conn)) {
    // No cap on body size, but headers over 64 KiB fail the read.
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    // Decode every chunk already received in one go, not one chunk per read call.
    parser.eager(true);
  }
  ~Impl() {
    // Reuse requires a fully parsed, keep-alive response with no leftover bytes; otherwise the
    // connection is destroyed and its socket closed.
    if (conn && !failed && parser.is_done() && parser.keep_alive() && conn->buffer.size() == 0) {
      client->Recycle(std::move(conn));
    }
  }

  HttpClient* client;
  std::unique_ptr<Connection> conn;
  http::response_parser<http::buffer_body> parser;
  bool failed = false;
  // Per response, so each stream starts again at 2 KiB.
  std::size_t read_size = kFirstRead;
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

// Valid from the start, because Send only builds a response after the header has been read.
int HttpResponse::Status() const { return static_cast<int>(impl_->parser.get().result_int()); }

// Returns 0 only when the body has ended; otherwise it loops until at least one byte has been
// written to data or an error occurs.
asio::awaitable<Result<std::size_t>> HttpResponse::ReadSome(char* data, std::size_t size) {
  // The parser is fed by hand from plain socket reads: one read may carry many chunks, and a
  // chat stream pays for one socket operation per read, not for a composed operation per chunk.
  Impl& r = *impl_;
  while (true) {
    if (r.parser.is_done()) co_return std::size_t{0};
    auto& body = r.parser.get().body();
    // The parser writes body bytes straight into the caller's memory and lowers body.size by each
    // byte it writes.
    body.data = data;
    body.size = size;
    body.more = true;
    error_code ec;
    // Bytes already buffered are parsed before the socket is read again.
    while (r.conn->buffer.size() > 0 && !r.parser.is_done() && body.size > 0) {
      const std::size_t used = r.parser.put(r.conn->buffer.data(), ec);
      r.conn->buffer.consume(used);
      // need_more means the buffered bytes are used up, and need_buffer means the caller's space
      // is full; neither is a failure.
      if (ec == http::error::need_more || ec == http::error::need_buffer) {
        ec = {};
        break;
      }
      // A put that consumes nothing without an error would loop forever, so it stops here.
      if (ec || used == 0) break;
    }
    if (ec) {
      r.failed = true;
      co_return transportError(ec);
    }
    // For example, size 100 with body.size 40 left after parsing gives 60 bytes.
    const std::size_t produced = size - body.size;
    if (produced > 0 || r.parser.is_done()) co_return produced;

    auto [rec, n] =
        co_await r.conn->socket.async_read_some(DrainingBuffer{r.conn->buffer.prepare(r.read_size)}, kAwait);
    r.conn->buffer.commit(n);
    // Small reads for a trickle of tokens keep idle streams small; a full read asks for more.
    if (n == r.read_size) r.read_size = std::min(r.read_size * 2, kMaxRead);
    if (rec == asio::error::eof) {
      // The end of a body delimited by the connection's end, or a body cut short.
      r.parser.put_eof(ec);
      if (ec) {
        r.failed = true;
        co_return transportError(ec);
      }
      continue;
    }
    if (rec) {
      r.failed = true;
      co_return transportError(rec);
    }
  }
}

// With a limit, at most limit bytes are returned and any remaining body is left unread.
asio::awaitable<Result<std::string>> HttpResponse::ReadAll(std::optional<std::size_t> limit) {
  std::string out;
  if (auto length = impl_->parser.content_length(); length && !limit) {
    // Reserving is capped at 1 MiB, so a large Content-Length does not allocate up front.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  while (true) {
    std::size_t want = kReadChunk;
    // For example, limit 20000 reads 16384 bytes, then 3616, then want is 0 and the loop stops.
    if (limit) want = std::min(want, *limit - out.size());
    if (want == 0) break;
    const std::size_t old = out.size();
    out.resize(old + want);
    auto n = co_await ReadSome(out.data() + old, want);
    if (!n) co_return n.error();
    out.resize(old + *n);
    if (*n == 0) break;
  }
  co_return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// ---- HttpClient ----

HttpClient::HttpClient(std::string base_url) : base_url_(std::move(base_url)) {
  // A bad URL does not throw; each Send reports the stored error.
  auto parsed = boost::urls::parse_uri(base_url_);
  if (!parsed) {
    url_error_ = Error("parse " + Quote(base_url_) + ": " + parsed.error().message());
    return;
  }
  std::string scheme(parsed->scheme());
  // The scheme is compared without regard to case, so "HTTP" is accepted.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http") {
    url_error_ = Error("unsupported protocol scheme " + Quote(scheme) + " (the engine is reached over http://)");
    return;
  }
  auto target = std::make_unique<Target>();
  target->host = parsed->host_address();
  if (target->host.empty()) {
    url_error_ = Error("no Host in request URL");
    return;
  }
  // Without an explicit port, the default is 80.
  target->port = parsed->has_port() ? std::string(parsed->port()) : "80";
  target->host_header = parsed->encoded_host_and_port();
  target->path_prefix = parsed->encoded_path();
  target_ = std::move(target);
}

HttpClient::~HttpClient() = default;

void HttpClient::Recycle(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  // Past kMaxIdle the connection is dropped here, which closes it.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

// The most recently returned connection is tried first, and each stale one is discarded on the
// way.
std::unique_ptr<Connection> HttpClient::takeIdle() {
  std::lock_guard lock(mu_);
  while (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    // A connection the engine has closed (or that holds unasked-for bytes) is not reused.
    error_code ec;
    char probe;
    conn->socket.non_blocking(true, ec);
    // A non-blocking one-byte peek: would_block means the socket is open and quiet, while data,
    // EOF or any error rejects it.
    if (!ec) conn->socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Restores blocking mode; a failure here also discards the connection.
      conn->socket.non_blocking(false, ec);
      if (!ec) return conn;
    }
  }
  return nullptr;
}

namespace {

asio::awaitable<Result<std::unique_ptr<Connection>>> dial(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  unsigned short port_number = 0;
  // The whole text must be a decimal that fits an unsigned short, so "80x" and "70000" are
  // rejected.
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (perr != std::errc() || end != port.data() + port.size()) {
    co_return Error("dial tcp: address " + host + ":" + port + ": invalid port");
  }
  std::vector<tcp::endpoint> endpoints;
  std::string shown;
  error_code ec;
  // A literal address skips name resolution.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port_number);
    shown = address.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
  } else {
    tcp::resolver resolver(ex);
    // The resolver takes no per-operation cancellation; cancel it by hand when the scope is.
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    // The handler holds the resolver by reference, so it is cleared before the resolver goes out
    // of scope.
    if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    if (slot.is_connected()) slot.clear();
    if (aborted(rec)) co_return CancelledError();
    if (rec) co_return Error("dial tcp: lookup " + host + ": " + lowerFirst(rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    shown = host + ":" + port;
  }
  auto conn = std::make_unique<Connection>(ex);
  // Tries the endpoints in order and stops at the first that connects.
  auto [cec, ep] = co_await asio::async_connect(conn->socket, endpoints, kAwait);
  (void)ep;
  if (aborted(cec)) co_return CancelledError();
  if (cec) co_return Error("dial tcp " + shown + ": connect: " + lowerFirst(cec.message()));
  // Disables Nagle's delay for small writes; a failure to set it is ignored.
  conn->socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(conn);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<HttpResponse>>> HttpClient::Send(bool post, std::string_view path,
                                                                       std::string body) {
  const std::string url = base_url_ + std::string(path);
  auto wrap = [&](const Error& cause) {
    // The cause's kind is kept, so a cancellation stays a cancellation.
    return Error(std::string(post ? "Post " : "Get ") + Quote(url) + ": " + cause.message(), cause.kind());
  };
  if (!target_) co_return wrap(*url_error_);

  http::request<http::string_body> request{post ? http::verb::post : http::verb::get,
                                           target_->path_prefix + std::string(path), 11};
  request.set(http::field::host, target_->host_header);
  if (post) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    // Sets Content-Length from the body.
    request.prepare_payload();
  }

  for (int attempt = 0;; ++attempt) {
    // Only the first attempt uses the pool, so a retry always dials, and its failure is returned
    // because reused is false.
    auto conn = attempt == 0 ? takeIdle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await dial(target_->host, target_->port);
      if (!dialed) co_return wrap(dialed.error());
      conn = std::move(*dialed);
    }
    auto [wec, written] = co_await http::async_write(conn->socket, request, kAwait);
    (void)written;
    if (wec) {
      if (reused && staleConnection(wec)) continue;
      co_return wrap(transportError(wec));
    }
    // Built before the header read, so setting failed on error keeps the connection out of the
    // pool.
    auto impl = std::make_unique<HttpResponse::Impl>(this, std::move(conn));
    auto [rec, read] = co_await http::async_read_header(impl->conn->socket, impl->conn->buffer, impl->parser, kAwait);
    (void)read;
    if (rec) {
      impl->failed = true;
      // Retried only when no byte of the response arrived, since then the request never reached
      // the engine.
      if (reused && staleConnection(rec) && !impl->parser.got_some()) continue;
      co_return wrap(transportError(rec));
    }
    co_return std::make_unique<HttpResponse>(std::move(impl));
  }
}

}  // namespace vesk::engine
