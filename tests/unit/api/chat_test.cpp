// POST /v1/chat through the real connection loop: validation, the event stream byte for byte,
// error mapping, keep-alive pings and clients that leave.

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace vesk::api::test {
namespace {

constexpr std::string_view kAuth = "Authorization: Bearer good-token\r\n";
constexpr std::string_view kHello = R"({"model":"llama3","messages":[{"role":"user","content":"hi"}]})";

class ChatTest : public ApiFixture {
 protected:
  // Calls Start before its one request, so the table-driven tests below call Start once per case;
  // RunCo drives the loop until the fetch's Response is ready.
  Response Chat(std::string_view body) {
    Start();
    return RunCo(io, Fetch(http->Port(), Post("/v1/chat", body, kAuth)));
  }

  // Parses with exceptions off, so a non-JSON body gives a discarded value instead of throwing;
  // then the fallback text, which carries the raw body, makes a failed comparison show what the
  // server actually sent.
  static std::string ErrorOf(const Response& r) {
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error")) return "(no error in " + r.body + ")";
    return parsed["error"].get<std::string>();
  }
};

TEST_F(ChatTest, RefusesBadRequestsWithTheirMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // exact message, or a prefix when it ends in "*"
  };
  // The cases expect the model check to treat U+00A0 (UTF-8 bytes C2 A0) as blank like ASCII
  // spaces, the role check to match case-sensitively and report the first bad index, and an empty
  // body to read "EOF" where a truncated one reads "unexpected EOF".
  const Case cases[] = {
      {"blank model", R"({"model":" \t ","messages":[{"role":"user","content":"hi"}]})", "model is required"},
      {"non-breaking spaces only",
       "{\"model\":\"\xC2\xA0\",\"messages\":[{\"role\":\"user\",\"content\":\"\"}]}", "model is required"},
      {"no messages key", R"({"model":"m"})", "messages are required"},
      {"empty messages", R"({"model":"m","messages":[]})", "messages are required"},
      {"capital role at 2",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"assistant","content":""},{"role":"User","content":"x"}]})",
       R"(messages[2]: unknown role "User")"},
      {"role with quote and control", R"({"model":"m","messages":[{"role":"a\"b\n\u0001","content":""}]})",
       R"(messages[0]: unknown role "a\"b\n\x01")"},
      {"empty role", R"({"model":"m","messages":[{"content":"x"}]})", R"(messages[0]: unknown role "")"},
      {"empty body", "", "invalid JSON: EOF"},
      {"cut short", R"({"model":"m",)", "invalid JSON: unexpected EOF"},
      {"not JSON", "hello", "invalid JSON: *"},
      {"wrong type", R"({"model":5,"messages":[]})", "invalid JSON: *"},
      {"messages not a list", R"({"model":"m","messages":{}})", "invalid JSON: *"},
  };
  for (const auto& c : cases) {
    const Response r = Chat(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    const std::string got = ErrorOf(r);
    // For "invalid JSON: *" the prefix is the 14 characters before the star, and got must be
    // longer than the 15-character pattern, so at least two characters of detail must follow the
    // colon and space.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Every case must be refused before the engine sees a request.
  EXPECT_TRUE(engine->requests.empty());
}

TEST_F(ChatTest, StreamsEachEventAsOneFrame) {
  engine->script = {FakeEngine::Think("hmm"), FakeEngine::Delta("Hel"),
                    FakeEngine::Delta("lo <b> & \xE2\x80\xA8"),
                    FakeEngine::Done(engine::Usage{3, 5, 50, 1234})};
  // Surrounding blanks are kept, unknown keys and a second value are ignored.
  const Response r = Chat(
      R"({"model":" llama3 ","messages":[{"role":"user","content":"hi","images":["aGk="]}],"think":false,"options":{"b":1,"a":[2]},"extra":1} {"x":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(r.chunked);
  // Each event is one "event: name\ndata: json\n\n" frame, in the same order as the script, ending
  // with done and its usage numbers.
  EXPECT_EQ(
      r.body,
      "event: thinking\ndata: {\"text\":\"hmm\"}\n\n"
      "event: delta\ndata: {\"text\":\"Hel\"}\n\n"
      "event: delta\ndata: {\"text\":\"lo \\u003cb\\u003e \\u0026 \\u2028\"}\n\n"
      "event: done\ndata: "
      "{\"usage\":{\"promptTokens\":3,\"outputTokens\":5,\"tokensPerSecond\":50,\"totalMs\":1234}}\n\n");
  ASSERT_EQ(engine->requests.size(), 1u);
  const auto& got = engine->requests[0];
  // The model name reaches the engine with its surrounding spaces, untrimmed.
  EXPECT_EQ(got.model, " llama3 ");
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].images, std::vector<std::string>{"aGk="});
  EXPECT_EQ(got.think, std::optional<bool>(false));
  // The expected text keeps the client's key order, b before a, so options are passed on without
  // reordering.
  EXPECT_EQ(got.options.dump(), R"({"b":1,"a":[2]})");
  // Settle comes before any log check, so that lines still being written are counted.
  Settle();
  EXPECT_TRUE(sink->Matching("chat failed").empty());
  // The access log holds exactly one line for the request, with the status the stream began with.
  const auto lines = sink->Matching("msg=request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("method=POST path=/v1/chat status=200 device=phone"), std::string::npos)
      << lines[0];
}

// A 4xx status from the engine is passed on, and so is one that is wrapped; a 5xx, a status of 0
// and a plain error without a status all become 502.
TEST_F(ChatTest, EngineFailureBeforeTheStreamIsAnHttpError) {
  struct Case {
    const char* name;
    Error error;
    int status;
  };
  const Case cases[] = {
      {"4xx passed on", engine::EngineError(404, "model \"x\" not found"), 404},
      {"429 passed on", engine::EngineError(429, "busy"), 429},
      {"5xx becomes 502", engine::EngineError(500, "out of memory"), 502},
      {"in-stream error becomes 502", engine::EngineError(0, "bad"), 502},
      {"transport error becomes 502", Error("dial tcp 127.0.0.1:11434: connect: connection refused"), 502},
      {"wrapped 4xx passed on", engine::EngineError(400, "bad options").Wrap("chat"), 400},
  };
  // The sink keeps lines across cases, so each case expects one more warning than the case before
  // it.
  int warnings = 0;
  for (const auto& c : cases) {
    engine->script = {FakeEngine::Fail(c.error)};
    const Response r = Chat(kHello);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
    // The body carries the error's own message(), whatever status the answer gets.
    EXPECT_EQ(ErrorOf(r), c.error.message()) << c.name;
    Settle();
    const auto lines = sink->Matching("chat failed");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(++warnings)) << c.name;
    EXPECT_NE(lines.back().find("level=WARN msg=\"chat failed\" component=api model=llama3 error="),
              std::string::npos)
        << lines.back();
  }
}

TEST_F(ChatTest, EngineFailureAfterTheStreamBeganIsAnErrorEvent) {
  // The delta has already gone out with status 200, so the failure can only be reported as an
  // error event; it is still logged as a warning.
  engine->script = {FakeEngine::Delta("par"), FakeEngine::Fail(engine::EngineError(0, "model crashed"))};
  const Response r = Chat(kHello);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "event: delta\ndata: {\"text\":\"par\"}\n\n"
            "event: error\ndata: {\"message\":\"model crashed\"}\n\n");
  Settle();
  const auto lines = sink->Matching("chat failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("model=llama3 error=\"model crashed\""), std::string::npos) << lines[0];
}

TEST_F(ChatTest, EngineNotReadyIsRefusedBeforeAnyStream) {
  // The status reports the engine as not ready with the text "starting", and that text ends the
  // 503 body.
  server.EngineStatus = []() -> asio::awaitable<engine::Status> { co_return engine::Status{false, "", true, "starting"}; };
  const Response r = Chat(kHello);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"engine unavailable: starting\"}\n");
  EXPECT_TRUE(engine->requests.empty());
}

TEST_F(ChatTest, PingsKeepASilentStreamAliveAndStopWithIt) {
  // With a 5 ms interval, a ping is due long before the gated engine gives out anything.
  server.PingInterval = std::chrono::milliseconds(5);
  engine->script = {FakeEngine::Gate(), FakeEngine::Delta("late"), FakeEngine::Done({})};
  Start();
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Connect(http->Port());
    RawClient<tcp::socket> c(s);
    co_await c.Send(Post("/v1/chat", kHello, kAuth));
    // The first frame of a silent engine is a ping, and it begins the stream.
    const std::string head = co_await c.ReadUntil(": ping\n\n");
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    // The gate opens only after a ping has been read, so the late delta follows the ping on a
    // stream that is already open.
    engine->gate.Set();
    // "0\r\n\r\n" is the closing zero-length chunk of the chunked body.
    const std::string all = co_await c.ReadUntil("0\r\n\r\n");
    // Nothing follows the last chunk: no ping after done.
    EXPECT_TRUE(
        all.ends_with("event: done\ndata: {\"usage\":{\"promptTokens\":0,\"outputTokens\":0,"
                      "\"tokensPerSecond\":0,\"totalMs\":0}}\n\n\r\n0\r\n\r\n"))
        << all;
    // The connection carries the next request.
    c.Buffered().clear();
    co_await c.Send(Get("/v1/health"));
    const Response next = co_await c.Read();
    EXPECT_EQ(next.status, 200);
  }());
}

// A zero or negative interval falls back to 15 seconds; a positive one is used as given.
TEST_F(ChatTest, ZeroOrNegativePingIntervalMeansFifteenSeconds) {
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    server.PingInterval = interval;
    EXPECT_EQ(server.pingInterval(), std::chrono::seconds(15));
  }
  server.PingInterval = std::chrono::seconds(2);
  EXPECT_EQ(server.pingInterval(), std::chrono::seconds(2));
}

TEST_F(ChatTest, ClientThatLeavesCancelsTheEngineWithoutComplaint) {
  struct Case {
    const char* name;
    std::vector<FakeEngine::Step> script;
    std::string wait_for;  // what the client reads before it leaves
  };
  const Case cases[] = {
      {"mid-stream", {FakeEngine::Delta("a"), FakeEngine::Hold()}, "event: delta"},
      {"engine silent from the start", {FakeEngine::Hold()}, ""},
  };
  for (const auto& c : cases) {
    engine->script = c.script;
    // Fresh signals on each case keep the second case's waits from being met by signals the first
    // case already set.
    engine->ended = Signal(io.get_executor());
    engine->started = Signal(io.get_executor());
    // The cancel count is cumulative, so each case checks for exactly one more.
    const int cancelled_before = engine->cancelled;
    Start();
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto s = co_await Connect(http->Port());
      RawClient<tcp::socket> client(s);
      co_await client.Send(Post("/v1/chat", kHello, kAuth));
      // When wait_for is empty the client leaves without reading anything, while the engine is
      // still silent.
      if (!c.wait_for.empty()) co_await client.ReadUntil(c.wait_for);
      // Waiting for the engine to start makes the close land while a request is in progress.
      co_await engine->started.Wait();
      s.close();
      // The engine ends only after it is cancelled, so this wait lets the cancel be counted before
      // the check below.
      co_await engine->ended.Wait();
    }());
    EXPECT_EQ(engine->cancelled, cancelled_before + 1) << c.name;
    Settle();
    EXPECT_TRUE(sink->Matching("chat failed").empty()) << c.name;
  }
  // Each of the two abandoned requests still gets its line in the access log.
  EXPECT_EQ(sink->Matching("msg=request").size(), 2u);
}

TEST_F(ChatTest, OversizedBodyIsRefusedAndTheClientStillReadsTheAnswer) {
  Start();
  const Response r = RunCo(
      io,
      [&]() -> asio::awaitable<Response> {
        auto s = co_await Connect(http->Port());
        RawClient<tcp::socket> c(s);
        // The client declares 100 bytes more than the limit allows.
        const std::size_t size = kChatBodyLimit + 100;
        std::string request = "POST /v1/chat HTTP/1.1\r\nHost: node\r\n" + std::string(kAuth) +
                              "Content-Length: " + std::to_string(size) + "\r\n\r\n{\"model\":\"";
        // The opening {"model":" is 10 bytes, and adding size - 10 letters makes the sent body
        // exactly the declared Content-Length.
        request.append(size - 10, 'a');
        // Write and read at once: the server answers before it has taken the whole body.
        auto ex = co_await asio::this_coro::executor;
        // The write runs as a task of its own, so the read below can take the early answer while
        // the body is still being sent.
        asio::co_spawn(
            ex,
            [&s, request]() -> asio::awaitable<void> {
              co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        Response answer = co_await c.Read();
        co_return answer;
      }(),
      std::chrono::seconds(30));
  EXPECT_EQ(r.status, 400);
  // The unread rest of the body leaves the connection unusable, so the answer closes it.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(ErrorOf(r), "invalid JSON: http: request body too large");
}

TEST_F(ChatTest, ExpectContinueGetsTheGoAheadWhenTheBodyIsRead) {
  engine->script = {FakeEngine::Done({})};
  Start();
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await Connect(http->Port());
    RawClient<tcp::socket> c(s);
    co_await c.Send("POST /v1/chat HTTP/1.1\r\nHost: node\r\n" + std::string(kAuth) +
                    "Expect: 100-continue\r\nContent-Length: " + std::to_string(kHello.size()) + "\r\n\r\n");
    // The interim 100 Continue must arrive before any body is sent; the client holds the body back
    // until it has read that answer.
    const std::string interim = co_await c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Buffered().clear();
    co_await c.Send(std::string(kHello));
    const Response r = co_await c.Read();
    EXPECT_EQ(r.status, 200);
    // The script holds only Done, so the stream's first and only frame is the done event.
    EXPECT_TRUE(r.body.starts_with("event: done\n")) << r.body;
  }());
}

}  // namespace
}  // namespace vesk::api::test
