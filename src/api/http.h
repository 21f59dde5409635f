#pragma once

// The HTTP request/response pair that the node's handlers are written against, independent of the
// byte stream underneath (TLS on the LAN, plain streams through the gateway tunnel).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vesk::api {

// Header fields of a request or response. Names compare without regard to ASCII case; fields keep
// the order in which they were added.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every value of the field by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Writes one response. The status line and headers go out with the first flush, or when the
// handler returns; a handler that wrote nothing gets 200 with an empty body. A response that is
// complete when the handler returns carries Content-Length; one that was flushed earlier is sent
// chunked. Not safe for concurrent use: callers that write from two tasks serialise the calls.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the headers went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status code. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 unless set). Fails once the client is gone or the response
  // cannot carry a body (1xx, 204, 304). For HEAD requests the bytes are counted but not sent.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> Write(std::string_view data) = 0;
  // Sends the headers and everything written so far to the client now.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> Flush() = 0;
  // The writer this one wraps, for middleware that wraps writers; nullptr for the innermost.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// The body of a request as far as it was read.
struct Body {
  std::string data;
  // Why reading stopped before the end of the body: the size limit ("http: request body too
  // large"), a connection that broke ("unexpected EOF") and the like. Absent when complete.
  std::optional<Error> error;
};

// The connection behind a request; implemented by the HTTP server.
class RequestConn {
 public:
  virtual ~RequestConn() = default;
  [[nodiscard]] virtual boost::asio::awaitable<Body> ReadBody(std::size_t limit) = 0;
  virtual boost::asio::awaitable<void> WaitGone() = 0;
  virtual bool Gone() const = 0;
};

class Request {
 public:
  std::string method;     // as sent: "GET", "POST" ...
  std::string target;     // the request target as sent
  std::string path;       // the URL path, percent-decoded
  std::string raw_query;  // the query without "?", as sent
  int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  std::string remote;  // the peer's address, "ip:port" ("[v6]:port")

  explicit Request(RequestConn* conn = nullptr) : conn_(conn) {}

  // Reads the whole body, at most `limit` bytes. Reading beyond the limit stops with the error
  // "http: request body too large" and makes the connection close after this response. Reading
  // twice returns what is left (nothing) the second time.
  [[nodiscard]] boost::asio::awaitable<Body> ReadBody(std::size_t limit);

  // Completes when the client has closed or broken its connection; until then it waits (it never
  // completes for a request whose body has not been read to the end). Cancellable: race it
  // against work that a departed client should cancel.
  boost::asio::awaitable<void> WaitClientGone();

  // Whether the client is known to be gone (its connection closed, or a write to it failed).
  bool ClientGone() const { return conn_ != nullptr && conn_->Gone(); }

 private:
  RequestConn* conn_;
};

// A request handler. The request and the writer live until the returned awaitable completes.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("OK", "Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// The canonical form of a slash-separated path: repeated slashes, "." and ".." segments removed,
// a trailing slash kept (except that "" and "/" give "/"); always begins with "/".
std::string CleanPath(std::string_view path);

// A path escaped for a URL's path part (a Location header).
std::string EscapePath(std::string_view path);

}  // namespace vesk::api
