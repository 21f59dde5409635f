#include "api/https_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <type_traits>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "api/http_conn.h"
#include "api/http_internal.h"
#include "common/async.h"
#include "common/draining_buffer.h"
#include "common/text.h"

namespace vesk::api {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Go-style log.Printf prefix: "2006/01/02 15:04:05 ".
void stderrLog(std::string_view line) {
  std::string text = FormatLocalSeconds(std::chrono::system_clock::now());
  text.append(" ").append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Only HTTP/1.1 is spoken; a later protocol goes in front of it here.
  static const unsigned char kProtocols[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Linux gives accepted connections the listener's TCP options: set once there, they cost no
// system calls per connection.
#ifdef __linux__
constexpr bool kAcceptedInheritOptions = true;
#else
constexpr bool kAcceptedInheritOptions = false;
#endif

template <class Socket>
void setKeepAlive(Socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Peers that vanish without closing (a phone that lost its network) are noticed after a few
  // probes instead of holding a stream open for hours.
  sock.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ec);
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(15), ec);
#endif
}

// Bytes the socket delivered that OpenSSL has not read yet. The stream receives into it with the
// event loop's own socket reads (see tlsStream), and OpenSSL reads from it through the BIO below.
// It starts with a small buffer of its own, enough for most requests without a body; a read
// that fills it makes the next one use a record-sized buffer, taken from OpenSSL's allocator and
// given back as soon as OpenSSL has read it all, so an idle connection holds only the small one.
struct inbox {
  static constexpr std::size_t kSmall = 512;
  static constexpr std::size_t kLarge = 17 * 1024;  // a whole TLS record with its overhead

  inbox() = default;
  inbox(const inbox&) = delete;
  inbox& operator=(const inbox&) = delete;
  ~inbox() { OPENSSL_free(large); }

  // Room for the next receive; only called when empty.
  asio::mutable_buffer space() {
    if (grow && large == nullptr) large = static_cast<char*>(OPENSSL_malloc(kLarge));
    return buffer();
  }
  void received(std::size_t n) {
    end = n;
    grow = n == buffer().size();
  }
  std::size_t take(char* out, std::size_t len) {
    const std::size_t n = std::min(len, end - begin);
    std::memcpy(out, static_cast<const char*>(buffer().data()) + begin, n);
    begin += n;
    if (begin == end) {
      begin = end = 0;
      OPENSSL_free(large);
      large = nullptr;
    }
    return n;
  }
  bool empty() const { return begin == end; }
  asio::mutable_buffer buffer() {
    return large != nullptr ? asio::mutable_buffer(large, kLarge) : asio::mutable_buffer(small, kSmall);
  }

  std::size_t begin = 0;
  std::size_t end = 0;
  bool eof = false;      // the peer closed its side; OpenSSL sees it once the bytes before are read
  bool filling = false;  // a socket read into it is outstanding
  bool grow = false;     // the last read filled its buffer: more is likely waiting
  char* large = nullptr;
  char small[kSmall];
};

// A BIO that reads from an inbox and writes to the socket, with sends that never raise SIGPIPE: a
// peer that resets its connection must cost one connection, not the process (OpenSSL's own socket
// BIO writes with write()).
#ifdef _WIN32
using nativeSocket = SOCKET;
bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR; }
constexpr int kSendFlags = 0;
#else
using nativeSocket = int;
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

struct bioTarget {
  nativeSocket fd;
  inbox* in;
};

bioTarget& bioTargetOf(BIO* b) { return *static_cast<bioTarget*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const auto n = ::send(bioTargetOf(b).fd, data, len, kSendFlags);
  if (n < 0 && wouldBlock()) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  inbox& in = *bioTargetOf(b).in;
  if (len <= 0) return 0;
  if (in.empty()) {
    if (in.eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(in.take(data, static_cast<std::size_t>(len)));
}

int bioPuts(BIO* b, const char* text) { return bioWrite(b, text, static_cast<int>(std::strlen(text))); }

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* newStreamBIO(bioTarget* target) {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vesk stream");
    if (m == nullptr) std::abort();
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(kMethod);
  if (b == nullptr) std::abort();
  BIO_set_data(b, target);
  return b;
}

// A TLS stream that runs OpenSSL on the socket with no buffers of records between them but a small
// inbox. OpenSSL sends records to the descriptor itself; it reads them from the inbox, which the
// stream fills with a socket read of the event loop whenever OpenSSL asks for more. A read that
// leaves the socket empty lets the next one wait for data without trying the socket first
// (DrainingBuffer), and waiting by reading, not by a readiness wait, spares the event loop a
// re-arm of the descriptor: a request on a kept-alive connection costs one receive and one send.
// Compared with a stream that pumps records through a memory BIO pair, a connection holds no
// record buffers of its own while idle (four of ~17 KiB each there), OpenSSL's are given back too
// (SSL_MODE_RELEASE_BUFFERS), and records sent are not copied at all; received bytes are copied
// once, from the inbox, which costs far less than the system calls it saves. One read and one
// write may be outstanding at once, as on a socket.
class tlsStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  tlsStream(tcp::socket socket, ssl::context& ctx)
      : socket_(std::move(socket)),
        target_{socket_.native_handle(), &inbox_},
        ssl_(SSL_new(ctx.native_handle())) {
    if (ssl_ == nullptr) std::abort();  // no memory for a session: nothing sensible is left to do
    BIO* bio = newStreamBIO(&target_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL takes whole inbox loads, not a record header and then its body. Every read asks
    // OpenSSL before waiting for the socket, so records it has read ahead are never left waiting.
    SSL_set_read_ahead(ssl_, 1);
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~tlsStream() { SSL_free(ssl_); }
  tlsStream(const tlsStream&) = delete;
  tlsStream& operator=(const tlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(ssl::stream_base::handshake_type type, Token&& token) {
    if (type == ssl::stream_base::server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
    return run<void>([this](std::size_t&) { return SSL_do_handshake(ssl_); }, std::forward<Token>(token));
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return run<void>(
        [this](std::size_t&) {
          const int r = SSL_shutdown(ssl_);
          return r == 0 ? 1 : r;  // close_notify sent; the peer's is not awaited
        },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const asio::mutable_buffer b = firstBuffer(buffers);
    return run<std::size_t>(
        [this, b](std::size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_read_ex(ssl_, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const asio::const_buffer b = firstBuffer(buffers);
    return run<std::size_t>(
        [this, b](std::size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_write_ex(ssl_, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

 private:
  // The first non-empty buffer: one record at a time is what OpenSSL takes anyway.
  template <class Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const Buffer b = *it;
      if (b.size() > 0) return b;
    }
    return Buffer{};
  }

  // How one OpenSSL call ended: done, wait for the socket, or failed with `ec`.
  enum class step { done, want_read, want_write, failed };
  step classify(int result, boost::system::error_code& ec) {
    if (result == 1) return step::done;
    const int err = SSL_get_error(ssl_, result);
    const unsigned long queued = ERR_peek_error();
    if (err == SSL_ERROR_WANT_READ) return step::want_read;
    if (err == SSL_ERROR_WANT_WRITE) return step::want_write;
    if (err == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if (err == SSL_ERROR_SYSCALL && queued == 0) {
      ec = errno != 0 && errno != EAGAIN ? boost::system::error_code(errno, boost::system::system_category())
                                         : boost::system::error_code(asio::error::eof);
    } else if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ec = asio::ssl::error::stream_truncated;  // closed without close_notify
    } else {
      ec = boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    }
    ERR_clear_error();
    return step::failed;
  }

  // Runs `call` (an OpenSSL operation returning 1 on success) until it succeeds or fails, waiting
  // for the socket whenever OpenSSL wants to read or write. A result known at once is delivered
  // inside the initiating call: a trip through the executor per record costs a dispatch and an
  // extra poll of the sockets, which is most of a request's overhead on a busy connection. Such
  // completions nest (the handler starts the next operation), so only a few may be on the stack at
  // once; past that the result goes through the executor, and the stack unwinds.
  template <class Size, class Call, class Token>
  auto run(Call call, Token&& token) {
    using Sig = std::conditional_t<std::is_void_v<Size>, void(boost::system::error_code),
                                   void(boost::system::error_code, std::size_t)>;
    return asio::async_compose<Token, Sig>(
        [this, call, started = false, posted = false, filling = false,
         result_ec = boost::system::error_code(), result_n = std::size_t{0}](
            auto& self, boost::system::error_code wait_ec = {}, std::size_t received = 0) mutable {
          auto finish = [&] {
            if constexpr (std::is_void_v<Size>) {
              self.complete(result_ec);
            } else {
              self.complete(result_ec, result_n);
            }
          };
          if (posted) return finish();
          const bool first = !started;
          started = true;
          if (filling) {
            filling = inbox_.filling = false;
            if (wait_ec == asio::error::eof) {
              inbox_.eof = true;  // OpenSSL tells a clean close from a cut one
              wait_ec = {};
            } else if (!wait_ec) {
              inbox_.received(received);
            }
          }
          if (wait_ec) {
            result_ec = wait_ec;
            return finish();
          }
          std::size_t n = 0;
          boost::system::error_code ec;
          // Once the transport is closed its descriptor number may belong to another connection:
          // OpenSSL must not touch it again.
          step outcome = step::failed;
          if (!socket_.is_open()) {
            ec = asio::error::bad_descriptor;
          } else {
            // Results are read from the thread's error queue, which must hold none from before.
            // (Clearing an empty queue costs as much as the read of a small record.)
            if (ERR_peek_error() != 0) ERR_clear_error();
            errno = 0;
            outcome = classify(call(n), ec);
          }
          switch (outcome) {
            case step::want_read:
              if (inbox_.filling) {
                // Another operation is filling the inbox (OpenSSL wants to read while it writes,
                // which it does not do once the handshake is over); its read wakes this one too.
                return socket_.async_wait(tcp::socket::wait_read, std::move(self));
              }
              inbox_.filling = filling = true;
              return socket_.async_read_some(DrainingBuffer{inbox_.space()}, std::move(self));
            case step::want_write:
              return socket_.async_wait(tcp::socket::wait_write, std::move(self));
            case step::done:
            case step::failed:
              result_ec = ec;
              result_n = n;
              break;
          }
          if (!first) return finish();
          if (inlineDepth < kMaxInlineDepth) {
            ++inlineDepth;
            finish();  // may destroy this stream: nothing of it is touched after
            --inlineDepth;
            return;
          }
          posted = true;
          asio::post(socket_.get_executor(), std::move(self));
        },
        token, socket_);
  }

  static constexpr int kMaxInlineDepth = 4;
  static inline thread_local int inlineDepth = 0;  // completions now delivered inline, nested

  tcp::socket socket_;
  inbox inbox_;
  bioTarget target_;
  SSL* ssl_;
};

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeServerTLS(std::string_view cert_pem, std::string_view key_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return Error(opensslError("tls minimum version"));
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Resumption rides on session tickets, which carry their own state; a server-side cache would
  // only add a lookup and a stored session (up to 20,480 of them) to every full handshake.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // One resumption ticket per full handshake, not OpenSSL's two: a client resumes with one, and
  // each ticket costs an encryption and a send on every new connection.
  SSL_CTX_set_num_tickets(native, 1);
  SSL_CTX_set_alpn_select_cb(native, alpnSelect, nullptr);

  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Error("tls certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return Error("tls key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    return Error(opensslError("tls: private key does not match certificate"));
  return ctx;
}

Result<tcp::acceptor> ListenTCP(const asio::any_io_executor& ex, std::uint16_t port) {
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  // Dual stack when the system has IPv6; IPv4 alone otherwise.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close();
      ec = asio::error::address_family_not_supported;
    }
  }
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error(where + "socket: " + lowerFirst(ec.message()));
  }
#ifndef _WIN32
  // Lets a restarted node bind while old connections linger in TIME_WAIT; on Windows the same
  // option would let another program take the port over, so it is left off there.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return Error(where + "bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + "listen: " + lowerFirst(ec.message()));
  return acceptor;
}

asio::awaitable<void> LingeringClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 4096> sink{};
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  };
  co_await WithTimeout(drain(socket), std::chrono::milliseconds(500));
}

std::string RemoteText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

struct HttpsServer::Impl : std::enable_shared_from_this<Impl> {
  struct Conn final : ConnObserver {
    explicit Conn(Impl* owner) : impl(owner) {}
    void SetIdle(bool value) override { idle = value; }
    bool ShuttingDown() const override { return impl->shutting_down; }
    Impl* impl;
    asio::cancellation_signal cancel;
    tcp::socket* socket = nullptr;
    bool idle = true;  // also during the TLS handshake: nothing of a request has arrived
  };

  Impl(asio::any_io_executor e, Handler h, std::shared_ptr<ssl::context> t, HttpsOptions o)
      : ex(std::move(e)), handler(std::move(h)), tls(std::move(t)), options(std::move(o)), drained(ex) {
    if (!options.error_log) options.error_log = stderrLog;
  }

  asio::awaitable<void> serveConn(tcp::socket socket, tcp::endpoint peer, std::list<Conn>::iterator conn) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Closed or shutting down before this task first ran: the cancellation found nothing to cancel,
    // and a connection that has sent nothing yet counts as idle.
    if (closed || shutting_down) {
      finish(conn);
      co_return;
    }
    const std::string remote = RemoteText(peer);
    if (!kAcceptedInheritOptions) setKeepAlive(socket);

    tlsStream stream(std::move(socket), *tls);
    conn->socket = &stream.next_layer();
    auto closeTransport = [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    };
    {
      detail::Deadline deadline(ex, closeTransport);
      deadline.ExpiresAfter(options.read_header_timeout);
      auto [hec] =
          co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      deadline.Clear();
      if (hec) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) {
          options.error_log("http: TLS handshake error from " + remote + ": " + handshakeText(hec));
        }
        finish(conn);
        co_return;
      }
    }

    ConnOptions conn_options;
    conn_options.read_header_timeout = options.read_header_timeout;
    conn_options.idle_timeout = options.idle_timeout;
    conn_options.remote = remote;
    conn_options.close_transport = closeTransport;
    conn_options.error_log = options.error_log;
    conn_options.observer = &*conn;
    const ConnEnd end = co_await ServeHttp(stream, handler, std::move(conn_options));

    // Say goodbye with close_notify, without waiting for the peer's: a peer that stopped reading
    // must not hold the connection, so the write is bounded too.
    if (stream.next_layer().is_open()) {
      SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
      detail::Deadline deadline(ex, closeTransport);
      deadline.ExpiresAfter(std::chrono::seconds(1));
      co_await stream.async_shutdown(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      deadline.Clear();
      if (end.linger) co_await LingeringClose(stream.next_layer());
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    }
    finish(conn);
  }

  static std::string handshakeText(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return "i/o timeout";
    return ec.message();
  }

  void finish(std::list<Conn>::iterator conn) {
    conns.erase(conn);
    if (conns.empty()) drained.cancel();
  }

  asio::any_io_executor ex;
  Handler handler;
  std::shared_ptr<ssl::context> tls;
  HttpsOptions options;
  std::list<Conn> conns;
  tcp::acceptor* listener = nullptr;
  asio::steady_timer drained;  // cancelled when the last connection ends
  bool shutting_down = false;
  bool closed = false;
};

HttpsServer::HttpsServer(asio::any_io_executor ex, Handler handler, std::shared_ptr<ssl::context> tls,
                         HttpsOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(handler), std::move(tls), std::move(options))) {}

HttpsServer::~HttpsServer() { Close(); }

asio::awaitable<Result<void>> HttpsServer::Serve(tcp::acceptor& listener) {
  auto impl = impl_;
  impl->listener = &listener;
  auto backoff = std::chrono::milliseconds(0);
  if (kAcceptedInheritOptions) setKeepAlive(listener);
  tcp::endpoint peer;  // filled in by each accept
  while (!impl->shutting_down && !impl->closed) {
    auto [ec, socket] = co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (impl->shutting_down || impl->closed) break;
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                             ec == asio::error::no_memory;
      if (!temporary) {
        impl->listener = nullptr;
        co_return Error("accept tcp: " + lowerFirst(ec.message()));
      }
      // Out of descriptors: wait for connections to end rather than spin.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer pause(impl->ex, backoff);
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec) break;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = impl->conns.emplace(impl->conns.end(), impl.get());
    asio::co_spawn(impl->ex, impl->serveConn(std::move(socket), peer, conn),
                   asio::bind_cancellation_slot(conn->cancel.slot(), [impl](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       impl->options.error_log(std::string("http: connection task failed: ") + x.what());
                     }
                   }));
  }
  impl->listener = nullptr;
  co_return Result<void>{};
}

asio::awaitable<bool> HttpsServer::Shutdown(std::chrono::steady_clock::duration limit) {
  auto impl = impl_;
  impl->shutting_down = true;
  if (impl->listener != nullptr) {
    boost::system::error_code ec;
    impl->listener->close(ec);
  }
  for (auto& conn : impl->conns) {
    if (conn.idle) conn.cancel.emit(asio::cancellation_type::terminal);
  }
  if (impl->conns.empty()) co_return true;
  impl->drained.expires_after(limit);
  co_await impl->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return impl->conns.empty();
}

void HttpsServer::Close() {
  impl_->closed = true;
  impl_->shutting_down = true;
  if (impl_->listener != nullptr) {
    boost::system::error_code ec;
    impl_->listener->close(ec);
  }
  for (auto& conn : impl_->conns) {
    conn.cancel.emit(asio::cancellation_type::terminal);
    if (conn.socket != nullptr) {
      boost::system::error_code ec;
      conn.socket->close(ec);
    }
  }
}

std::size_t HttpsServer::Connections() const { return impl_->conns.size(); }

}  // namespace vesk::api
