#pragma once

// The HTTP/1.1 server side of one connection, generic over the byte stream: the LAN server runs it
// over TLS, the gateway tunnel over its multiplexed streams. Include only where a connection is
// served; it pulls in Beast's parser.

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/http.h"
#include "api/http_internal.h"

namespace vesk::api {

// How the server that owns a connection follows it: a graceful shut-down closes the idle ones at
// once and lets the busy ones finish their request.
class ConnObserver {
 public:
  virtual ~ConnObserver() = default;
  virtual void SetIdle(bool idle) = 0;
  virtual bool ShuttingDown() const = 0;
};

struct ConnOptions {
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::string remote;                               // the peer's address as requests report it
  std::function<void()> close_transport;            // fails every pending operation on the stream
  std::function<void(std::string_view)> error_log;  // the server's own diagnostics
  ConnObserver* observer = nullptr;
};

// How a connection ended, for the owner that closes the transport.
struct ConnEnd {
  // The client may still be sending a request body that was not read. Closing at once would
  // answer it with a reset that can destroy the response before the client reads it; the owner
  // should close its sending side first and read and drop input for a moment (up to ~500 ms).
  bool linger = false;
};

namespace detail {

template <class Stream>
class HttpConn final : public ResponseWriter, public RequestConn {
 public:
  HttpConn(Stream& stream, const Handler& handler, ConnOptions options,
           const boost::asio::any_io_executor& ex)
      : stream_(stream), handler_(handler), opt_(std::move(options)), deadline_(ex, opt_.close_transport) {}

  // Serves requests until the client closes, a deadline passes, the connection must close after a
  // response, or the coroutine is cancelled (which an owner does to close an idle connection).
  boost::asio::awaitable<ConnEnd> Run() {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    co_await asio::this_coro::throw_if_cancelled(false);
    bool first = true;
    for (;;) {
      if (in_.size() == 0) {
        setIdle(true);
        deadline_.ExpiresAfter(first ? opt_.read_header_timeout : opt_.idle_timeout);
        // A small first read: most requests fit, and an idle connection holds no large buffer.
        auto [ec, n] =
            co_await stream_.async_read_some(in_.prepare(kFirstRead), asio::as_tuple(asio::use_awaitable));
        setIdle(false);
        if (ec) break;
        in_.commit(n);
      }
      // (Awaited values are bound to locals before they are tested: GCC 12 miscompiles co_await
      // inside conditions.)
      const bool stop = co_await cancelled();
      if (stop) break;
      // The first request's headers are due within one limit of the connection's start (set
      // above), not of its first byte; a later request's limit starts with its first byte.
      if (!first) deadline_.ExpiresAfter(opt_.read_header_timeout);
      first = false;
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser_->body_limit(boost::none);
      auto [ec, n] =
          co_await http::async_read_header(stream_, in_, *parser_, asio::as_tuple(asio::use_awaitable));
      deadline_.Clear();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await sendRaw(PlainErrorResponse(431));
        } else if (isParseError(ec)) {
          co_await sendRaw(PlainErrorResponse(400));
        }
        break;
      }

      auto& msg = parser_->get();
      Request req(this);
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = msg.version() >= 11 ? 11 : 10;
      req.remote = opt_.remote;
      for (const auto& field : msg) req.header.Add(field.name_string(), field.value());
      if (!ParseTarget(req.target, req.path, req.raw_query)) {
        co_await sendRaw(PlainErrorResponse(400, "invalid URI"));
        break;
      }
      if (req.version >= 11 && !req.header.Has("Host")) {
        co_await sendRaw(PlainErrorResponse(400, "missing required Host header"));
        break;
      }
      expect_continue_ = req.version >= 11 && equalsNoCase(req.header.Get("Expect"), "100-continue");
      continue_sent_ = false;
      body_limited_ = false;
      enc_.Reset(req.method == "HEAD", req.version, msg.keep_alive());
      if (observer() && observer()->ShuttingDown()) enc_.SetCloseAfter();

      std::string failure;
      try {
        co_await handler_(*this, req);
      } catch (const std::exception& e) {
        // A handler that throws has broken its contract (or the owner is tearing the connection
        // down); the response may be half written, so the connection ends.
        failure = e.what();
      }
      if (!failure.empty()) {
        const bool torn_down = co_await cancelled();
        if (!torn_down) log("http: panic serving " + opt_.remote + ": " + failure);
        break;
      }
      if (gone_ || broken_) break;
      if (!enc_.committed() && expect_continue_ && !continue_sent_ && !parser_->is_done()) {
        // The client still holds the body back; reading it would wait forever.
        enc_.SetCloseAfter();
      }
      if (!parser_->is_done() && body_limited_) enc_.SetCloseAfter();
      enc_.Finish(out_);
      const bool sent = co_await sendOut();
      if (!sent) break;
      const bool stopping = co_await cancelled();
      if (stopping || enc_.close_after() || (observer() && observer()->ShuttingDown())) break;
      if (!parser_->is_done()) {
        const bool drained = co_await drainBody();
        if (!drained) break;
      }
      parser_.reset();
      if (in_.size() == 0 && in_.capacity() > kFirstRead) in_.shrink_to_fit();
    }
    deadline_.Clear();
    co_return ConnEnd{.linger = !broken_ && parser_ && !parser_->is_done()};
  }

  // ResponseWriter
  Headers& Header() override { return enc_.header(); }
  void WriteHeader(int status) override { enc_.WriteHeader(status); }

  // GCC 12 miscompiles a co_return of a value with a destructor that follows a co_await in the same
  // branch; the coroutines here therefore bind every awaited value to a local and return once.
  boost::asio::awaitable<Result<void>> Write(std::string_view data) override {
    Result<void> result = write_error_ ? Result<void>(*write_error_) : enc_.Append(data);
    if (result && enc_.ShouldFlush()) {
      Result<void> flushed = co_await Flush();
      result = flushed;
    }
    co_return result;
  }

  boost::asio::awaitable<Result<void>> Flush() override {
    Result<void> result;
    if (!write_error_) {
      enc_.Flush(out_);
      const bool sent = co_await sendOut();
      (void)sent;
    }
    if (write_error_) result = *write_error_;
    co_return result;
  }

  // RequestConn
  boost::asio::awaitable<Body> ReadBody(std::size_t limit) override {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    Body body;
    if (!parser_ || parser_->is_done()) co_return body;
    if (expect_continue_ && !continue_sent_ && !enc_.committed()) {
      continue_sent_ = true;
      out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      const bool sent = co_await sendOut();
      if (!sent) body.error = *write_error_;
    }
    while (!body.error && !parser_->is_done()) {
      const std::size_t room = limit + 1 - std::min(limit + 1, body.data.size());
      if (room == 0) break;
      std::size_t want = std::min<std::size_t>(room, 64u << 10);
      // A declared length sizes the buffer exactly: a small body must not keep a 64 KiB buffer
      // for as long as its request lives (a chat holds its body for the whole stream).
      if (const auto left = parser_->content_length_remaining()) {
        want = std::min<std::size_t>(want, std::max<std::uint64_t>(*left, 1));
      }
      const std::size_t old = body.data.size();
      body.data.resize(old + want);
      auto& b = parser_->get().body();
      b.data = body.data.data() + old;
      b.size = want;
      b.more = true;
      auto [ec, n] = co_await http::async_read(stream_, in_, *parser_, asio::as_tuple(asio::use_awaitable));
      body.data.resize(old + want - parser_->get().body().size);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        body.error = ec == http::error::partial_message || ec == http::error::end_of_stream
                         ? Error("unexpected EOF")
                         : Error(ec.message());
        gone_ = true;
      }
    }
    if (body.data.capacity() > 2 * body.data.size() + 4096) body.data.shrink_to_fit();
    if (!body.error && body.data.size() > limit) {
      body.data.resize(limit);
      body.error = Error("http: request body too large");
      body_limited_ = true;
      enc_.SetCloseAfter();
    }
    co_return body;
  }

  boost::asio::awaitable<void> WaitGone() override {
    namespace asio = boost::asio;
    if (!gone_ && parser_ && parser_->is_done() && !watching_) {
      watching_ = true;
      std::array<char, 16> stash{};
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(stash), asio::as_tuple(asio::use_awaitable));
      watching_ = false;
      if (ec == asio::error::operation_aborted) co_return;  // the race is over
      if (ec) {
        gone_ = true;
        co_return;
      }
      // The client sent its next request early: keep it for later and stop watching.
      auto space = in_.prepare(n);
      std::copy_n(stash.data(), n, static_cast<char*>(space.data()));
      in_.commit(n);
    }
    if (gone_) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  bool Gone() const override { return gone_; }

 private:
  static constexpr std::size_t kFirstRead = 2048;

  static bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
  }

  static bool isParseError(const boost::system::error_code& ec) {
    return ec.category() ==
               boost::beast::http::make_error_code(boost::beast::http::error::bad_method).category() &&
           ec != boost::beast::http::error::end_of_stream && ec != boost::beast::http::error::partial_message;
  }

  ConnObserver* observer() const { return opt_.observer; }
  void setIdle(bool idle) {
    if (opt_.observer) opt_.observer->SetIdle(idle);
  }
  void log(const std::string& line) {
    if (opt_.error_log) opt_.error_log(line);
  }

  // Whether the owner cancelled the connection (a shut-down closing it, or the server closing).
  static boost::asio::awaitable<bool> cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
  }

  // Writes out_ whole. Writes are never cancelled half-way: a response cut inside a TLS record or
  // a chunk could not be continued; an owner that must stop a stuck write closes the transport.
  boost::asio::awaitable<bool> sendOut() {
    namespace asio = boost::asio;
    if (write_error_) {
      out_.clear();
      co_return false;
    }
    if (out_.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(
        stream_, asio::buffer(out_),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    out_.clear();
    if (ec) {
      write_error_ = Error(ec.message());
      gone_ = true;
      broken_ = true;
      co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<void> sendRaw(std::string bytes) {
    out_ = std::move(bytes);
    co_await sendOut();
  }

  // Reads and drops what the handler left of the body; false when the connection cannot be kept.
  boost::asio::awaitable<bool> drainBody() {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    if (enc_.close_after()) co_return false;
    std::size_t drained = 0;
    std::array<char, 4096> sink{};
    deadline_.ExpiresAfter(opt_.read_header_timeout);
    while (!parser_->is_done()) {
      if (drained > kMaxDrainBytes) co_return false;
      auto& b = parser_->get().body();
      b.data = sink.data();
      b.size = sink.size();
      b.more = true;
      auto [ec, n] = co_await http::async_read(stream_, in_, *parser_, asio::as_tuple(asio::use_awaitable));
      drained += sink.size() - parser_->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
    }
    deadline_.Clear();
    co_return true;
  }

  Stream& stream_;
  const Handler& handler_;
  ConnOptions opt_;
  Deadline deadline_;
  boost::beast::flat_buffer in_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  ResponseEncoder enc_;
  std::string out_;
  std::optional<Error> write_error_;
  bool gone_ = false;    // the client closed its side, or a write to it failed
  bool broken_ = false;  // the stream cannot carry another response
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_limited_ = false;
  bool watching_ = false;
};

}  // namespace detail

// Serves HTTP/1.1 on `stream` with `handler` until the connection ends. The stream must outlive
// the returned awaitable; it is not closed here (see ConnEnd).
template <class Stream>
boost::asio::awaitable<ConnEnd> ServeHttp(Stream& stream, const Handler& handler, ConnOptions options) {
  detail::HttpConn<Stream> conn(stream, handler, std::move(options), stream.get_executor());
  const ConnEnd end = co_await conn.Run();
  co_return end;
}

}  // namespace vesk::api
