#pragma once

// Pieces of the HTTP/1.1 server that do not depend on the stream type, kept out of the connection
// template so that each is compiled once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"

namespace vesk::api::detail {

// Header fields beyond this size are refused with 431 (a megabyte, and slack for the request line).
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;
// A request body left unread by the handler is read and dropped up to this size so that the
// connection can be kept; a larger rest closes the connection instead.
inline constexpr std::size_t kMaxDrainBytes = 256u << 10;

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") request target into the
// percent-decoded path and the raw query. False for anything else or a bad escape.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query);

// The framing of one response: status line, headers, Content-Length or chunked transfer coding,
// HEAD and body-less statuses. Bytes to send are appended to the caller's output buffer.
class ResponseEncoder {
 public:
  // Starts a response to a request. `keep_alive` is what the request asked for.
  void Reset(bool head, int version, bool keep_alive);

  Headers& header() { return header_; }
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  bool committed() const { return committed_; }
  // Whether the connection must close after this response.
  bool close_after() const { return close_after_; }
  // Makes the connection close after this response; adds "Connection: close" if still possible.
  void SetCloseAfter() { close_after_ = true; }

  // Takes body bytes: kept until the next flush, or counted only (HEAD). Fails when the status
  // does not allow a body.
  [[nodiscard]] Result<void> Append(std::string_view data);
  // Whether enough body is pending that it should go out without waiting for a flush.
  bool ShouldFlush() const { return pending_.size() >= kFlushThreshold; }
  // Puts the headers (once) and the pending body on `out`; the response continues.
  void Flush(std::string& out);
  // Puts whatever is left on `out`: headers with Content-Length when nothing went out yet, the
  // last chunk when the body is chunked.
  void Finish(std::string& out);

 private:
  static constexpr std::size_t kFlushThreshold = 64u << 10;
  void commit(bool final, std::string& out);
  void encodePending(std::string& out);

  Headers header_;
  std::string pending_;
  std::uint64_t head_length_ = 0;
  int status_ = 0;
  int version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
};

// The whole answer to a request the server refuses before any handler runs (400, 431 ...), with
// "Connection: close".
std::string PlainErrorResponse(int status, std::string_view detail = {});

// A deadline for the I/O of one connection: when it passes, `on_expire` runs once (it closes the
// transport, which fails every pending operation). Setting a later deadline costs no timer
// operation; the timer is re-armed only when the deadline moves earlier. `on_expire` never runs
// after the Deadline is destroyed.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> on_expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void ExpiresAfter(std::chrono::steady_clock::duration d);
  void Clear();

 private:
  struct State;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> s_;
};

}  // namespace vesk::api::detail
