#pragma once

// The engine library's HTTP/1.1 client: plain http:// to one base URL, connections kept alive and
// reused from a small pool. Private to the engine library.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk::engine {

class HttpClient;
struct Connection;

// One answer being read. Reading the body to its end hands a keep-alive connection back to the
// client's pool when the response is destroyed; otherwise the connection is closed. Must not
// outlive its client.
class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  ~HttpResponse();

  int Status() const;

  // Reads the next piece of the (de-chunked) body into [data, data + size). 0 when the body has
  // ended. Errors are the reading errors themselves: "unexpected EOF" for a body cut short,
  // "context canceled" when the calling scope is cancelled, the system's text otherwise.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size);

  // Reads the body to its end, or only its first `limit` bytes.
  [[nodiscard]] boost::asio::awaitable<Result<std::string>> ReadAll(std::optional<std::size_t> limit = std::nullopt);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  // `base_url` as given (trailing slashes already removed); problems with it are reported by Send.
  explicit HttpClient(std::string base_url);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request for base URL + path and reads the answer's status line and headers. A
  // non-empty body is sent with Content-Type "application/json". Errors read
  // `Get "URL": cause` / `Post "URL": cause` (cause e.g. "dial tcp 127.0.0.1:1: connect:
  // connection refused", "context canceled").
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> Send(bool post, std::string_view path,
                                                                                   std::string body);

  // A connection whose answer was read to its end; kept for the next request when there is room.
  void Recycle(std::unique_ptr<Connection> conn);

  // Idle connections kept at most.
  static constexpr std::size_t kMaxIdle = 16;

 private:
  struct Target;
  std::unique_ptr<Connection> takeIdle();

  std::string base_url_;
  std::unique_ptr<Target> target_;  // null when base_url_ is unusable
  std::optional<Error> url_error_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // Guarded by mu_
};

}  // namespace vesk::engine
