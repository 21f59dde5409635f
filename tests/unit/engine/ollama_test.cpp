/*
 * Exercises the engine client from NewOllama against a FakeEngine HTTP server that runs on the
 * fixture's io_context. It covers model listing with cached capability lookups, version checks,
 * the wording of HTTP, decode and transport errors, and streamed chat. Each test registers
 * handlers or canned replies on the fake, runs one client coroutine to completion with RunCo, then
 * checks both the result and the requests the fake recorded. Chat tests pass an EventSink that
 * records what the client delivers, so event order, flushing and refusal by the sink are checked
 * alongside the final Result.
 */
#include "engine/ollama.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/json.h"
#include "support/fake_engine.h"
#include "support/run_co.h"

namespace vesk::engine {
namespace {

using nlohmann::ordered_json;
using test::FakeEngine;
using test::RunCo;
using namespace std::chrono_literals;

// Collects events; refuses the event numbered `refuse_at` (0-based) when set.
class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(std::optional<std::size_t> refuse_at = std::nullopt) : refuse_at_(refuse_at) {}
  asio::awaitable<Result<void>> OnEvent(const Event& event) override {
    // The refused event is still recorded before the error is returned, so refusing at 0 leaves
    // exactly one event in the list, which ChatStopsAtOnceWhenTheSinkRefuses counts on.
    if (refuse_at_ && events.size() == *refuse_at_) {
      events.push_back(event);
      co_return Error("device went away");
    }
    events.push_back(event);
    co_return Result<void>{};
  }
  std::vector<Event> events;

 private:
  std::optional<std::size_t> refuse_at_;
};

// Pairs what Chat returned with a copy of every event the sink received, so callers can inspect
// both after the sink is gone.
struct ChatOutcome {
  Result<void> result;
  std::vector<Event> events;
};

class OllamaTest : public ::testing::Test {
 protected:
  // Serves the same reply to every POST /api/chat, builds a fresh client for the fake's URL and
  // drives one Chat through a RecordingSink. The default request asks model "m" with a single user
  // message "hi", and refuse_at is passed straight to the sink.
  ChatOutcome chatWith(FakeEngine::Reply reply, ChatRequest request = {"m", {{"user", "hi", {}}}, {}, {}},
                       std::optional<std::size_t> refuse_at = std::nullopt) {
    engine.Handle("POST", "/api/chat", [reply](const FakeEngine::Request&) { return reply; });
    auto ollama = NewOllama(engine.URL());
    RecordingSink sink(refuse_at);
    // Generous: the 8 MiB lines take a while under the sanitizers on a busy machine.
    auto result = RunCo(io, ollama->Chat(std::move(request), sink), std::chrono::seconds(60));
    return {result, sink.events};
  }

  // The fake engine uses this io_context's executor, so io is declared first: it is built before
  // engine and destroyed after it.
  asio::io_context io;
  FakeEngine engine{io.get_executor()};
};

// Builds one /api/tags entry with a fixed size of 42 and fixed details. The capabilities key is
// written only when caps holds a value. Omitting the argument leaves the key out, nullptr writes
// an explicit JSON null, and ordered_json::array() writes an empty list; the model tests treat
// these three forms differently.
ordered_json tag(const std::string& name, const std::string& digest, std::optional<ordered_json> caps = {}) {
  ordered_json t = {{"name", name},
                    {"size", 42},
                    {"digest", digest},
                    {"details", {{"family", "llama"}, {"parameter_size", "8B"}, {"quantization_level", "Q4"}}}};
  if (caps) t["capabilities"] = *caps;
  return t;
}

// Model names in the order Models returned them, for checking the sort.
std::vector<std::string> names(const std::vector<Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.name);
  return out;
}

TEST_F(OllamaTest, TrailingSlashesAreRemoved) {
  // The three trailing slashes are dropped, so BaseURL equals the fake's URL and the listing goes
  // to /api/tags without doubled slashes.
  auto ollama = NewOllama(engine.URL() + "///");
  EXPECT_EQ(ollama->BaseURL(), engine.URL());
  auto models = RunCo(io, ollama->Models());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_TRUE(models->empty());
  ASSERT_EQ(engine.Requests().size(), 1u);
  EXPECT_EQ(engine.Requests()[0].target, "/api/tags");
  EXPECT_EQ(engine.Requests()[0].method, "GET");
  // A GET without a body carries no Content-Type, unlike the /api/show lookups checked in the next
  // test.
  EXPECT_FALSE(engine.Requests()[0].Header("Content-Type"));
}

TEST_F(OllamaTest, ModelsSortedWithDetailsAndCachedCapabilities) {
  // Four capability forms: llama3:8b has no key, Gemma:2b an explicit empty list, alpha a filled
  // list and vision a JSON null. Only the missing key and the null lead to an /api/show lookup,
  // hence the two lookups expected below.
  engine.SetModels(ordered_json::array({tag("llama3:8b", "d1"), tag("Gemma:2b", "d2", ordered_json::array()),
                                        tag("alpha", "d3", ordered_json::array({"completion"})),
                                        tag("vision", "d4", nullptr)}));
  engine.SetCapabilities("llama3:8b", {"completion", "tools"});
  engine.SetCapabilities("vision", {"completion", "vision"});
  auto ollama = NewOllama(engine.URL());

  auto models = RunCo(io, ollama->Models());
  ASSERT_TRUE(models) << models.error().message();
  // The order ignores case. Plain byte order would put "Gemma:2b" first because 'G' (71) sorts
  // before 'a' (97), yet "alpha" leads here.
  EXPECT_EQ(names(*models), (std::vector<std::string>{"alpha", "Gemma:2b", "llama3:8b", "vision"}));
  EXPECT_EQ((*models)[0].capabilities, std::vector<std::string>{"completion"});
  EXPECT_TRUE((*models)[1].capabilities.empty());  // an explicit [] is not looked up
  EXPECT_EQ((*models)[2].capabilities, (std::vector<std::string>{"completion", "tools"}));
  EXPECT_EQ((*models)[3].capabilities, (std::vector<std::string>{"completion", "vision"}));
  EXPECT_EQ((*models)[2].family, "llama");
  EXPECT_EQ((*models)[2].parameter_size, "8B");
  EXPECT_EQ((*models)[2].quantization, "Q4");
  EXPECT_EQ((*models)[2].size, 42);
  EXPECT_EQ(engine.RequestCount("/api/show"), 2u);
  for (const auto& r : engine.Requests()) {
    if (r.target != "/api/show") continue;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Either body is accepted, so the check does not depend on which lookup was sent first.
    EXPECT_TRUE(r.body == R"({"model":"llama3:8b"})" || r.body == R"({"model":"vision"})") << r.body;
  }

  // Warm: one request, the listing itself.
  auto again = RunCo(io, ollama->Models());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *models);
  // The listing is fetched again but no lookup repeats, so cached capabilities outlive a single
  // Models call.
  EXPECT_EQ(engine.RequestCount("/api/show"), 2u);
  EXPECT_EQ(engine.RequestCount("/api/tags"), 2u);

  // A new digest under the same name is a new model.
  engine.SetModels(ordered_json::array({tag("llama3:8b", "d9")}));
  engine.SetCapabilities("llama3:8b", {"completion"});
  auto replaced = RunCo(io, ollama->Models());
  ASSERT_TRUE(replaced);
  // llama3:8b keeps its name but now has digest d9, so its old tools capability is not reused and
  // a third lookup fetches the new answer.
  EXPECT_EQ((*replaced)[0].capabilities, std::vector<std::string>{"completion"});
  EXPECT_EQ(engine.RequestCount("/api/show"), 3u);
}

TEST_F(OllamaTest, FailedLookupIsNotCachedButAnswerWithoutCapabilitiesIs) {
  // "missing" gets a 404 from /api/show, while "plain" gets a 200 whose body has no capabilities
  // key.
  engine.SetModels(ordered_json::array({tag("missing", "d1"), tag("plain", "d2")}));
  engine.Handle("POST", "/api/show", [](const FakeEngine::Request& r) {
    if (r.body.find("missing") != std::string::npos) return FakeEngine::JSON(404, R"({"error":"model not found"})");
    return FakeEngine::JSON(200, R"({"license":"x"})");
  });
  auto ollama = NewOllama(engine.URL());
  // Round one looks both models up; round two retries only the failed one, because the empty
  // answer for "plain" was cached.
  for (int round = 1; round <= 2; ++round) {
    auto models = RunCo(io, ollama->Models());
    ASSERT_TRUE(models) << models.error().message();
    ASSERT_EQ(models->size(), 2u);
    EXPECT_TRUE((*models)[0].capabilities.empty());
    EXPECT_TRUE((*models)[1].capabilities.empty());
    // Even an empty list is encoded, as "capabilities":[], rather than dropped.
    EXPECT_EQ(json::Encode(ToJSON((*models)[0])).find(R"("capabilities":[])") != std::string::npos, true);
  }
  // "missing" was asked twice, "plain" once.
  EXPECT_EQ(engine.RequestCount("/api/show"), 3u);
}

// Every non-2xx answer to the listing becomes a kEngine error carrying the status and worded
// "engine returned <status>: <detail>". The detail is the JSON error field when it is present and
// non-empty; otherwise it is the trimmed body.
TEST_F(OllamaTest, UnsuccessfulAnswersBecomeEngineErrors) {
  struct Case {
    const char* name;
    FakeEngine::Reply reply;
    int status;
    std::string message;
  };
  // 70000 bytes is over the 65536-byte cap, so the last two cases show the body being cut before
  // it is parsed.
  std::string big(70000, 'x');
  // An empty error key falls back to the trimmed body, with the spaces removed and the braces
  // kept. In the last case the cut falls inside the x's, so the first 65536 bytes no longer parse
  // as JSON and are used as raw text.
  const Case cases[] = {
      {"JSON error preferred", FakeEngine::JSON(404, R"({"error":"model not found"})"), 404, "model not found"},
      {"plain text trimmed", FakeEngine::JSON(500, "  out of memory \n"), 500, "out of memory"},
      {"empty body", FakeEngine::JSON(502, ""), 502, ""},
      {"empty error key gives the whole text", FakeEngine::JSON(400, R"( {"error":""} )"), 400, R"({"error":""})"},
      {"cut at 64 KiB", FakeEngine::JSON(500, big), 500, big.substr(0, 65536)},
      {"JSON cut at 64 KiB no longer parses", FakeEngine::JSON(500, R"({"error":")" + big + R"("})"), 500,
       (R"({"error":")" + big).substr(0, 65536)},
  };
  for (const auto& c : cases) {
    // Each case expects its own reply, so each new registration must take precedence over the
    // previous case's.
    engine.Handle("GET", "/api/tags", [reply = c.reply](const FakeEngine::Request&) { return reply; });
    auto ollama = NewOllama(engine.URL());
    auto models = RunCo(io, ollama->Models());
    ASSERT_FALSE(models) << c.name;
    EXPECT_TRUE(models.error().Is(ErrorKind::kEngine)) << c.name;
    EXPECT_EQ(models.error().engineStatus(), c.status) << c.name;
    EXPECT_EQ(models.error().message(), "engine returned " + std::to_string(c.status) + ": " + c.message) << c.name;
  }
}

// A 200 whose body fails to decode is an error of a kind other than kEngine. The message names the
// JSON path and types, for example models[0].name. The not-JSON case only checks that decoding
// fails.
TEST_F(OllamaTest, BadSuccessfulAnswersAreDecoderErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"wrong type", R"({"models":{"a":1}})", "json: cannot unmarshal object into field models of type array"},
      {"wrong entry type", R"({"models":[{"name":5}]})",
       "json: cannot unmarshal number into field models[0].name of type string"},
      {"not JSON", "hello", ""},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    engine.Handle("GET", "/api/tags", [body = c.body](const FakeEngine::Request&) { return FakeEngine::JSON(200, body); });
    auto ollama = NewOllama(engine.URL());
    auto models = RunCo(io, ollama->Models());
    ASSERT_FALSE(models) << c.name;
    EXPECT_FALSE(models.error().Is(ErrorKind::kEngine)) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(models.error().message(), c.want) << c.name;
    }
  }
  // Version decodes an object, so an array body fails with the top-level form of the message,
  // "into value of type object".
  engine.SetVersion("");
  engine.Handle("GET", "/api/version", [](const FakeEngine::Request&) { return FakeEngine::JSON(200, "[1]"); });
  auto version = RunCo(io, NewOllama(engine.URL())->Version());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "json: cannot unmarshal array into value of type object");
}

TEST_F(OllamaTest, TransportErrorsNameTheRequest) {
  asio::io_context other;
  std::string url;
  {
    // Destroying this fake at the end of the block leaves behind a URL whose port refuses
    // connections.
    FakeEngine closed(other.get_executor());
    url = closed.URL();
  }  // nothing listens there any more
  auto ollama = NewOllama(url);
  auto version = RunCo(io, ollama->Version());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "Get \"" + url + "/api/version\": dial tcp " + url.substr(7) +
                                           ": connect: connection refused");

  engine.Handle("GET", "/api/tags", [](const FakeEngine::Request&) {
    FakeEngine::Reply r;
    // A raw reply is written to the socket as given rather than as an HTTP response. Only the
    // prefix naming the method and URL is checked.
    r.raw = true;
    r.body = "garbage\r\n\r\n";
    return r;
  });
  auto models = RunCo(io, NewOllama(engine.URL())->Models());
  ASSERT_FALSE(models);
  // rfind with position 0 returning 0 is a starts-with test.
  EXPECT_EQ(models.error().message().rfind("Get \"" + engine.URL() + "/api/tags\": ", 0), 0u)
      << models.error().message();

  // An https base URL fails with an unsupported-scheme message rather than a connection error.
  auto https = RunCo(io, NewOllama("https://127.0.0.1:1")->Version());
  ASSERT_FALSE(https);
  EXPECT_NE(https.error().message().find("unsupported protocol scheme \"https\""), std::string::npos);
}

TEST_F(OllamaTest, VersionGivesUpAfterTwoSecondsModelsWaits) {
  // A 2500 ms delay is beyond what Version waits, giving a kTimeout error worded "context deadline
  // exceeded".
  engine.SetVersion("1.0", 2500ms);
  auto ollama = NewOllama(engine.URL());
  auto version = RunCo(io, ollama->Version());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "Get \"" + engine.URL() + "/api/version\": context deadline exceeded");
  EXPECT_TRUE(version.error().Is(ErrorKind::kTimeout));

  engine.Handle("GET", "/api/tags", [](const FakeEngine::Request&) {
    auto r = FakeEngine::JSON(200, R"({"models":[]})");
    r.delay = 2200ms;
    return r;
  });
  // Models still succeeds after the 2200 ms delay, so the listing waits at least that long.
  auto models = RunCo(io, ollama->Models());
  EXPECT_TRUE(models) << models.error().message();
}

TEST_F(OllamaTest, ConnectionsAreReusedAndRedialledAfterEngineRestart) {
  auto ollama = NewOllama(engine.URL());
  // Three sequential Version calls share one accepted connection, so the client keeps connections
  // alive between calls.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunCo(io, ollama->Version()));
  EXPECT_EQ(engine.ConnectionsAccepted(), 1u);

  // The engine restarts on the same port; the pooled connection is dead and must not fail the call.
  auto port = engine.Port();
  engine.Stop();
  FakeEngine restarted(io.get_executor(), "127.0.0.1", port);
  restarted.SetVersion("2.0");
  auto version = RunCo(io, ollama->Version());
  ASSERT_TRUE(version) << version.error().message();
  // "2.0" can only come from the restarted fake, which shows the call got through despite the
  // stale pooled connection.
  EXPECT_EQ(*version, "2.0");
}

TEST_F(OllamaTest, ChatSendsTheRequestInKeyOrder) {
  // Fields are model, messages, think and options. The system message has no images and the user
  // message has one.
  ChatRequest request{"llama3", {{"system", "be brief", {}}, {"user", "look", {"aW1n"}}}, false, {}};
  request.options = ordered_json::parse(R"({"temperature":0.5,"num_ctx":4096})");
  auto out = chatWith(FakeEngine::NDJSON({FakeEngine::DoneLine(1, 1)}), request);
  ASSERT_TRUE(out.result) << out.result.error().message();
  auto requests = engine.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The client fixes the key order: model, messages, think, options, then "stream":true last.
  // Images appear only on the message that has some, and options keep their insertion order.
  EXPECT_EQ(requests[0].body,
            R"({"model":"llama3","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"look","images":["aW1n"]}],"think":false,"options":{"temperature":0.5,"num_ctx":4096},"stream":true})");

  // With think unset and options empty, both keys are left out, while stream is still added.
  chatWith(FakeEngine::NDJSON({FakeEngine::DoneLine(1, 1)}), {"m", {}, std::nullopt, {}});
  EXPECT_EQ(engine.Requests().back().body, R"({"model":"m","messages":[],"stream":true})");
}

TEST_F(OllamaTest, ChatTurnsLinesIntoEvents) {
  // ContentLine takes the content first and the thinking text second, as the expected events show.
  auto out = chatWith(FakeEngine::NDJSON({
      FakeEngine::ContentLine("", "hmm"),
      "\n   \r\n",
      FakeEngine::ContentLine("Hel", "so"),
      FakeEngine::ContentLine(""),  // nothing to deliver
      R"({"message":{"content":"lo"}})" "\r\n",
      FakeEngine::DoneLine(12, 100, 2000000000, 1999999, "!"),
      FakeEngine::ContentLine("after done"),
  }));
  ASSERT_TRUE(out.result) << out.result.error().message();
  // Within one line, thinking comes before content ("so" before "Hel"). Whitespace-only and
  // empty-content lines yield nothing, a CRLF ending is accepted, and the done line's own content
  // "!" precedes Done. The line after done is never delivered. For usage, 100 tokens over
  // 2000000000 ns (2 s) gives 50 tokens per second, and 1999999 ns of total time truncates to 1
  // ms.
  std::vector<Event> want = {Event::Thinking("hmm"), Event::Thinking("so"),  Event::Content("Hel"),
                             Event::Content("lo"),   Event::Content("!"),
                             Event::Done(Usage{12, 100, 50.0, 1})};
  EXPECT_EQ(out.events, want);
}

TEST_F(OllamaTest, ChatUsageWithoutCountsAndLastLineWithoutLineFeed) {
  FakeEngine::Reply reply;
  reply.content_type = "application/x-ndjson";
  reply.body = R"({"done":true})";  // one chunk, no line feed
  // Sent chunked with no trailing line feed, so the final partial line must still be parsed when
  // the body ends.
  reply.chunked = true;
  auto out = chatWith(reply);
  ASSERT_TRUE(out.result) << out.result.error().message();
  // With no counts or durations, every Usage field is zero, including tokens per second.
  EXPECT_EQ(out.events, std::vector<Event>{Event::Done(Usage{})});
}

// Each case checks how many events got through before the failure and the error text. An
// engine_status of -1 means the error must not be kEngine. A status of 0 marks an error reported
// inside a 200 stream, which is kEngine with status 0 and an unprefixed message.
TEST_F(OllamaTest, ChatFailures) {
  struct Case {
    const char* name;
    FakeEngine::Reply reply;
    std::size_t events;  // delivered before the failure
    std::string error;   // exact text, or a prefix ending in "…"
    int engine_status = -1;
  };
  // Builds an NDJSON reply whose connection ends in the given way after the lines are sent.
  auto cut = [](FakeEngine::End end, std::vector<std::string> lines) {
    auto r = FakeEngine::NDJSON(std::move(lines));
    r.end = end;
    return r;
  };
  const Case cases[] = {
      {"non-2xx", FakeEngine::JSON(404, R"({"error":"model \"x\" not found, try pulling it first"})"), 0,
       R"(engine returned 404: model "x" not found, try pulling it first)", 404},
      {"error inside the stream", FakeEngine::NDJSON({FakeEngine::ContentLine("a"), FakeEngine::ErrorLine("boom")}), 1,
       "boom", 0},
      {"garbage line", FakeEngine::NDJSON({FakeEngine::ContentLine("a"), "not json\n"}), 1, "decode engine stream: …"},
      {"wrong type in a line", FakeEngine::NDJSON({R"({"message":{"content":7}})" "\n"}), 0,
       "decode engine stream: json: cannot unmarshal number into field message.content of type string"},
      {"ends without done", FakeEngine::NDJSON({FakeEngine::ContentLine("a"), FakeEngine::ContentLine("b")}), 2,
       "engine stream ended without completion"},
      {"body ends mid-line", cut(FakeEngine::End::kClose, {FakeEngine::ContentLine("a"), R"({"message":{"con)"}), 1,
       "unexpected EOF"},
      {"connection reset", cut(FakeEngine::End::kReset, {FakeEngine::ContentLine("a")}), 1, "connection reset by peer"},
  };
  for (const auto& c : cases) {
    auto out = chatWith(c.reply);
    ASSERT_FALSE(out.result) << c.name;
    EXPECT_EQ(out.events.size(), c.events) << c.name;
    const std::string got = out.result.error().message();
    // The ellipsis is three bytes in UTF-8, so size() - 3 strips it, and the rest must start the
    // message.
    if (c.error.ends_with("…")) {
      EXPECT_EQ(got.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
    if (c.engine_status >= 0) {
      EXPECT_TRUE(out.result.error().Is(ErrorKind::kEngine)) << c.name;
      EXPECT_EQ(out.result.error().engineStatus(), c.engine_status) << c.name;
    } else {
      EXPECT_FALSE(out.result.error().Is(ErrorKind::kEngine)) << c.name;
    }
  }
}

TEST_F(OllamaTest, ChatStopsAtOnceWhenTheSinkRefuses) {
  FakeEngine::Reply reply;
  // Three lines are ready at once, every later line is held back an hour, and generation never
  // ends. The chat can only finish within the timeout if it stops reading as soon as the sink
  // refuses.
  reply.generate = [](std::size_t i) -> std::optional<FakeEngine::Piece> {
    if (i < 3) return FakeEngine::Piece{FakeEngine::ContentLine("x"), {}};
    return FakeEngine::Piece{FakeEngine::ContentLine("late"), std::chrono::hours(1)};
  };
  // Refusing event 0 leaves the first "x" as the only recorded event, and Chat returns the sink's
  // error text unchanged.
  auto out = chatWith(reply, {"m", {}, {}, {}}, /*refuse_at=*/0);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message(), "device went away");
  EXPECT_EQ(out.events.size(), 1u);
}

// Records events and flushes in order; refuses the first flush when told to.
class FlushRecordingSink final : public EventSink {
 public:
  explicit FlushRecordingSink(bool refuse_flush = false) : refuse_flush_(refuse_flush) {}
  asio::awaitable<Result<void>> OnEvent(const Event& event) override {
    // Done events are recorded as "done" and others by their content, so flushes can be located
    // between named events.
    seen.push_back(event.done ? "done" : event.content);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> Flush() override {
    seen.push_back("flush");
    Result<void> result;
    if (refuse_flush_) result = Error("device went away");
    co_return result;
  }
  std::vector<std::string> seen;

 private:
  bool refuse_flush_;
};

TEST_F(OllamaTest, ChatFlushesTheSinkBeforeWaitingForTheEngine) {
  FakeEngine::Reply reply;
  // a and b arrive in one piece, c 50 ms later and done another 50 ms after that. A flush is
  // expected each time the client has delivered all it has read and must wait for more.
  reply.pieces = {{FakeEngine::ContentLine("a") + FakeEngine::ContentLine("b"), {}},
                  {FakeEngine::ContentLine("c"), 50ms},
                  {FakeEngine::DoneLine(1, 1, 1, 1), 50ms}};
  engine.Handle("POST", "/api/chat", [reply](const FakeEngine::Request&) { return reply; });
  auto ollama = NewOllama(engine.URL());

  FlushRecordingSink sink;
  auto result = RunCo(io, ollama->Chat({"m", {{"user", "hi", {}}}, {}, {}}, sink));
  ASSERT_TRUE(result) << result.error().message();
  const auto& seen = sink.seen;
  // Index of the first matching entry, or seen.size() when the entry is absent; the two ASSERT_LT
  // checks below rule that out for c and done.
  const auto at = [&](const std::string& what) {
    return std::find(seen.begin(), seen.end(), what) - seen.begin();
  };
  // True when a "flush" entry lies in the half-open range [from, to).
  const auto flushBetween = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    return std::find(seen.begin() + from, seen.begin() + to, "flush") != seen.begin() + to;
  };
  ASSERT_LT(at("c"), static_cast<std::ptrdiff_t>(seen.size()));
  ASSERT_LT(at("done"), static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_TRUE(flushBetween(at("b"), at("c"))) << "the frames of a and b wait for c";
  EXPECT_TRUE(flushBetween(at("c"), at("done"))) << "the frame of c waits for the end";

  FlushRecordingSink refusing(/*refuse_flush=*/true);
  // A refused flush ends the chat with the sink's error, and nothing is recorded after that flush.
  auto refused = RunCo(io, ollama->Chat({"m", {{"user", "hi", {}}}, {}, {}}, refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device went away");
  EXPECT_EQ(refusing.seen.back(), "flush");
}

TEST_F(OllamaTest, ChatLineLimit) {
  // The longest line that fits: 8 MiB with its line feed.
  std::string fits = R"({"message":{"content":")" + std::string(kMaxStreamLine - 33, 'a') + R"("},"y":1})";
  ASSERT_EQ(fits.size() + 1, kMaxStreamLine);
  {
    auto out = chatWith(FakeEngine::NDJSON({FakeEngine::ContentLine("first"), fits + "\n", FakeEngine::DoneLine(1, 1)}));
    ASSERT_TRUE(out.result) << out.result.error().message();
    // Three events: "first", the long content and Done.
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[1].content.size(), kMaxStreamLine - 33);
  }
  {
    // kMaxStreamLine spaces plus "x" and a line feed is two bytes over the limit. The limit
    // applies to the raw line, whitespace included, and only "first" is delivered before the
    // error.
    std::string too_long = std::string(kMaxStreamLine, ' ') + "x\n";
    auto out = chatWith(FakeEngine::NDJSON({FakeEngine::ContentLine("first"), too_long, FakeEngine::DoneLine(1, 1)}));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), "engine stream line too long: more than 8388608 bytes");
    EXPECT_EQ(out.events.size(), 1u);
  }
}

TEST_F(OllamaTest, CancellingTheScopeAbortsAChatAtOnce) {
  FakeEngine::Reply reply = FakeEngine::NDJSON({FakeEngine::ContentLine("a")});
  reply.end = FakeEngine::End::kHang;  // a silent engine
  engine.Handle("POST", "/api/chat", [reply](const FakeEngine::Request&) { return reply; });
  auto ollama = NewOllama(engine.URL());

  asio::cancellation_signal cancel;
  std::optional<Result<void>> result;
  RecordingSink sink;
  auto body = [&]() -> asio::awaitable<void> {
    ChatRequest request{"m", {}, {}, {}};
    result = co_await ollama->Chat(std::move(request), sink);
  };
  // The completion handler rethrows any exception escaping the coroutine, so it surfaces from
  // io.run_one_for instead of being dropped.
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  // Run until the first event has arrived and the engine has gone silent.
  for (int i = 0; i < 10000 && sink.events.empty(); ++i) io.run_one_for(10ms);
  // The polling loop gives up after 10000 steps of 10 ms; this check turns that into a failure.
  ASSERT_EQ(sink.events.size(), 1u);
  // Terminal cancellation goes through the slot bound at co_spawn. The engine stays silent, so the
  // chat ending after this point is due to the signal.
  cancel.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 1000 && !result; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // Cancellation is reported as a kCancelled error worded "context canceled".
  EXPECT_EQ(result->error().message(), "context canceled");
  EXPECT_TRUE(result->error().Is(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace vesk::engine
