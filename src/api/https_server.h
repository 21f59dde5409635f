#pragma once

// The node's HTTPS server: TLS connections accepted from one listener, each served with the HTTP
// connection loop on a task of its own, and a graceful shut-down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "common/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vesk::api {

// A server-side TLS configuration: the certificate chain and private key given in PEM, TLS 1.2 at
// least, ALPN agreeing on "http/1.1" when the client offers it, and OpenSSL's record buffers given
// back while a connection is idle.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTLS(std::string_view cert_pem,
                                                                               std::string_view key_pem);

// A TCP listener on every local address (IPv6 and IPv4 where the system has both) and `port`.
// Errors read like "listen tcp :7443: bind: address already in use".
[[nodiscard]] Result<boost::asio::ip::tcp::acceptor> ListenTCP(const boost::asio::any_io_executor& ex,
                                                               std::uint16_t port);

// Closes the sending side, then reads and drops whatever the peer still sends until it closes
// too or 500 ms passed, so that a refused upload does not turn the answer into a reset. The
// socket stays open; the caller closes it.
boost::asio::awaitable<void> LingeringClose(boost::asio::ip::tcp::socket& socket);

// The text a request reports as its peer: "192.0.2.7:50123", "[2001:db8::1]:50123"; IPv4 peers
// reaching an IPv6 listener are shown in IPv4 form.
std::string RemoteText(const boost::asio::ip::tcp::endpoint& peer);

struct HttpsOptions {
  std::chrono::steady_clock::duration read_header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  // The server's own diagnostics (failed handshakes, handlers that throw), one line each without
  // a line feed. Unset: standard error, each line after a "2006/01/02 15:04:05 " time stamp.
  std::function<void(std::string_view)> error_log;
};

// Runs on one executor; not thread-safe. Connection tasks keep the server's state alive, so the
// object may be destroyed while they unwind after Close().
class HttpsServer {
 public:
  HttpsServer(boost::asio::any_io_executor ex, Handler handler,
              std::shared_ptr<boost::asio::ssl::context> tls, HttpsOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Accepts connections until Shutdown or Close (then success) or until accepting fails with an
  // error that is not temporary (returned). Temporary failures (out of descriptors) are retried
  // after growing pauses. The listener must stay open until Serve returns.
  [[nodiscard]] boost::asio::awaitable<Result<void>> Serve(boost::asio::ip::tcp::acceptor& listener);

  // Stops accepting, closes idle connections and waits up to `limit` for busy ones to finish
  // their current request (they close afterwards). True when every connection ended in time.
  boost::asio::awaitable<bool> Shutdown(std::chrono::steady_clock::duration limit);

  // Ends every connection at once; their tasks unwind on the executor.
  void Close();

  // Connections open now (after their TLS handshake began).
  std::size_t Connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::api
