// The HTTPS server over real TLS on loopback: protocol versions and ALPN, header time-outs, the
// graceful shut-down and Close, clients that vanish mid-stream, and where handshake failures go.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <random>

#include "api_fixture.h"
#include "store/store.h"

namespace vesk::api::test {
namespace {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

constexpr std::string_view kAuth = "Authorization: Bearer good-token\r\n";
constexpr std::string_view kHello = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})";

// A client TLS configuration that itself allows the versions in [min, max], so that a refusal can
// only come from the server.
std::shared_ptr<ssl::context> clientTLS(int min_version, int max_version) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // Old protocol versions are refused by the default security level on the client side too.
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_cipher_list(native, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(native, min_version);
  SSL_CTX_set_max_proto_version(native, max_version);
  ctx->set_verify_mode(ssl::verify_none);  // the app pins the fingerprint; nothing to verify here
  return ctx;
}

// The number of descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class HttpsServerTest : public ApiFixture {
 protected:
  // One certificate for the whole suite, made by the node's own store code.
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vesk-https-test-" + std::to_string(std::random_device{}()));
    auto store = store::Store::Open(dir);
    ASSERT_TRUE(store) << store.error().message();
    auto pair = (*store)->TLSCertificate("studio");
    ASSERT_TRUE(pair) << pair.error().message();
    cert_pem_ = pair->CertificatePEM();
    key_pem_ = pair->KeyPEM();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  ~HttpsServerTest() override {
    if (!https_) return;
    https_->Close();
    // Let the accept loop and every connection task unwind before the loop goes away.
    for (int i = 0; i < 1000 && (!serve_done_ || https_->Connections() > 0); ++i) {
      io.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(serve_done_);
    EXPECT_EQ(https_->Connections(), 0u);
  }

  void StartTLS(HttpsOptions options = {}) {
    options.error_log = [this](std::string_view line) { errors_.emplace_back(line); };
    auto tls = MakeServerTLS(cert_pem_, key_pem_);
    ASSERT_TRUE(tls) << tls.error().message();
    listener_.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener_->local_endpoint().port();
    https_.emplace(io.get_executor(), server.Handler(), *tls, std::move(options));
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          serve_result_ = co_await https_->Serve(*listener_);
          serve_done_ = true;
        },
        [](std::exception_ptr e) {
          if (e) ADD_FAILURE() << "Serve threw: " << ErrorFromException(e).message();
        });
  }

  // Runs the loop until `done` holds; fails the test when it does not within `limit`.
  template <class Pred>
  void RunUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done()) << "condition not reached in time";
  }

  struct Dialed {
    std::unique_ptr<TlsStream> stream;
    boost::system::error_code error;  // of the handshake
  };

  // Connects and handshakes; `alpn` is the offered protocol list in wire form (empty: none).
  asio::awaitable<Dialed> Dial(const std::shared_ptr<ssl::context>& ctx, std::string alpn = {}) {
    Dialed d;
    tcp::socket socket = co_await Connect(port_);
    d.stream = std::make_unique<TlsStream>(std::move(socket), *ctx);
    if (!alpn.empty()) {
      SSL_set_alpn_protos(d.stream->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
    }
    auto [ec] = co_await d.stream->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    d.error = ec;
    co_return d;
  }

  asio::awaitable<Dialed> DialModern() {
    Dialed d = co_await Dial(clientTLS(TLS1_2_VERSION, TLS1_3_VERSION));
    EXPECT_FALSE(d.error) << d.error.message();
    co_return d;
  }

  // Whether the server ended the connection: the next read fails instead of delivering bytes.
  static asio::awaitable<bool> ReadEnds(TlsStream& s) {
    char byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec.failed();
  }

  std::vector<std::string> HandshakeErrors() const {
    std::vector<std::string> out;
    for (const auto& e : errors_) {
      if (e.starts_with("http: TLS handshake error from 127.0.0.1:")) out.push_back(e);
    }
    return out;
  }

  static inline std::string cert_pem_;
  static inline std::string key_pem_;
  std::optional<tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::optional<HttpsServer> https_;
  std::vector<std::string> errors_;
  Result<void> serve_result_;
  bool serve_done_ = false;
};

TEST_F(HttpsServerTest, ServesTLS12And13AndRefusesOlderVersions) {
  StartTLS();
  struct Case {
    const char* name;
    int version;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    RunCo(io, [&]() -> asio::awaitable<void> {
      Dialed d = co_await Dial(clientTLS(c.version, c.version));
      if (!c.accepted) {
        EXPECT_TRUE(d.error) << c.name;
        co_return;
      }
      EXPECT_FALSE(d.error) << c.name << ": " << d.error.message();
      if (d.error) co_return;
      EXPECT_EQ(SSL_version(d.stream->native_handle()), c.version) << c.name;
      RawClient<TlsStream> client(*d.stream);
      co_await client.Send(Get("/v1/health"));
      const Response r = co_await client.Read();
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_EQ(r.body, "{\"ok\":true,\"version\":\"dev-test\"}\n") << c.name;
    }());
    if (!c.accepted) {
      // The refusal is the server's: it reports the failed handshake.
      RunUntil([&] { return HandshakeErrors().size() == refused + 1; });
      ++refused;
    }
  }
  EXPECT_EQ(HandshakeErrors().size(), 2u);
}

TEST_F(HttpsServerTest, AgreesOnHttp11ByAlpnOrWorksWithout) {
  StartTLS();
  struct Case {
    const char* name;
    std::string offer;  // wire form: length-prefixed names
    std::string want;
  };
  const Case cases[] = {
      {"h2 and http/1.1 offered", std::string("\x02h2\x08http/1.1", 12), "http/1.1"},
      {"http/1.1 offered", std::string("\x08http/1.1", 9), "http/1.1"},
      {"no ALPN", "", ""},
  };
  for (const auto& c : cases) {
    RunCo(io, [&]() -> asio::awaitable<void> {
      Dialed d = co_await Dial(clientTLS(TLS1_2_VERSION, TLS1_3_VERSION), c.offer);
      EXPECT_FALSE(d.error) << c.name << ": " << d.error.message();
      if (d.error) co_return;
      const unsigned char* selected = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(d.stream->native_handle(), &selected, &len);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(selected), len), c.want) << c.name;
      RawClient<TlsStream> client(*d.stream);
      co_await client.Send(Get("/v1/health"));
      const Response r = co_await client.Read();
      EXPECT_EQ(r.status, 200) << c.name;
    }());
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(HttpsServerTest, SlowClientsAreCutAtTheHeaderTimeoutWhileOthersAreServed) {
  // Long enough that the prompt client is surely served before the slow ones are cut, so the
  // order below shows that one stalled connection holds up no other.
  HttpsOptions options;
  options.read_header_timeout = std::chrono::seconds(2);
  StartTLS(options);
  struct Case {
    const char* name;
    bool handshake;
    std::string sent;  // after the handshake
  };
  const Case cases[] = {
      {"no handshake", false, ""},
      {"handshake, then silence", true, ""},
      {"half a header", true, "GET /v1/health HTTP/1.1\r\nHost: no"},
  };
  std::vector<bool> cut(std::size(cases), false);
  bool served = false;
  bool served_before_any_cut = false;
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = clientTLS(TLS1_2_VERSION, TLS1_3_VERSION);
        // The slow clients, each waiting for the server to give up on it.
        std::vector<std::unique_ptr<TlsStream>> slow;
        for (const auto& c : cases) {
          if (c.handshake) {
            Dialed d = co_await Dial(ctx);
            EXPECT_FALSE(d.error) << c.name;
            if (!c.sent.empty()) {
              co_await asio::async_write(*d.stream, asio::buffer(c.sent), asio::use_awaitable);
            }
            slow.push_back(std::move(d.stream));
          } else {
            slow.push_back(std::make_unique<TlsStream>(co_await Connect(port_), *ctx));
          }
        }
        for (std::size_t i = 0; i < slow.size(); ++i) {
          asio::co_spawn(
              ex,
              [&, i, s = slow[i].get()]() -> asio::awaitable<void> {
                // Without a handshake the client reads the raw socket: the server closes it.
                bool ended;
                if (cases[i].handshake) {
                  ended = co_await ReadEnds(*s);
                } else {
                  char byte;
                  auto [ec, n] = co_await s->next_layer().async_read_some(asio::buffer(&byte, 1),
                                                                          asio::as_tuple(asio::use_awaitable));
                  ended = ec.failed();
                }
                EXPECT_TRUE(ended) << cases[i].name;
                cut[i] = true;
              },
              asio::detached);
        }
        Dialed prompt = co_await DialModern();
        RawClient<TlsStream> client(*prompt.stream);
        co_await client.Send(Get("/v1/health"));
        const Response r = co_await client.Read();
        EXPECT_EQ(r.status, 200);
        served = true;
        served_before_any_cut = std::find(cut.begin(), cut.end(), true) == cut.end();
        while (std::find(cut.begin(), cut.end(), false) != cut.end()) co_await SleepFor(std::chrono::milliseconds(10));
      }(),
      std::chrono::seconds(20));
  EXPECT_TRUE(served);
  EXPECT_TRUE(served_before_any_cut);
  // Only the client that never completed its handshake is a handshake failure; the others were
  // cut without a request, so the request log has the prompt client's line alone.
  const auto handshakes = HandshakeErrors();
  ASSERT_EQ(handshakes.size(), 1u) << ::testing::PrintToString(errors_);
  EXPECT_TRUE(handshakes[0].ends_with(": i/o timeout")) << handshakes[0];
  RunUntil([&] { return https_->Connections() == 1; });  // the prompt client's keep-alive
  EXPECT_EQ(sink->Matching("msg=request").size(), 1u);
}

TEST_F(HttpsServerTest, ShutdownClosesIdleConnectionsAndWaitsForTheActiveRequest) {
  engine->script = {FakeEngine::Delta("a"), FakeEngine::Gate(), FakeEngine::Delta("b"), FakeEngine::Done({})};
  StartTLS();
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Dialed busy = co_await DialModern();
    RawClient<TlsStream> chat(*busy.stream);
    co_await chat.Send(Post("/v1/chat", kHello, kAuth));
    co_await chat.ReadUntil("event: delta");

    Dialed idle = co_await DialModern();
    RawClient<TlsStream> health(*idle.stream);
    co_await health.Send(Get("/v1/health"));
    const Response first = co_await health.Read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(https_->Connections(), 2u);

    std::optional<bool> finished;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { finished = co_await https_->Shutdown(std::chrono::seconds(30)); },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // Shutdown has run up to its wait

    // Accepting stopped at once.
    tcp::socket late(ex);
    auto [cec] = co_await late.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(cec, asio::error::connection_refused) << cec.message();
    // The idle keep-alive connection is closed.
    const bool idle_closed = co_await ReadEnds(*idle.stream);
    EXPECT_TRUE(idle_closed);
    EXPECT_FALSE(finished.has_value());
    EXPECT_EQ(https_->Connections(), 1u);

    // The active request ends normally, and then its connection closes.
    engine->gate.Set();
    const std::string all = co_await chat.ReadUntil("0\r\n\r\n");
    // (Raw bytes: each event is a chunk of its own.)
    EXPECT_NE(all.find("event: delta\ndata: {\"text\":\"b\"}\n\n"), std::string::npos) << all;
    EXPECT_NE(all.find("event: done\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n0\r\n\r\n")) << all;
    chat.Buffered().clear();
    const bool busy_closed = co_await chat.Closed();
    EXPECT_TRUE(busy_closed);
    while (!finished) co_await SleepFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(*finished);
  }());
  EXPECT_EQ(https_->Connections(), 0u);
  RunUntil([&] { return serve_done_; });
  EXPECT_TRUE(serve_result_);
  EXPECT_EQ(engine->cancelled, 0);
}

TEST_F(HttpsServerTest, ShutdownPastItsLimitReportsFalseAndCloseEndsTheRest) {
  engine->script = {FakeEngine::Delta("a"), FakeEngine::Hold()};
  StartTLS();
  RunCo(io, [&]() -> asio::awaitable<void> {
    Dialed busy = co_await DialModern();
    RawClient<TlsStream> chat(*busy.stream);
    co_await chat.Send(Post("/v1/chat", kHello, kAuth));
    co_await chat.ReadUntil("event: delta");

    const bool finished = co_await https_->Shutdown(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished);
    EXPECT_EQ(https_->Connections(), 1u);
    EXPECT_EQ(engine->cancelled, 0);

    https_->Close();
    co_await engine->ended.Wait();
    chat.Buffered().clear();
    const bool closed = co_await chat.Closed();
    EXPECT_TRUE(closed);
  }());
  RunUntil([&] { return https_->Connections() == 0 && serve_done_; });
  EXPECT_EQ(engine->cancelled, 1);
  EXPECT_TRUE(serve_result_);
}

TEST_F(HttpsServerTest, HundredsOfClientsVanishingMidStreamLeaveNothingBehind) {
  constexpr int kClients = 200;
  engine->script = {FakeEngine::Delta("a"), FakeEngine::Hold()};
  StartTLS();
  const std::size_t fds_before = openDescriptors();
  RunCo(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ctx = clientTLS(TLS1_2_VERSION, TLS1_3_VERSION);
        int streaming = 0;
        int gone = 0;
        for (int i = 0; i < kClients; ++i) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                Dialed d = co_await Dial(ctx);
                EXPECT_FALSE(d.error) << d.error.message();
                if (d.error) {
                  ++gone;
                  co_return;
                }
                RawClient<TlsStream> client(*d.stream);
                co_await client.Send(Post("/v1/chat", kHello, kAuth));
                const std::string got = co_await client.ReadUntil("event: delta");
                EXPECT_NE(got.find("event: delta"), std::string::npos);
                ++streaming;
                // Every stream is open at once before any client leaves.
                while (streaming < kClients) co_await SleepFor(std::chrono::milliseconds(5));
                // Gone without close_notify, as a phone that lost its network or was killed.
                d.stream->next_layer().close();
                ++gone;
              },
              [](std::exception_ptr e) {
                if (e) ADD_FAILURE() << "client: " << ErrorFromException(e).message();
              });
        }
        while (gone < kClients) co_await SleepFor(std::chrono::milliseconds(5));
      }(),
      std::chrono::seconds(60));
  RunUntil([&] { return https_->Connections() == 0 && engine->cancelled == kClients; }, std::chrono::seconds(30));
  EXPECT_EQ(https_->Connections(), 0u);
  EXPECT_EQ(engine->requests.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(engine->cancelled, kClients);
  EXPECT_EQ(openDescriptors(), fds_before);
  EXPECT_TRUE(sink->Matching("chat failed").empty());
  EXPECT_EQ(sink->Matching("method=POST path=/v1/chat status=200").size(),
            static_cast<std::size_t>(kClients));
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

// Requests reach the server's TLS layer in pieces of every size: within one small read, filling it
// exactly, across many record-sized reads, and as a trickle of tiny records; two requests share
// each connection, so whatever the first leaves unread must stay for the second.
TEST_F(HttpsServerTest, RequestsArriveWholeWhateverTheSizeOfTheirPieces) {
  const struct {
    std::size_t content;
    std::size_t piece;  // bytes per client write (one record each); 0: the request in one write
  } cases[] = {
      {2, 0}, {300, 0}, {900, 0}, {17000, 0}, {300000, 0}, {2, 7}, {3000, 101},
  };
  StartTLS();
  for (const auto& c : cases) {
    SCOPED_TRACE("content " + std::to_string(c.content) + ", pieces of " + std::to_string(c.piece));
    engine->requests.clear();
    engine->script = {FakeEngine::Done({})};
    std::string content(c.content, 'x');
    for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + content + "\"}]}";
    const std::string request = Post("/v1/chat", body, kAuth);
    RunCo(
        io,
        [&]() -> asio::awaitable<void> {
          Dialed d = co_await DialModern();
          if (d.error) co_return;
          RawClient<TlsStream> client(*d.stream);
          for (int round = 0; round < 2; ++round) {
            engine->script = {FakeEngine::Done({})};
            if (c.piece == 0) {
              co_await client.Send(request);
            } else {
              for (std::size_t at = 0; at < request.size(); at += c.piece) {
                co_await client.Send(request.substr(at, c.piece));
              }
            }
            Response r = co_await client.Read();
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_NE(r.body.find("event: done"), std::string::npos) << r.body;
          }
        }(),
        std::chrono::seconds(30));
    ASSERT_EQ(engine->requests.size(), 2u);
    for (const auto& seen : engine->requests) {
      ASSERT_EQ(seen.messages.size(), 1u);
      EXPECT_TRUE(seen.messages[0].content == content)
          << "content of " << seen.messages[0].content.size() << " bytes";
    }
  }
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
}

TEST_F(HttpsServerTest, ClientsThatResetMidAnswerCostOnlyTheirConnection) {
  // A reset peer turns the server's next sends into EPIPE; were that a SIGPIPE, this test binary
  // would die with the server.
  StartTLS();
  RunCo(io, [&]() -> asio::awaitable<void> {
    // Reset right after the handshake (the server's goodbye meets the reset), and with fifty
    // requests whose answers are being written.
    for (const int requests : {0, 50, 0, 50}) {
      Dialed d = co_await DialModern();
      if (d.error) co_return;
      std::string pipelined;
      for (int j = 0; j < requests; ++j) pipelined += Get("/v1/health");
      if (requests > 0) co_await asio::async_write(*d.stream, asio::buffer(pipelined), asio::use_awaitable);
      d.stream->next_layer().set_option(asio::socket_base::linger(true, 0));
      d.stream->next_layer().close();  // RST, with answers still on their way
    }
  }());
  RunUntil([&] { return https_->Connections() == 0; });
  RunCo(io, [&]() -> asio::awaitable<void> {
    Dialed d = co_await DialModern();
    if (d.error) co_return;
    RawClient<TlsStream> client(*d.stream);
    co_await client.Send(Get("/v1/health"));
    const std::string got = co_await client.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  }());
}

TEST_F(HttpsServerTest, HandshakeFailuresGoToTheErrorLogNotTheRequestLog) {
  StartTLS();
  struct Case {
    const char* name;
    std::string bytes;  // sent in place of a handshake
    std::string want;   // the end of the logged line
  };
  const Case cases[] = {
      {"plain HTTP", Get("/v1/health"), ""},
      {"closed at once", "", ": EOF"},
  };
  for (const auto& c : cases) {
    const std::size_t before = HandshakeErrors().size();
    RunCo(io, [&]() -> asio::awaitable<void> {
      tcp::socket s = co_await Connect(port_);
      if (!c.bytes.empty()) co_await asio::async_write(s, asio::buffer(c.bytes), asio::use_awaitable);
      s.shutdown(tcp::socket::shutdown_send);
      char byte;
      // The server ends the connection (it may send an alert first).
      for (int i = 0; i < 100; ++i) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
    }());
    RunUntil([&] { return HandshakeErrors().size() == before + 1; });
    const auto lines = HandshakeErrors();
    if (lines.size() == before + 1) {
      EXPECT_TRUE(lines.back().ends_with(c.want)) << c.name << ": " << lines.back();
    }
  }
  EXPECT_TRUE(sink->Lines().empty()) << ::testing::PrintToString(sink->Lines());
}

}  // namespace
}  // namespace vesk::api::test
